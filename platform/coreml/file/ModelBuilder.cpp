/*
 * Builds a model graph and writes it as one file: an encoded head followed by a blob area holding
 * dense constants at aligned offsets. Each building method adds inputs, constants or operations to
 * the ModelGraph held in State. Dense constants also record in State::blobs where their bytes come
 * from: memory, a named file, an open descriptor, or a producer called at write time. Fill,
 * uniform and sparse constants live only in the graph. State::emit streams the whole file to a
 * Sink (a vector for serialize(), a file for write()), reporting progress and checking the stop
 * token between pieces of at most kPieceBytes. write() goes through a hidden temporary file that
 * is renamed into place only once everything succeeded; on failure it removes that file and any
 * folders it made.
 */
#include "platform/coreml/file/ModelBuilder.hpp"

#include "platform/base/Error.hpp"
#include "platform/coreml/compute/HugePageBlock.hpp"
#include "platform/coreml/file/ModelGraph.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <variant>

namespace platform {
namespace {

// Errors from the builder's own checks, with no system error code behind them.
[[noreturn]] void fail(const std::string& why) {
  throw Error("com.apple.CoreML", 0, why);
}

// Reads errno at the moment of the call, so it must run before anything else that may change
// errno.
std::error_code lastError() {
  return {errno, std::generic_category()};
}

// A write copies at most this much between two looks at its stop token and two progress
// reports: tens of milliseconds on a disk, so a stop is seen well within a second.
constexpr std::uint64_t kPieceBytes = std::uint64_t{8} << 20;
// The buffer of a copy that the kernel does not make itself (copy_file_range refused).
constexpr std::size_t kCopyBufferBytes = std::size_t{4} << 20;

// Where a dense constant's bytes come from.
struct InMemory {
  // A copy of the caller's bytes, made when the constant is declared.
  std::vector<std::uint8_t> bytes;
};
struct FromFile {
  // Made absolute at declaration, so a later change of working folder does not change which file
  // is read.
  std::filesystem::path file;
  std::uint64_t offset = 0;
};
struct FromDescriptor {
  // Not owned: it is never closed here, and it must still be open and readable when the model is
  // emitted.
  int fd = -1;
  std::uint64_t offset = 0;
};
struct Produced {
  // Called once per emit with a zeroed span of the constant's exact length to fill.
  ModelBuilder::ConstantProducer produce;
};

// One dense constant's place in the blob area, and the source its bytes are copied from when
// emitted.
struct Blob {
  std::uint64_t offset = 0;  // in the blob area
  std::uint64_t length = 0;
  std::variant<InMemory, FromFile, FromDescriptor, Produced> source;
};

std::string descriptorName(int fd) {
  return "descriptor " + std::to_string(fd);
}

std::string quoted(const std::string& name) {
  return "\xE2\x80\x9C" + name + "\xE2\x80\x9D";
}

// Checks that `info` is that of a regular file holding a constant of `type` at `offset`.
void checkRange(const TensorType& type, const struct stat& info, std::uint64_t offset,
                const std::string& name) {
  // This check runs at declaration; copyPieces in emit() checks again, since the file can shrink
  // in between.
  if (!S_ISREG(info.st_mode))
    fail("a constant's bytes must come from a regular file, not " + quoted(name));
  const auto size = static_cast<std::uint64_t>(info.st_size);
  const auto length = type.byteCount();
  // Compares without adding offset and length, which could overflow. With a file of 100 bytes,
  // offset 90 and length 20, 20 exceeds the 10 bytes left, so the check fails.
  if (offset > size || length > size - offset) {
    fail("a constant " + typeText(type) + " needs " + std::to_string(length) + " bytes at offset " +
         std::to_string(offset) + " of " + quoted(name) + ", which holds " + std::to_string(size));
  }
}

// Receives a file's bytes in order.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void append(const std::uint8_t* bytes, std::size_t count) = 0;
  // Appends up to `length` bytes of the file open as `fd` from `offset`; returns how many
  // there were (fewer where the file ends). `name` names the file in errors.
  virtual std::uint64_t appendFrom(int fd, std::uint64_t offset, std::uint64_t length,
                                   const std::string& name) = 0;
};

// pread() of exactly `count` bytes unless the file ends first; returns the bytes read.
std::size_t readFully(int fd, std::uint64_t offset, std::uint8_t* into, std::size_t count,
                      const std::string& name) {
  // EINTR retries the same read. A zero return ends the loop early and leaves done short of count,
  // which callers take as the file's end.
  std::size_t done = 0;
  while (done < count) {
    const auto n = ::pread(fd, into + done, count - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw fileError("Could not read", name, lastError());
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

class MemorySink final : public Sink {
 public:
  std::vector<std::uint8_t> bytes;

  void append(const std::uint8_t* data, std::size_t count) override {
    bytes.insert(bytes.end(), data, data + count);
  }
  std::uint64_t appendFrom(int fd, std::uint64_t offset, std::uint64_t length,
                           const std::string& name) override {
    // Grows the vector by the full length first so pread writes straight into it, then shrinks it
    // to what was actually read.
    const auto start = bytes.size();
    bytes.resize(start + length);
    const auto n = readFully(fd, offset, bytes.data() + start, length, name);
    bytes.resize(start + n);
    return n;
  }
};

// Writes at the file's start onwards, through `fd`. With `sync`, the written data is sent to
// the disk a piece behind the writing, so the dirty pages stay few and the last fsync short.
class FileSink final : public Sink {
 public:
  FileSink(int fd, std::filesystem::path name, bool sync)
      : fd_(fd), name_(std::move(name)), sync_(sync) {}

  // Writes at at_ onwards, looping over short writes; advance() then runs once for the whole
  // count.
  void append(const std::uint8_t* data, std::size_t count) override {
    std::size_t done = 0;
    while (done < count) {
      const auto n = ::pwrite(fd_, data + done, count - done, static_cast<off_t>(at_ + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw fileError("Could not write", name_, lastError());
      done += static_cast<std::size_t>(n);
    }
    advance(count);
  }

  std::uint64_t appendFrom(int fd, std::uint64_t offset, std::uint64_t length,
                           const std::string& name) override {
    std::uint64_t done = 0;
    // The kernel copies between files without the bytes coming through this process, or
    // within the file system (sharing extents where it can). Where it refuses (files on two
    // file systems, a kernel without the call), or stops short, the rest goes through a
    // buffer, whose reads and writes then report any real error and the file's end.
    while (done < length && kernelCopies_) {
      auto in = static_cast<off_t>(offset + done);
      auto out = static_cast<off_t>(at_);
      // With explicit offsets, neither descriptor's file position is used or moved, so a caller's
      // descriptor is left as it was.
      const auto n = ::copy_file_range(fd, &in, fd_, &out, length - done, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // An error turns kernel copying off for this sink's later calls too. A zero return (the
        // source ends) only leaves this loop; the buffered loop then meets the end and reports it.
        kernelCopies_ = n < 0 ? false : kernelCopies_;
        break;
      }
      done += static_cast<std::uint64_t>(n);
      // copy_file_range advanced its own offset copies, but at_ is kept separately and must
      // follow.
      advance(static_cast<std::uint64_t>(n));
    }
    while (done < length) {
      // The buffer is allocated only once kernel copying has fallen short, and is reused
      // afterwards.
      if (buffer_.empty()) buffer_.resize(kCopyBufferBytes);
      const auto want =
          static_cast<std::size_t>(std::min<std::uint64_t>(length - done, buffer_.size()));
      const auto n = readFully(fd, offset + done, buffer_.data(), want, name);
      append(buffer_.data(), n);
      done += n;
      // A short read means the source ended; done comes back short and the caller reports it.
      if (n < want) break;
    }
    return done;
  }

  // Bytes written so far, which is also the destination's length so far.
  std::uint64_t size() const { return at_; }

 private:
  void advance(std::uint64_t count) {
    at_ += count;
    // Nothing happens until kPieceBytes have been written since the last range was started. With 8
    // MiB pieces: at 8 MiB, writeback of [0, 8M) begins and started_ becomes 8M. At 16 MiB, the
    // call waits for [0, 8M), sets waited_ to 8M, then begins [8M, 16M). This keeps the writing
    // roughly two pieces ahead of the disk.
    if (!sync_ || at_ - started_ < kPieceBytes) return;
    // Waits for the piece before the last to reach the disk, then starts the last one.
    // Failures here show again in the fsync that ends the write.
    if (started_ > waited_) {
      ::sync_file_range(
          fd_, static_cast<off_t>(waited_), static_cast<off_t>(started_ - waited_),
          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
      waited_ = started_;
    }
    ::sync_file_range(fd_, static_cast<off_t>(started_), static_cast<off_t>(at_ - started_),
                      SYNC_FILE_RANGE_WRITE);
    started_ = at_;
  }

  int fd_;
  std::filesystem::path name_;
  bool sync_;
  // Turned off for the rest of this sink's life by the first failing copy_file_range.
  bool kernelCopies_ = true;
  // Next write position in the destination; pwrite and copy_file_range both write here.
  std::uint64_t at_ = 0;
  std::uint64_t started_ = 0;  // written back from waited_ up to here, begun
  std::uint64_t waited_ = 0;   // on the disk up to here
  std::vector<std::uint8_t> buffer_;
};

class Descriptor {
 public:
  // Takes ownership of fd; a negative value is accepted and never closed.
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Closes it, reporting what close() reports (a write that failed late).
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

// Stops are seen only where this is called: before emitting, after each piece, and before the
// final rename in write().
void throwWhenStopped(const std::stop_token& stop) {
  if (stop.stop_requested())
    throw Error("com.apple.CoreML", Error::kStopped, "the model's write was stopped");
}

}  // namespace

struct ModelBuilder::State {
  // The graph numbers values, and a Value carries that id back to it.
  ModelGraph graph;
  // The dense constants in the order declared, so by their offsets.
  std::vector<Blob> blobs;
  // End of the last blob, with no padding after it. The head records this value and it sizes the
  // file.
  std::uint64_t blobAreaLength = 0;

  ModelBuilder::Value addBlob(TensorType type, decltype(Blob::source) source) {
    ModelFile::Constant c;
    c.type = std::move(type);
    c.kind = ModelFile::ConstantKind::blob;
    // Rounds the current end up to a multiple of the alignment. Were the alignment 64, an area 100
    // bytes long would put the next blob at 128, leaving 28 bytes of padding.
    c.blobOffset = (blobAreaLength + ModelFile::kBlobAlignment - 1) / ModelFile::kBlobAlignment *
                   ModelFile::kBlobAlignment;
    c.blobLength = c.type.byteCount();
    const auto id = graph.addConstant(c);
    // Appending here keeps blobs sorted by offset, which emit() relies on to write each padding as
    // the gap from the previous end.
    blobs.push_back({c.blobOffset, c.blobLength, std::move(source)});
    blobAreaLength = c.blobOffset + c.blobLength;
    return Value{id};
  }

  // The head depends on blobAreaLength, so it is encoded anew at each call.
  std::vector<std::uint8_t> head() const { return graph.toFile().encodeHead(blobAreaLength); }

  // Hands the whole file to `sink`: the header and metadata, then each blob at its offset
  // with the zero padding before it, a piece at a time.
  void emit(Sink& sink, const WriteOptions& options) const;
};

void ModelBuilder::State::emit(Sink& sink, const WriteOptions& options) const {
  throwWhenStopped(options.stop);
  const auto first = head();
  // This equals serializedSize(), so the last progress report reads total of total.
  const std::uint64_t total = first.size() + blobAreaLength;
  std::uint64_t written = 0;
  // Each piece reports the running count and then checks the stop token. A stop therefore takes
  // effect only between pieces and leaves the sink partly written.
  auto wrote = [&](std::uint64_t count) {
    written += count;
    if (options.progress) options.progress(written, total);
    throwWhenStopped(options.stop);
  };
  auto appendPieces = [&](const std::uint8_t* bytes, std::uint64_t count) {
    for (std::uint64_t done = 0; done < count;) {
      // Pieces of at most kPieceBytes keep any single append from delaying the progress and stop
      // checks by more than one piece.
      const auto n = std::min(count - done, kPieceBytes);
      sink.append(bytes + done, static_cast<std::size_t>(n));
      done += n;
      wrote(n);
    }
  };
  auto copyPieces = [&](const Blob& blob, int fd, std::uint64_t offset, const std::string& name) {
    for (std::uint64_t done = 0; done < blob.length;) {
      const auto want = std::min(blob.length - done, kPieceBytes);
      // A source returns fewer bytes than asked only where it ends. Any shortfall fails and
      // reports where the file now ends, since the declared range no longer fits.
      const auto n = sink.appendFrom(fd, offset + done, want, name);
      if (n < want) {
        fail("a constant's " + std::to_string(blob.length) + " bytes at offset " +
             std::to_string(offset) + " of " + quoted(name) +
             " are not all there: the file ends at " + std::to_string(offset + done + n));
      }
      done += n;
      wrote(n);
    }
  };

  appendPieces(first.data(), first.size());
  // Padding before a blob is always shorter than the alignment, because each offset is its
  // predecessor's end rounded up, so this array covers it. The first blob starts at zero and needs
  // no padding.
  const std::uint8_t zeros[ModelFile::kBlobAlignment] = {};
  std::uint64_t at = 0;
  HugePageBlock produced;
  std::uint64_t producedBytes = 0;
  for (const auto& blob : blobs) {
    appendPieces(zeros, blob.offset - at);
    if (const auto* memory = std::get_if<InMemory>(&blob.source)) {
      appendPieces(memory->bytes.data(), memory->bytes.size());
    } else if (const auto* file = std::get_if<FromFile>(&blob.source)) {
      const auto name = file->file.string();
      // Opened per constant and closed by Descriptor when this branch ends, even if copying
      // throws.
      const Descriptor fd(::open(file->file.c_str(), O_RDONLY | O_CLOEXEC));
      if (fd.get() < 0) throw fileError("Could not open", file->file, lastError());
      copyPieces(blob, fd.get(), file->offset, name);
    } else if (const auto* descriptor = std::get_if<FromDescriptor>(&blob.source)) {
      // The caller's descriptor is used as it is, neither reopened nor closed.
      copyPieces(blob, descriptor->fd, descriptor->offset, descriptorName(descriptor->fd));
    } else {
      // One buffer for every produced constant, never two at once, and mapped on its own
      // so that its memory leaves the process with the write.
      if (blob.length > producedBytes) {
        // The old block is released before the larger one is required, so the two never exist
        // together. A blob no larger than the current block reuses it.
        produced = {};
        produced = HugePageBlock::require(static_cast<std::size_t>(blob.length));
        producedBytes = blob.length;
      }
      const std::span<std::uint8_t> bytes(produced.get(), static_cast<std::size_t>(blob.length));
      // Zeroed first, so bytes a producer leaves untouched are written as zero rather than as
      // whatever the previous produced constant left there.
      std::fill(bytes.begin(), bytes.end(), std::uint8_t{0});
      std::get<Produced>(blob.source).produce(bytes);
      appendPieces(bytes.data(), bytes.size());
    }
    // at follows the end of the blob just written, and the next gap is computed from it.
    at = blob.offset + blob.length;
  }
}

ModelBuilder::ModelBuilder() : state_(std::make_unique<State>()) {}
ModelBuilder::~ModelBuilder() = default;
ModelBuilder::ModelBuilder(ModelBuilder&&) noexcept = default;
ModelBuilder& ModelBuilder::operator=(ModelBuilder&&) noexcept = default;

ModelBuilder::Value ModelBuilder::input(const std::string& name, MLMultiArrayDataType type,
                                        std::vector<std::int64_t> shape) {
  return wrap(state_->graph.addInput(name, TensorType{type, std::move(shape)}));
}

void ModelBuilder::output(const std::string& name, Value value) {
  state_->graph.addOutput(name, value.id);
}

ModelBuilder::Value ModelBuilder::constant(std::vector<std::int64_t> shape,
                                           const std::vector<float>& values) {
  return constantBytes(MLMultiArrayDataType::float32, std::move(shape), values.data(),
                       values.size() * sizeof(float));
}

ModelBuilder::Value ModelBuilder::constant(std::vector<std::int64_t> shape,
                                           const std::vector<std::int32_t>& values) {
  return constantBytes(MLMultiArrayDataType::int32, std::move(shape), values.data(),
                       values.size() * sizeof(std::int32_t));
}

namespace {

TensorType constantType(MLMultiArrayDataType type, std::vector<std::int64_t> shape) {
  TensorType t{type, std::move(shape)};
  // shapeProblem's non-empty text becomes the error, prefixed to say it concerns a constant.
  if (auto problem = shapeProblem(t.shape); !problem.empty()) fail("a constant's " + problem);
  return t;
}

}  // namespace

ModelBuilder::Value ModelBuilder::constantBytes(MLMultiArrayDataType type,
                                                std::vector<std::int64_t> shape, const void* bytes,
                                                std::size_t byteCount) {
  auto t = constantType(type, std::move(shape));
  if (byteCount != t.byteCount()) {
    fail("a constant " + typeText(t) + " needs " + std::to_string(t.byteCount()) + " bytes, not " +
         std::to_string(byteCount));
  }
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  // Copies the caller's bytes, so the buffer may be freed or changed once this returns.
  return state_->addBlob(std::move(t), InMemory{{p, p + byteCount}});
}

ModelBuilder::Value ModelBuilder::constantFromFile(MLMultiArrayDataType type,
                                                   std::vector<std::int64_t> shape,
                                                   std::filesystem::path file,
                                                   std::uint64_t offset) {
  auto t = constantType(type, std::move(shape));
  std::error_code ec;
  // Resolved against the current folder now, while a relative path still means what the caller
  // meant.
  auto absolute = std::filesystem::absolute(file, ec);
  if (ec) throw fileError("Could not find", file, ec);
  struct stat info {};
  if (::stat(absolute.c_str(), &info) != 0)
    throw fileError("Could not read", absolute, lastError());
  checkRange(t, info, offset, absolute.string());
  return state_->addBlob(std::move(t), FromFile{std::move(absolute), offset});
}

ModelBuilder::Value ModelBuilder::constantFromDescriptor(MLMultiArrayDataType type,
                                                         std::vector<std::int64_t> shape, int fd,
                                                         std::uint64_t offset) {
  auto t = constantType(type, std::move(shape));
  struct stat info {};
  // Only the descriptor's current size is checked here; its bytes are read when the model is
  // emitted.
  if (::fstat(fd, &info) != 0) throw fileError("Could not read", descriptorName(fd), lastError());
  checkRange(t, info, offset, descriptorName(fd));
  return state_->addBlob(std::move(t), FromDescriptor{fd, offset});
}

ModelBuilder::Value ModelBuilder::constantLater(MLMultiArrayDataType type,
                                                std::vector<std::int64_t> shape,
                                                ConstantProducer produce) {
  auto t = constantType(type, std::move(shape));
  // An empty function would fail only at write time, so it is refused at declaration.
  if (!produce) fail("a constant " + typeText(t) + " needs a producer");
  return state_->addBlob(std::move(t), Produced{std::move(produce)});
}

ModelBuilder::Value ModelBuilder::fill(MLMultiArrayDataType type, std::vector<std::int64_t> shape,
                                       double value) {
  // Fill, uniform and sparse constants are stored in the graph with their parameters and take no
  // room in the blob area.
  ModelFile::Constant c;
  c.type = TensorType{type, std::move(shape)};
  c.kind = ModelFile::ConstantKind::fill;
  c.value = value;
  return wrap(state_->graph.addConstant(c));
}

ModelBuilder::Value ModelBuilder::uniform(MLMultiArrayDataType type,
                                          std::vector<std::int64_t> shape, std::uint64_t seed,
                                          double low, double high) {
  ModelFile::Constant c;
  c.type = TensorType{type, std::move(shape)};
  c.kind = ModelFile::ConstantKind::uniform;
  c.seed = seed;
  c.low = low;
  c.high = high;
  return wrap(state_->graph.addConstant(c));
}

ModelBuilder::Value ModelBuilder::sparse(MLMultiArrayDataType type, std::vector<std::int64_t> shape,
                                         double background,
                                         std::vector<std::pair<std::int64_t, double>> entries) {
  ModelFile::Constant c;
  c.type = TensorType{type, std::move(shape)};
  c.kind = ModelFile::ConstantKind::sparse;
  c.value = background;
  // Sorting puts duplicate indices side by side, so comparing each entry with the last one kept
  // finds them. For example, (3, 1), (1, 2), (3, 5) sorts to (1, 2), (3, 1), (3, 5) and fails at
  // the second 3. Negative indices sort first, so they fail before any duplicate check.
  std::sort(entries.begin(), entries.end());
  for (const auto& [index, value] : entries) {
    if (index < 0) fail("a sparse constant's index " + std::to_string(index) + " is negative");
    if (!c.entries.empty() && c.entries.back().first == static_cast<std::uint64_t>(index)) {
      fail("a sparse constant lists index " + std::to_string(index) + " twice");
    }
    c.entries.emplace_back(static_cast<std::uint64_t>(index), value);
  }
  return wrap(state_->graph.addConstant(c));
}

ModelBuilder::Value ModelBuilder::scalar(float value) {
  return fill(MLMultiArrayDataType::float32, {1}, value);
}
ModelBuilder::Value ModelBuilder::scalarInt(std::int32_t value) {
  return fill(MLMultiArrayDataType::int32, {1}, value);
}

std::vector<ModelBuilder::Value> ModelBuilder::op(const std::string& name,
                                                  const std::vector<Value>& inputs,
                                                  const ModelAttributes& attributes) {
  std::vector<std::uint32_t> ids;
  ids.reserve(inputs.size());
  for (auto v : inputs) ids.push_back(v.id);
  std::vector<Value> out;
  // An operation may have several results; each id the graph returns becomes a Value, in order.
  for (auto id : state_->graph.addOp(name, ids, attributes)) out.push_back(wrap(id));
  return out;
}

ModelBuilder::Value ModelBuilder::single(const std::string& name, const std::vector<Value>& inputs,
                                         const ModelAttributes& attributes) {
  // at(0) throws std::out_of_range if the operation produced no value.
  return op(name, inputs, attributes).at(0);
}

ModelBuilder::Value ModelBuilder::add(Value a, Value b) {
  return single("add", {a, b});
}
ModelBuilder::Value ModelBuilder::sub(Value a, Value b) {
  return single("sub", {a, b});
}
ModelBuilder::Value ModelBuilder::mul(Value a, Value b) {
  return single("mul", {a, b});
}
ModelBuilder::Value ModelBuilder::div(Value a, Value b) {
  return single("div", {a, b});
}
ModelBuilder::Value ModelBuilder::minimum(Value a, Value b) {
  return single("minimum", {a, b});
}
ModelBuilder::Value ModelBuilder::maximum(Value a, Value b) {
  return single("maximum", {a, b});
}
ModelBuilder::Value ModelBuilder::floorDiv(Value a, Value b) {
  return single("floor_div", {a, b});
}
ModelBuilder::Value ModelBuilder::ceilDiv(Value a, Value b) {
  return single("ceil_div", {a, b});
}

ModelBuilder::Value ModelBuilder::relu(Value x) {
  return single("relu", {x});
}
ModelBuilder::Value ModelBuilder::neg(Value x) {
  return single("neg", {x});
}
ModelBuilder::Value ModelBuilder::abs(Value x) {
  return single("abs", {x});
}
ModelBuilder::Value ModelBuilder::square(Value x) {
  return single("square", {x});
}
ModelBuilder::Value ModelBuilder::sigmoid(Value x) {
  return single("sigmoid", {x});
}
ModelBuilder::Value ModelBuilder::tanh(Value x) {
  return single("tanh", {x});
}
ModelBuilder::Value ModelBuilder::exp(Value x) {
  return single("exp", {x});
}
ModelBuilder::Value ModelBuilder::log(Value x) {
  return single("log", {x});
}
ModelBuilder::Value ModelBuilder::sqrt(Value x) {
  return single("sqrt", {x});
}
ModelBuilder::Value ModelBuilder::silu(Value x) {
  return single("silu", {x});
}
ModelBuilder::Value ModelBuilder::glu(Value x, std::int64_t axis) {
  return single("glu", {x}, {{"axis", axis}});
}
ModelBuilder::Value ModelBuilder::clamp(Value x, double min, double max) {
  return single("clamp", {x}, {{"min", min}, {"max", max}});
}

ModelBuilder::Value ModelBuilder::matmul(Value a, Value b, bool transposeA, bool transposeB) {
  // Booleans are stored as integer attributes 0 or 1, as keep_dims and repeat are below.
  return single(
      "matmul", {a, b},
      {{"transpose_a", std::int64_t{transposeA}}, {"transpose_b", std::int64_t{transposeB}}});
}

ModelBuilder::Value ModelBuilder::linear(Value x, Value weight, std::optional<Value> bias) {
  // The bias, when given, is the third input; without it the operation has two inputs.
  if (bias) return single("linear", {x, weight, *bias});
  return single("linear", {x, weight});
}

ModelBuilder::Value ModelBuilder::conv1d(Value x, Value weight, std::optional<Value> bias,
                                         const Conv1dOptions& o) {
  std::vector<Value> inputs = {x, weight};
  if (bias) inputs.push_back(*bias);
  return single("conv1d", inputs,
                {{"stride", o.stride},
                 {"dilation", o.dilation},
                 {"pad_left", o.padLeft},
                 {"pad_right", o.padRight},
                 {"groups", o.groups}});
}

ModelBuilder::Value ModelBuilder::conv2d(Value x, Value weight, std::optional<Value> bias,
                                         const Conv2dOptions& o) {
  std::vector<Value> inputs = {x, weight};
  if (bias) inputs.push_back(*bias);
  return single("conv2d", inputs,
                {{"strides", std::vector<std::int64_t>{o.strideH, o.strideW}},
                 {"pads", std::vector<std::int64_t>{o.padTop, o.padBottom, o.padLeft, o.padRight}},
                 {"groups", o.groups}});
}

ModelBuilder::Value ModelBuilder::gather(Value data, Value indices, std::int64_t axis) {
  return single("gather", {data, indices}, {{"axis", axis}});
}
ModelBuilder::Value ModelBuilder::take(Value data, Value indices) {
  return single("take", {data, indices});
}

ModelBuilder::LstmResult ModelBuilder::lstm(Value x, Value h0, Value c0,
                                            const std::vector<LstmLayer>& layers) {
  // Inputs are positional: x, h0 and c0 first, then three per layer in order (wIh, wHh, bias). The
  // first three results are returned.
  std::vector<Value> inputs = {x, h0, c0};
  for (const auto& layer : layers) {
    inputs.push_back(layer.wIh);
    inputs.push_back(layer.wHh);
    inputs.push_back(layer.bias);
  }
  auto out = op("lstm", inputs);
  return {out.at(0), out.at(1), out.at(2)};
}

ModelBuilder::Value ModelBuilder::reduceSum(Value x, std::vector<std::int64_t> axes,
                                            bool keepDims) {
  return single("reduce_sum", {x},
                {{"axes", std::move(axes)}, {"keep_dims", std::int64_t{keepDims}}});
}
ModelBuilder::Value ModelBuilder::reduceMax(Value x, std::vector<std::int64_t> axes,
                                            bool keepDims) {
  return single("reduce_max", {x},
                {{"axes", std::move(axes)}, {"keep_dims", std::int64_t{keepDims}}});
}
ModelBuilder::Value ModelBuilder::reduceMean(Value x, std::vector<std::int64_t> axes,
                                             bool keepDims) {
  return single("reduce_mean", {x},
                {{"axes", std::move(axes)}, {"keep_dims", std::int64_t{keepDims}}});
}
ModelBuilder::Value ModelBuilder::argmax(Value x, std::int64_t axis, bool keepDims) {
  return single("argmax", {x}, {{"axis", axis}, {"keep_dims", std::int64_t{keepDims}}});
}
ModelBuilder::Value ModelBuilder::softmax(Value x, std::int64_t axis) {
  return single("softmax", {x}, {{"axis", axis}});
}

ModelBuilder::Value ModelBuilder::layerNorm(Value x, std::optional<Value> gamma,
                                            std::optional<Value> beta, double epsilon) {
  // Inputs are positional, so beta on its own would sit where gamma is expected.
  if (beta && !gamma) fail("layer_norm: beta needs gamma");
  std::vector<Value> inputs = {x};
  if (gamma) inputs.push_back(*gamma);
  if (beta) inputs.push_back(*beta);
  return single("layer_norm", inputs, {{"epsilon", epsilon}});
}

ModelBuilder::Value ModelBuilder::reshape(Value x, std::vector<std::int64_t> shape) {
  return single("reshape", {x}, {{"shape", std::move(shape)}});
}
ModelBuilder::Value ModelBuilder::transpose(Value x, std::vector<std::int64_t> perm) {
  return single("transpose", {x}, {{"perm", std::move(perm)}});
}
ModelBuilder::Value ModelBuilder::slice(Value x, std::vector<std::int64_t> begin,
                                        std::vector<std::int64_t> end,
                                        std::vector<std::int64_t> step) {
  ModelAttributes attributes = {{"begin", std::move(begin)}, {"end", std::move(end)}};
  // An empty step leaves the attribute out rather than storing an empty list.
  if (!step.empty()) attributes["step"] = std::move(step);
  return single("slice", {x}, attributes);
}
ModelBuilder::Value ModelBuilder::concat(const std::vector<Value>& values, std::int64_t axis) {
  return single("concat", values, {{"axis", axis}});
}
ModelBuilder::Value ModelBuilder::pad(Value x, std::vector<std::int64_t> pads, double value) {
  return single("pad", {x}, {{"pads", std::move(pads)}, {"value", value}});
}
ModelBuilder::Value ModelBuilder::reflectPad(Value x, std::vector<std::int64_t> pads) {
  // Uses the same operation name as pad, told apart by the mode attribute and given no fill value.
  return single("pad", {x}, {{"pads", std::move(pads)}, {"mode", std::string("reflect")}});
}
ModelBuilder::Value ModelBuilder::cast(Value x, MLMultiArrayDataType type) {
  // The target type is stored as its file code.
  return single("cast", {x}, {{"dtype", std::int64_t{fileTypeCode(type)}}});
}
ModelBuilder::Value ModelBuilder::identity(Value x) {
  return single("identity", {x});
}
ModelBuilder::Value ModelBuilder::failOnCall(Value x, std::int64_t call, bool repeat,
                                             const std::string& message) {
  ModelAttributes attributes = {{"call", call}, {"repeat", std::int64_t{repeat}}};
  // An empty message is left out of the attributes.
  if (!message.empty()) attributes["message"] = message;
  return single("fail_on_call", {x}, attributes);
}

MLMultiArrayDataType ModelBuilder::dataType(Value value) const {
  // Ids are checked against the graph's count before lookup, so an id the graph never made fails
  // here with a readable error.
  if (value.id >= state_->graph.valueCount())
    fail("value " + std::to_string(value.id) + " does not exist");
  return state_->graph.type(value.id).dataType;
}

const std::vector<std::int64_t>& ModelBuilder::shape(Value value) const {
  if (value.id >= state_->graph.valueCount())
    fail("value " + std::to_string(value.id) + " does not exist");
  return state_->graph.type(value.id).shape;
}

std::vector<std::uint8_t> ModelBuilder::serialize() const {
  MemorySink sink;
  // The exact size is known up front, so the vector never reallocates while emitting.
  sink.bytes.reserve(static_cast<std::size_t>(serializedSize()));
  // Default options: no progress callback, and a default stop token, which never reports a stop.
  state_->emit(sink, {});
  return std::move(sink.bytes);
}

std::uint64_t ModelBuilder::serializedSize() const {
  // Encodes the head only to measure it.
  return state_->head().size() + state_->blobAreaLength;
}

void ModelBuilder::write(const std::filesystem::path& compiledModelFolder) const {
  write(compiledModelFolder, {});
}

namespace {

// The name the model file ends up with inside the compiled folder.
constexpr const char* kFileName = "coremldata.bin";
// The leading dot hides the temporary. Keeping it in the same folder keeps the final rename within
// one file system.
constexpr const char* kTemporaryPrefix = ".coremldata.bin-";

// The folders a write makes (the outermost first), removed again unless it succeeds.
class MadeFolders {
 public:
  explicit MadeFolders(const std::filesystem::path& folder) {
    std::error_code ec;
    // Walks up from the folder to its first existing ancestor, inserting each missing level at the
    // front, so made_ lists them outermost first. The root check stops at a path that is its own
    // parent.
    for (auto f = folder; !f.empty() && !std::filesystem::exists(f, ec); f = f.parent_path()) {
      made_.insert(made_.begin(), f);
      if (f == f.parent_path()) break;
    }
    std::filesystem::create_directories(folder, ec);
    if (ec) {
      // Some levels may already exist by now. They are removed here because a constructor that
      // throws never runs its destructor.
      removeAll();
      throw fileError("Could not create the folder", folder, ec);
    }
  }
  ~MadeFolders() { removeAll(); }
  MadeFolders(const MadeFolders&) = delete;
  MadeFolders& operator=(const MadeFolders&) = delete;
  const std::vector<std::filesystem::path>& made() const { return made_; }
  // After a successful write, nothing is removed.
  void keep() { made_.clear(); }

 private:
  void removeAll() noexcept {
    std::error_code ec;  // one that holds anything by now is left as it is
    // Innermost first, because remove() deletes a folder only when it is empty.
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) std::filesystem::remove(*it, ec);
    made_.clear();
  }
  std::vector<std::filesystem::path> made_;
};

// A new file under a hidden name in a folder, removed unless renamed into place. It is made
// with the mode an ordinary new file has (0666 less the umask), as the file it becomes.
class TemporaryModelFile {
 public:
  explicit TemporaryModelFile(const std::filesystem::path& folder) {
    // Shared by all threads in the process, so temporaries made at the same moment still get
    // different tags.
    static std::atomic<std::uint64_t> made{0};
    const auto clock =
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (std::uint64_t attempt = 0;; ++attempt) {
      const auto tag = clock ^ (static_cast<std::uint64_t>(::getpid()) << 40) ^
                       (made.fetch_add(1) * 0x9E3779B97F4A7C15u);
      std::string name = kTemporaryPrefix;
      name += std::to_string(tag % 1000000007);
      path_ = folder / name;
      // O_EXCL makes creation fail rather than open a file that already exists. A name clash is
      // retried with a new tag, up to 101 attempts; any other error throws at once.
      fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd_ >= 0) return;
      if (errno != EEXIST || attempt == 100) {
        const auto error = lastError();
        // Cleared so the destructor does not unlink a file this object never made.
        path_.clear();
        throw fileError("Could not create a file in", folder, error);
      }
    }
  }
  ~TemporaryModelFile() {
    if (fd_ >= 0) ::close(fd_);
    // Unless moveTo() cleared the path, the temporary is deleted, so a failed or stopped write
    // leaves no partial file behind.
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TemporaryModelFile(const TemporaryModelFile&) = delete;
  TemporaryModelFile& operator=(const TemporaryModelFile&) = delete;

  int fd() const { return fd_; }
  // Closes the file, then renames it to `destination`. Throws a file error naming it.
  void moveTo(const std::filesystem::path& destination, bool sync) {
    // fsync comes before close, so the data is on disk before the name points at it. close's own
    // result is still checked, since it can report a write that failed late.
    if (sync && ::fsync(fd_) != 0) throw fileError("Could not write", destination, lastError());
    if (::close(std::exchange(fd_, -1)) != 0)
      throw fileError("Could not write", destination, lastError());
    // rename replaces any existing file at the destination in one step, so readers see either the
    // old file or the new one.
    if (::rename(path_.c_str(), destination.c_str()) != 0)
      throw fileError("Could not move the file to", destination, lastError());
    // Cleared so the destructor leaves the renamed file in place.
    path_.clear();
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

// Makes a folder's entries durable (a file renamed into it, a folder made in it).
void syncFolder(const std::filesystem::path& folder) {
  // A folder is opened read-only as a directory only so that fsync can flush its entries.
  const Descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0 || ::fsync(fd.get()) != 0)
    throw fileError("Could not write the folder", folder, lastError());
}

}  // namespace

void ModelBuilder::write(const std::filesystem::path& compiledModelFolder,
                         const WriteOptions& options) const {
  throwWhenStopped(options.stop);
  const auto destination = compiledModelFolder / kFileName;
  MadeFolders folders(compiledModelFolder);
  // Declared after folders so it is destroyed first: on failure the temporary is unlinked before
  // the made folders are removed, and removal would fail while a file is still in them.
  TemporaryModelFile temporary(compiledModelFolder);
  // Claims the space first, so a full disk fails the write before it copies anything (where
  // the file system can say; elsewhere the writes report it).
  const auto total = serializedSize();
  // Only errors saying space is missing fail the write. Others, such as a file system without
  // fallocate, are ignored and left to the writes.
  if (::fallocate(temporary.fd(), 0, 0, static_cast<off_t>(total)) != 0 &&
      (errno == ENOSPC || errno == EFBIG || errno == EDQUOT)) {
    throw fileError("Could not write", destination, lastError());
  }
  FileSink sink(temporary.fd(), destination, options.sync);
  // FileSink writes from offset zero, and emit produces exactly total bytes, so the file ends at
  // the length claimed above.
  state_->emit(sink, options);
  // A stop asked during the last piece ends the write before its fsync, which can take long.
  throwWhenStopped(options.stop);
  temporary.moveTo(destination, options.sync);
  if (options.sync) {
    // The folder holding the renamed file is synced so that the rename itself survives a crash.
    syncFolder(compiledModelFolder);
    for (const auto& made : folders.made()) {
      // Each made folder's entry lives in its parent, so the parent is synced; a name with no
      // parent means the current folder.
      syncFolder(made.has_parent_path() ? made.parent_path() : std::filesystem::path("."));
    }
  }
  // Only now does the destructor of folders stop removing them.
  folders.keep();
}

}  // namespace platform
