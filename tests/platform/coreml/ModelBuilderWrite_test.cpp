// Writing a built model: a dense constant held in memory, read from a file range or a
// descriptor, or made by a producer gives the same file, byte for byte, as it always has,
// through write() and serialize() alike; a write that fails or is stopped leaves the folder
// as it was.

#include "platform/base/Error.hpp"
#include "tests/platform/coreml/ModelTestSupport.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace coremltest;
using DT = platform::MLMultiArrayDataType;
using Shape = std::vector<std::int64_t>;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// Declares a dense constant of these bytes, through one of the builder's ways.
using Declare = std::function<ModelBuilder::Value(ModelBuilder&, DT, Shape, Bytes)>;

// Copies the raw object representation of each element in order. Three int32 values, for example,
// give a 12-byte vector, which is what a dense constant of that type and shape expects.
template <typename T>
Bytes bytesOf(const std::vector<T>& values) {
  Bytes out(values.size() * sizeof(T));
  std::memcpy(out.data(), values.data(), out.size());
  return out;
}

// Each graph passes fixed seeds, so the reference build and every way's build declare identical
// bytes; the digests in kGraphs depend on that.
Bytes floats(std::size_t n, std::uint64_t seed) {
  return bytesOf(toFloats(randomValues(n, seed)));
}

// ---- The graphs ----

ModelBuilder linearLayer(const Declare& declare) {
  // The weight is [8, 16] and the bias is [8], giving linear() eight outputs for each of the four
  // rows of x.
  ModelBuilder b;
  const auto x = b.input("x", DT::float32, {4, 16});
  const auto w = declare(b, DT::float32, {8, 16}, floats(8 * 16, 1));
  const auto bias = declare(b, DT::float32, {8}, floats(8, 2));
  b.output("y", b.linear(x, w, bias));
  return b;
}

// Blobs of every element type and of lengths that leave padding before the next, between
// constants made at load.
ModelBuilder everyType(const Declare& declare) {
  ModelBuilder b;
  const auto x = b.input("x", DT::float32, {2, 3});
  std::vector<std::uint16_t> halves(6);
  for (std::size_t i = 0; i < halves.size(); ++i)
    halves[i] = static_cast<std::uint16_t>(0x3800 + 97 * i);
  const auto h = declare(b, DT::float16, {2, 3}, bytesOf(halves));
  // fill, uniform and sparse are constants made at load, declared between the blobs so they sit in
  // the graph's order among them.
  const auto half = b.fill(DT::float32, {1}, 0.5);
  const auto d =
      declare(b, DT::float64, {2, 3}, bytesOf(std::vector<double>{1.5, -2, 0.25, 3, -0.75, 8}));
  const auto noise = b.uniform(DT::float32, {2, 3}, 4, -1, 1);
  const auto i = declare(b, DT::int32, {3}, bytesOf(std::vector<std::int32_t>{7, -3, 100000}));
  const auto table = b.sparse(DT::float32, {2, 3}, 1, {{4, -2}});
  const auto f = declare(b, DT::float32, {1}, floats(1, 3));
  auto y = b.mul(b.cast(h, DT::float32), b.cast(d, DT::float32));
  y = b.add(b.add(x, y), b.cast(i, DT::float32));
  y = b.add(b.mul(b.add(y, f), half), b.mul(noise, table));
  b.output("y", y);
  // Outputting the int32 constant directly means the file must keep its exact bytes, not only
  // their effect on "y".
  b.output("i", i);
  return b;
}

// A weight of 9 MiB, more than one piece of a write, between two small ones.
ModelBuilder largeWeight(const Declare& declare) {
  ModelBuilder b;
  const auto x = b.input("x", DT::float32, {2, 1024});
  const auto scale = declare(b, DT::float32, {1024}, floats(1024, 6));
  // The weight is 2304 × 1024 float32s, which is 9437184 bytes; the failure cases below quote this
  // count and build their cut-short files around it.
  const auto w = declare(b, DT::float32, {2304, 1024}, floats(2304 * 1024, 5));
  const auto bias = declare(b, DT::float32, {2304}, floats(2304, 7));
  b.output("y", b.linear(b.mul(x, scale), w, bias));
  return b;
}

// One row of the table that drives every test here: how to build the graph, how to feed it, which
// outputs to compare, and the written file's expected size and digest.
struct Graph {
  const char* name;
  ModelBuilder (*build)(const Declare&);
  Shape input;  // of "x"
  std::vector<std::string> outputs;
  // The file's size and FNV-1a digest as the builder has always written it.
  std::uint64_t size;
  std::uint64_t digest;
};

// Every way of declaring must reproduce these sizes and digests exactly. The third entry's 9450816
// bytes are mostly the 9437184-byte weight.
const Graph kGraphs[] = {
    {"a linear layer", linearLayer, {4, 16}, {"y"}, 800, 0x88748b7a9cd00aa4u},
    {"every element type", everyType, {2, 3}, {"y", "i"}, 900, 0x0b7c07189423731bu},
    {"a weight of several pieces", largeWeight, {2, 1024}, {"y"}, 9450816, 0xc860ba4d7d3c827cu},
};

// Each byte is XORed in and then multiplied, so reordering or changing any byte changes the
// result.
std::uint64_t digestOf(const Bytes& bytes) {
  std::uint64_t h = 0xcbf29ce484222325u;
  for (auto c : bytes) {
    h ^= c;
    h *= 0x100000001b3u;
  }
  return h;
}

// ---- The ways of giving a constant ----

enum class Way { memory, file, descriptor, otherFileSystem, producer };

// Gives a graph's constants one way. The file ways append each constant's bytes to one
// file after a few bytes of junk, so every range starts at an odd offset.
class Constants {
 public:
  // For the memory and producer ways, fd_ stays -1 and the path goes unused.
  Constants(Way way, const fs::path& file) : way_(way), file_(file) {
    if (way == Way::otherFileSystem) {
      fd_ = ::memfd_create("constants", MFD_CLOEXEC);  // tmpfs: another file system
    } else if (way != Way::memory && way != Way::producer) {
      // O_TRUNC empties the file left by the previous way, which reuses the same path, so offsets
      // start again at 0.
      fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    }
    // The test later checks the position is still 5. Since append() uses pwrite, any change must
    // come from the builder reading with read() or seeking the descriptor.
    if (fd_ >= 0) ::lseek(fd_, 5, SEEK_SET);  // a position the builder must neither use nor move
  }
  // Each Constants owns its descriptor and closes it here.
  ~Constants() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Copying is deleted because a copy would close fd_ a second time. The lambdas from declare()
  // also hold this, so they must not outlive the object.
  Constants(const Constants&) = delete;
  Constants& operator=(const Constants&) = delete;

  // The memory, file and descriptor ways fall through to nothing; only the producer way reaches
  // the code after the switch.
  Declare declare() {
    return [this](ModelBuilder& b, DT type, Shape shape, Bytes bytes) {
      switch (way_) {
        case Way::memory:
          return b.constantBytes(type, std::move(shape), bytes.data(), bytes.size());
        case Way::file:
          return b.constantFromFile(type, std::move(shape), file_, append(bytes));
        case Way::descriptor:
        case Way::otherFileSystem:
          return b.constantFromDescriptor(type, std::move(shape), fd_, append(bytes));
        case Way::producer:
          break;
      }
      // Indices count producers in declaration order, so produced can show whether the builder
      // calls them in that order.
      const auto index = declared_++;
      return b.constantLater(type, std::move(shape),
                             [this, index, bytes](std::span<std::uint8_t> into) {
                               produced.push_back(index);
                               // The span handed to the producer must be exactly the constant's
                               // size. Anything else fails the test instead of writing past or
                               // short of it.
                               ASSERT_EQ(into.size(), bytes.size());
                               std::copy(bytes.begin(), bytes.end(), into.begin());
                             });
    };
  }

  int fd() const { return fd_; }
  std::size_t declared() const { return declared_; }
  // The producers called, by the order of their declaration.
  std::vector<std::size_t> produced;

 private:
  // Writes 3 junk bytes at end_, then the data, and returns the data's offset. For largeWeight,
  // the 4096-byte scale lands at 3 and ends at 4099. The junk then fills 4099 to 4101, so the
  // weight starts at 4102, the offset quoted in the cut-short error.
  std::uint64_t append(const Bytes& bytes) {
    const Bytes junk = {0xA5, 0x5A, 0xFF};
    EXPECT_EQ(::pwrite(fd_, junk.data(), junk.size(), static_cast<off_t>(end_)), 3);
    const auto at = end_ + junk.size();
    EXPECT_EQ(::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(at)),
              static_cast<ssize_t>(bytes.size()));
    end_ = at + bytes.size();
    return at;
  }

  Way way_;
  fs::path file_;
  int fd_ = -1;
  // The next free offset in the file. It is tracked here rather than through the descriptor
  // position, which stays at 5.
  std::uint64_t end_ = 0;
  std::size_t declared_ = 0;
};

Bytes readAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  // Reads the whole file as bytes. A missing file yields an empty vector.
  return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::vector<double>> predict(const MLModel& model, const Graph& graph) {
  // The element count of "x" is the product of its extents; {4, 16} gives 64. Seed 11 is fixed so
  // the reference and every reload see the same input.
  std::int64_t count = 1;
  for (auto extent : graph.input) count *= extent;
  const auto result = model.prediction(
      features({{"x", makeArray(graph.input, randomValues(static_cast<std::size_t>(count), 11))}}));
  std::vector<std::vector<double>> out;
  for (const auto& name : graph.outputs) out.push_back(valuesOf(*output(*result, name)));
  return out;
}

// The entries of a folder (empty when it does not exist).
std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code overload makes a missing folder give no entries instead of throwing. Recursing
  // means leftover files inside subfolders are counted too.
  for (const auto& entry : fs::recursive_directory_iterator(folder, ec))
    names.push_back(entry.path().lexically_relative(folder).string());
  return names;
}

TEST(ModelBuilderWrite, TheSameConstantsGivenAnyWayWriteTheSameBytes) {
  const auto memory = plentyOfMemory();
  struct WayCase {
    const char* name;
    Way way;
    // The ways differ in whether sync is set, so both settings of the option get exercised.
    bool sync;
  };
  const WayCase ways[] = {
      {"from a file range", Way::file, true},
      {"from a descriptor", Way::descriptor, false},
      {"from a descriptor on another file system", Way::otherFileSystem, true},
      {"from a producer", Way::producer, false},
  };
  for (const auto& graph : kGraphs) {
    SCOPED_TRACE(graph.name);
    testsupport::TempDir temp;
    Constants inMemory(Way::memory, {});
    const auto reference = graph.build(inMemory.declare());
    const auto expected = reference.serialize();
    // Size is asserted before the digest so a wrong length stops the case at once.
    ASSERT_EQ(expected.size(), graph.size);
    EXPECT_EQ(digestOf(expected), graph.digest);
    EXPECT_EQ(reference.serializedSize(), expected.size());
    const auto expectedResults = predict(*loadModel(reference), graph);

    for (const auto& w : ways) {
      SCOPED_TRACE(w.name);
      // Each way gets a fresh Constants. The file and descriptor ways refill the same path, which
      // O_TRUNC has emptied.
      Constants constants(w.way, temp / "constants.bin");
      const auto builder = graph.build(constants.declare());
      const auto folder = temp / "Model.mlmodelc";
      std::vector<std::uint64_t> written;
      ModelBuilder::WriteOptions options;
      options.sync = w.sync;
      // Progress must report the full file size as total and strictly increasing counts. Its last
      // count is checked to equal the total.
      options.progress = [&](std::uint64_t done, std::uint64_t total) {
        EXPECT_EQ(total, expected.size());
        EXPECT_TRUE(written.empty() || done > written.back())
            << done << " after " << written.back();
        written.push_back(done);
      };
      builder.write(folder, options);
      // Only the model file may remain, with no temporary file left beside it.
      EXPECT_EQ(entries(folder), std::vector<std::string>{"coremldata.bin"});
      EXPECT_TRUE(readAll(folder / "coremldata.bin") == expected);
      ASSERT_FALSE(written.empty());
      EXPECT_EQ(written.back(), expected.size());
      // A second serialize() after the write must give the same bytes, so a write must not consume
      // or alter the declared constants.
      EXPECT_TRUE(builder.serialize() == expected);
      // The order check below expects exactly two producer passes, so serializedSize() must size
      // the file without calling the producers.
      EXPECT_EQ(builder.serializedSize(), expected.size());
      if (constants.fd() >= 0) {
        EXPECT_EQ(::lseek(constants.fd(), 0, SEEK_CUR), 5);
      }
      if (w.way == Way::producer) {
        // Once for the write and once for serialize(), in the order declared.
        std::vector<std::size_t> order;
        // One pass each for write() and serialize(), both running through indices 0 to declared()
        // − 1.
        for (int pass = 0; pass < 2; ++pass)
          for (std::size_t i = 0; i < constants.declared(); ++i) order.push_back(i);
        EXPECT_EQ(constants.produced, order);
      }
      const auto model = MLModel::load(folder, {});
      // Exact equality: the reloaded file must predict just what the in-memory reference did.
      EXPECT_EQ(predict(*model, graph), expectedResults);
      // The folder is removed so the next way writes into a fresh folder.
      fs::remove_all(folder);
    }
  }
}

// The file a write puts in place has the mode a new file gets, not that of a private
// temporary file, and replaces the one there.
TEST(ModelBuilderWrite, TheFileReplacesTheOneThereWithAnOrdinaryFilesMode) {
  testsupport::TempDir temp;
  const auto folder = temp / "Model.mlmodelc";
  Constants constants(Way::producer, {});
  // The same Constants serves both builds, so its indices keep counting. Only the file left by the
  // second write is checked.
  everyType(constants.declare()).write(folder);
  linearLayer(constants.declare()).write(folder);
  // The ordinary file is created the usual way, so its mode reflects the process umask, the mode
  // the written file must match.
  std::ofstream(temp / "ordinary").put('x');
  struct stat written {};
  struct stat ordinary {};
  ASSERT_EQ(::stat((folder / "coremldata.bin").c_str(), &written), 0);
  ASSERT_EQ(::stat((temp / "ordinary").c_str(), &ordinary), 0);
  EXPECT_EQ(written.st_mode, ordinary.st_mode);
  // kGraphs[0] is the linear layer, so this size shows the second write replaced the first file.
  EXPECT_EQ(written.st_size, static_cast<off_t>(kGraphs[0].size));
  EXPECT_EQ(entries(folder), std::vector<std::string>{"coremldata.bin"});
}

TEST(ModelBuilderWrite, AWriteThatFailsLeavesTheFolderAsItWas) {
  using Spoil = std::function<void(const fs::path& constantsFile,
                                   ModelBuilder::WriteOptions& options, std::stop_source& stop)>;
  struct Case {
    const char* name;
    Way way;
    bool largeWeightThrows;  // the producer of the large weight, after the small one
    Spoil spoil;
    const char* says;  // in the error's description
    bool stopped;
  };
  const Spoil nothing = [](const fs::path&, ModelBuilder::WriteOptions&, std::stop_source&) {};
  // 2 MiB keeps the small scale's bytes but ends inside the 9437184-byte weight starting at 4102.
  const Spoil cutShort = [](const fs::path& file, ModelBuilder::WriteOptions&, std::stop_source&) {
    fs::resize_file(file, 2 * 1024 * 1024);
  };
  const Case cases[] = {
      {"a producer throws", Way::producer, true, nothing, "no such tensor", false},
      {"a file cut short", Way::file, false, cutShort,
       "a constant's 9437184 bytes at offset 4102 of \xE2\x80\x9C", false},
      {"a descriptor's file cut short", Way::descriptor, false, cutShort,
       "are not all there: the file ends at 2097152", false},
      {"a stop before the write", Way::producer, false,
       [](const fs::path&, ModelBuilder::WriteOptions&, std::stop_source& stop) {
         stop.request_stop();
       },
       "the model's write was stopped", true},
      {"a stop in the middle of the large weight", Way::descriptor, false,
       [](const fs::path&, ModelBuilder::WriteOptions& options, std::stop_source& stop) {
         options.progress = [&stop](std::uint64_t written, std::uint64_t total) {
           // The stop is requested once more than 1 MiB is written but before the end, which falls
           // inside the large weight. Requests after the first have no further effect.
           if (written > (1u << 20) && written < total) stop.request_stop();
         };
       },
       "the model's write was stopped", true},
  };
  for (const auto& c : cases) {
    // Each case runs twice: into a folder that does not exist yet, and over a model already
    // written there.
    for (const bool modelThere : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (modelThere ? ", over a model" : ", in a new folder"));
      testsupport::TempDir temp;
      // The parent "models" folder does not exist in the new-folder run. Comparing entries then
      // shows a failed write does not leave it created.
      const auto folder = temp / "models" / "Model.mlmodelc";
      if (modelThere) {
        Constants old(Way::memory, {});
        linearLayer(old.declare()).write(folder);
      }
      const auto file = temp / "constants.bin";
      Constants constants(c.way, file);
      auto declare = constants.declare();
      if (c.largeWeightThrows) {
        declare = [declare](ModelBuilder& b, DT type, Shape shape, Bytes bytes) {
          // The scale (4096 bytes) and bias (9216 bytes) are declared as usual. Only the
          // 9437184-byte weight gets the throwing producer.
          if (bytes.size() < 1024 * 1024) return declare(b, type, std::move(shape), bytes);
          return b.constantLater(type, std::move(shape), [](std::span<std::uint8_t>) {
            throw std::runtime_error("no such tensor");
          });
        };
      }
      const auto builder = largeWeight(declare);
      ModelBuilder::WriteOptions options;
      std::stop_source stop;
      options.stop = stop.get_token();
      // Spoiling comes after declaration because ranges are checked when declared (see the last
      // test). Only the write then meets the shortened file.
      c.spoil(file, options, stop);
      // The snapshot is taken after spoiling, so the constants file and any old model count as
      // what must survive unchanged.
      const auto entriesBefore = entries(temp.path());
      const auto modelBefore = modelThere ? readAll(folder / "coremldata.bin") : Bytes{};
      try {
        builder.write(folder, options);
        ADD_FAILURE() << "the write went through";
      } catch (const platform::Error& e) {
        EXPECT_NE(e.localizedDescription().find(c.says), std::string::npos)
            << e.localizedDescription();
        EXPECT_EQ(e.isStop(), c.stopped);
      } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
      }
      EXPECT_EQ(entries(temp.path()), entriesBefore);
      if (modelThere) {
        EXPECT_TRUE(readAll(folder / "coremldata.bin") == modelBefore);
      }
    }
  }
}

TEST(ModelBuilderWrite, ADeferredConstantIsCheckedWhereItIsDeclared) {
  testsupport::TempDir temp;
  const auto file = temp / "constants.bin";
  // The file holds exactly 100 bytes. Each case below asks for a range that crosses or starts past
  // that end.
  testsupport::writeFile(file, std::string(100, 'x'));
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // A directory descriptor supplies the case where the descriptor is not of a regular file.
  const int folder = ::open(temp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  struct Case {
    const char* name;
    std::function<void(ModelBuilder&)> declare;
    const char* says;
  };
  const Case cases[] = {
      {"a range past the file's end",
       [&](ModelBuilder& b) {
         // 5 × 5 float32s need 100 bytes. Starting at offset 1, they would end at 101, one past
         // the file.
         b.constantFromFile(DT::float32, {5, 5}, file, 1);
       },
       "needs 100 bytes at offset 1 of \xE2\x80\x9C"},
      {"an offset past the file's end",
       [&](ModelBuilder& b) { b.constantFromFile(DT::float32, {1}, file, ~std::uint64_t{0}); },
       "which holds 100"},
      {"a missing file",
       [&](ModelBuilder& b) { b.constantFromFile(DT::float32, {1}, temp / "missing", 0); },
       "No such file or directory"},
      {"a descriptor's range past its end",
       [&](ModelBuilder& b) { b.constantFromDescriptor(DT::int32, {25}, fd, 4); },
       "needs 100 bytes at offset 4 of \xE2\x80\x9C"
       "descriptor"},
      {"a closed descriptor",
       [&](ModelBuilder& b) { b.constantFromDescriptor(DT::int32, {1}, -1, 0); },
       "Bad file descriptor"},
      {"a descriptor of a folder",
       [&](ModelBuilder& b) { b.constantFromDescriptor(DT::int32, {1}, folder, 0); },
       "not \xE2\x80\x9C"
       "descriptor"},
      {"no producer", [&](ModelBuilder& b) { b.constantLater(DT::float32, {2}, nullptr); },
       "needs a producer"},
      {"a bad shape",
       [&](ModelBuilder& b) {
         // A zero extent makes the shape invalid even though a producer is given.
         b.constantLater(DT::float32, {2, 0}, [](auto) {});
       },
       "a constant's"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelBuilder b;
    try {
      c.declare(b);
      ADD_FAILURE() << "the constant was taken";
    } catch (const platform::Error& e) {
      EXPECT_NE(e.localizedDescription().find(c.says), std::string::npos)
          << e.localizedDescription();
    }
    // Comparing with an empty builder's size shows a rejected declaration adds nothing to the
    // graph.
    EXPECT_EQ(b.serializedSize(), ModelBuilder().serializedSize()) << "the graph changed";
  }
  ::close(fd);
  ::close(folder);
}

}  // namespace
