/*
 * Encodes and decodes the compiled model file: a header (magic, version, then five 64-bit offsets
 * and lengths), a metadata area of inputs, constants, ops and outputs, and a 64-byte-aligned blob
 * area running to the end of the file. Writer appends each field in host byte order, which the
 * static assertion pins to little-endian. encodeHead builds the metadata first, because the header
 * stores its length and the blob offset derived from it. Reading checks the header against the
 * real file size, then walks the metadata twice over the same bytes: once with Drop to sum decoded
 * memory and refuse oversized files, then with the caller's Records sink. Every failure throws
 * platform::Error in one domain.
 */
#include "platform/coreml/file/ModelFile.hpp"

#include "platform/base/Error.hpp"
#include "platform/base/PrintableText.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <variant>

namespace platform {
namespace {

// put() copies each value's in-memory bytes, so the file's little-endian layout holds only on
// little-endian hosts; other hosts refuse to build.
static_assert(std::endian::native == std::endian::little, "model files are little-endian");

constexpr const char* kDomain = "com.apple.CoreML";
// Four bytes with no terminator, compared with memcmp over sizeof kMagic.
constexpr char kMagic[4] = {'K', 'V', 'M', 'L'};

// Every check in this file throws through here with code 0.
[[noreturn]] void fail(const std::string& why) {
  throw Error(kDomain, 0, why);
}

// ---- Writing ----

class Writer {
 public:
  std::vector<std::uint8_t> bytes;

  void raw(const void* data, std::size_t n) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    bytes.insert(bytes.end(), p, p + n);
  }
  // Appends the object's raw bytes, so T must be trivially copyable; for example
  // put<std::uint32_t>(5) appends 05 00 00 00.
  template <typename T>
  void put(T value) {
    raw(&value, sizeof value);
  }
  // A 32-bit length, then the bytes with no terminator; Reader::string reads the same layout.
  void string(const std::string& text) {
    put(static_cast<std::uint32_t>(text.size()));
    raw(text.data(), text.size());
  }
  // One byte of element code, one byte of rank, then each extent as int64; Reader::type caps the
  // rank at kMaxRank.
  void type(const TensorType& type) {
    put(fileTypeCode(type.dataType));
    put(static_cast<std::uint8_t>(type.shape.size()));
    for (auto extent : type.shape) put(static_cast<std::int64_t>(extent));
  }
};

// Tags 1 to 4 (int64, double, int64 list, text) must match readAttribute's switch; a list is a
// 32-bit count followed by its int64 values.
void writeAttribute(Writer& w, const std::string& key, const ModelAttribute& value) {
  w.string(key);
  if (auto* i = std::get_if<std::int64_t>(&value)) {
    w.put<std::uint8_t>(1);
    w.put(*i);
  } else if (auto* d = std::get_if<double>(&value)) {
    w.put<std::uint8_t>(2);
    w.put(*d);
  } else if (auto* list = std::get_if<std::vector<std::int64_t>>(&value)) {
    w.put<std::uint8_t>(3);
    w.put(static_cast<std::uint32_t>(list->size()));
    for (auto v : *list) w.put(v);
  } else {
    w.put<std::uint8_t>(4);
    w.string(std::get<std::string>(value));
  }
}

// ---- Reading ----

// A bounds-checked cursor over the metadata. Every read checks what remains first.
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : p_(data), left_(size) {}

  // Keeps only the pointer, so the name must outlive the reader; the string literals passed here
  // do.
  void section(const char* name) { section_ = name; }
  std::size_t left() const { return left_; }
  [[noreturn]] void fail(const std::string& why) const {
    platform::fail(why + " (in the " + section_ + ")");
  }

  // memcpy rather than a cast, so fields at any byte offset are read without alignment faults.
  template <typename T>
  T get() {
    if (left_ < sizeof(T)) fail("the file is truncated");
    T value;
    std::memcpy(&value, p_, sizeof value);
    p_ += sizeof value;
    left_ -= sizeof value;
    return value;
  }
  // A count of records that each take at least `minBytes`: checked against the limit and
  // against the bytes that remain, so no count can reserve memory the file does not back.
  std::uint32_t count(std::size_t limit, std::size_t minBytes, const char* what) {
    const auto n = get<std::uint32_t>();
    if (n > limit) {
      fail(std::string("the file declares ") + std::to_string(n) + " " + what + ", more than " +
           std::to_string(limit));
    }
    // Widens before multiplying, so the product cannot wrap; for example 1000 sparse entries of 16
    // bytes need 16000 bytes still unread.
    if (static_cast<std::uint64_t>(n) * minBytes > left_) {
      fail(std::string("the file declares ") + std::to_string(n) + " " + what +
           " but is too short to hold them");
    }
    return n;
  }
  // The length is checked against the cap before the remaining bytes, so an oversized length
  // reports the cap.
  std::string string(const char* what) {
    const auto n = get<std::uint32_t>();
    if (n > kMaxStringBytes) fail(std::string("a ") + what + " is longer than 1024 bytes");
    if (n > left_) fail("the file is truncated");
    std::string text(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    left_ -= n;
    return text;
  }
  // After the extents are read, shapeProblem refuses invalid shapes.
  TensorType type() {
    TensorType t;
    const auto code = get<std::uint8_t>();
    if (!typeFromFileCode(code, t.dataType)) fail("unknown element type " + std::to_string(code));
    const auto rank = get<std::uint8_t>();
    if (rank > kMaxRank) fail("rank " + std::to_string(rank) + " exceeds 8");
    for (unsigned i = 0; i < rank; ++i) t.shape.push_back(get<std::int64_t>());
    if (auto problem = shapeProblem(t.shape); !problem.empty()) fail(problem);
    return t;
  }

 private:
  const std::uint8_t* p_;
  std::size_t left_;
  const char* section_ = "header";
};

// Names of inputs, outputs, ops and attribute keys may not be empty.
std::string namedName(Reader& r, const char* what) {
  auto name = r.string(what);
  if (name.empty()) r.fail(std::string("a ") + what + " is empty");
  return name;
}

// The kind byte (1 blob, 2 fill, 3 uniform, 4 sparse) must equal the ConstantKind value encodeHead
// writes through static_cast.
void readConstant(Reader& r, ModelFile::Constant& c, std::uint64_t blobAreaLength) {
  c.type = r.type();
  const auto kind = r.get<std::uint8_t>();
  const std::int64_t count = c.type.count();
  auto checkValue = [&](double v) {
    if (auto problem = constantValueProblem(c.type.dataType, v); !problem.empty()) r.fail(problem);
  };
  switch (kind) {
    case 1: {
      c.kind = ModelFile::ConstantKind::blob;
      c.blobOffset = r.get<std::uint64_t>();
      c.blobLength = r.get<std::uint64_t>();
      if (c.blobOffset % ModelFile::kBlobAlignment != 0)
        r.fail("a blob offset is not a multiple of 64");
      // The blob must hold exactly the shape's elements; a float32 [2, 3] needs 6 × 4 = 24 bytes.
      if (c.blobLength != static_cast<std::uint64_t>(count) * byteSize(c.type.dataType)) {
        r.fail("a blob of " + std::to_string(c.blobLength) + " bytes does not hold " +
               typeText(c.type));
      }
      // Tests the offset first, then compares the length with what is left, so offset + length is
      // never computed and cannot overflow.
      if (c.blobOffset > blobAreaLength || c.blobLength > blobAreaLength - c.blobOffset) {
        r.fail("a blob lies outside the blob area");
      }
      break;
    }
    case 2:
      c.kind = ModelFile::ConstantKind::fill;
      c.value = r.get<double>();
      checkValue(c.value);
      break;
    case 3:
      c.kind = ModelFile::ConstantKind::uniform;
      c.seed = r.get<std::uint64_t>();
      c.low = r.get<double>();
      c.high = r.get<double>();
      // isfinite also refuses NaN; low equal to high is accepted.
      if (!std::isfinite(c.low) || !std::isfinite(c.high) || c.low > c.high) {
        r.fail("a uniform constant's range is not finite and ordered");
      }
      // For int32, both floored bounds must be representable Int32 values.
      if (c.type.dataType == MLMultiArrayDataType::int32) {
        checkValue(std::floor(c.low));
        checkValue(std::floor(c.high));
      }
      break;
    case 4: {
      c.kind = ModelFile::ConstantKind::sparse;
      c.value = r.get<double>();
      checkValue(c.value);
      // At most one entry per element, each 16 bytes (a uint64 index and a double).
      const auto n = r.count(static_cast<std::size_t>(count), 16, "sparse entries");
      c.entries.reserve(n);
      for (std::uint32_t i = 0; i < n; ++i) {
        const auto index = r.get<std::uint64_t>();
        const auto value = r.get<double>();
        if (index >= static_cast<std::uint64_t>(count)) r.fail("a sparse index is out of range");
        // Strictly increasing indices, so a repeated index and unsorted entries both fail.
        if (i > 0 && index <= c.entries.back().first) r.fail("sparse indices are not increasing");
        checkValue(value);
        c.entries.emplace_back(index, value);
      }
      break;
    }
    default:
      r.fail("unknown constant kind " + std::to_string(kind));
  }
}

void readAttribute(Reader& r, ModelAttributes& attributes) {
  auto key = namedName(r, "attribute key");
  const auto kind = r.get<std::uint8_t>();
  ModelAttribute value;
  switch (kind) {
    case 1:
      value = r.get<std::int64_t>();
      break;
    case 2:
      value = r.get<double>();
      break;
    case 3: {
      // Each element takes 8 bytes, so the file must still hold n × 8 bytes.
      const auto n = r.count(kMaxListElements, 8, "list elements");
      std::vector<std::int64_t> list(n);
      for (auto& v : list) v = r.get<std::int64_t>();
      value = std::move(list);
      break;
    }
    case 4:
      value = r.string("text attribute");
      break;
    default:
      r.fail("unknown attribute kind " + std::to_string(kind));
  }
  // emplace returns false when the key already exists, which makes a repeated key an error.
  if (!attributes.emplace(key, std::move(value)).second)
    r.fail("attribute " + printable(key) + " is repeated");
}

// What the allocator takes for a block of n bytes: a word of its own, rounded up to 16
// bytes, at least 32 (glibc's malloc).
std::uint64_t heapBytes(std::uint64_t n) {
  // The header word plus rounding; n = 20 gives (20 + 23) / 16 × 16 = 32, n = 100 gives 123 / 16 ×
  // 16 = 112.
  return n == 0 ? 0 : std::max<std::uint64_t>(32, (n + 8 + 15) / 16 * 16);
}
// A short text lives inside the string itself.
std::uint64_t heapBytes(const std::string& text) {
  // A short string's data pointer lies inside the string object itself, so it takes no heap block;
  // otherwise the block holds capacity plus the terminator.
  const auto* self = reinterpret_cast<const char*>(&text);
  const bool inside = text.data() >= self && text.data() < self + sizeof text;
  return inside ? 0 : heapBytes(text.capacity() + 1);
}
template <typename T>
std::uint64_t heapBytes(const std::vector<T>& items) {
  // Counts capacity rather than size, since that is what was allocated.
  return heapBytes(items.capacity() * sizeof(T));
}

// The memory a decoded record holds beyond its own bytes in its section's vector.
std::uint64_t heldBytes(const ModelFile::Input& input) {
  return heapBytes(input.name) + heapBytes(input.type.shape);
}
std::uint64_t heldBytes(const ModelFile::Constant& c) {
  return heapBytes(c.type.shape) + heapBytes(c.entries);
}
std::uint64_t heldBytes(const ModelFile::Op& op) {
  // A tree node: three links and a colour, then the key and the value.
  constexpr std::uint64_t kNodeBytes = 4 * sizeof(void*) + sizeof(ModelAttributes::value_type);
  std::uint64_t bytes = heapBytes(op.name) + heapBytes(op.inputs);
  for (const auto& [key, value] : op.attributes) {
    bytes += heapBytes(kNodeBytes) + heapBytes(key);
    if (const auto* list = std::get_if<std::vector<std::int64_t>>(&value))
      bytes += heapBytes(*list);
    if (const auto* text = std::get_if<std::string>(&value)) bytes += heapBytes(*text);
  }
  return bytes;
}
std::uint64_t heldBytes(const ModelFile::Output& output) {
  return heapBytes(output.name) + heapBytes(output.type.shape);
}

// Reads the `n` records of a section with `read`, one at a time, and hands each to `take` of
// `records`; returns the memory the section's records take once decoded.
template <typename Record, typename Read>
std::uint64_t readRecords(std::uint32_t n, Read&& read, ModelFile::Records& records,
                          void (ModelFile::Records::*take)(Record&&)) {
  // The section vector's own slots, n records of sizeof(Record), are counted before any record is
  // read.
  std::uint64_t bytes = heapBytes(static_cast<std::uint64_t>(n) * sizeof(Record));
  for (std::uint32_t i = 0; i < n; ++i) {
    // A fresh record per iteration: with Drop it is destroyed at the end of the iteration, so the
    // checking pass holds one record at a time.
    Record record;
    read(record);
    bytes += heldBytes(record);
    (records.*take)(std::move(record));
  }
  return bytes;
}

void readOp(Reader& r, ModelFile::Op& op) {
  op.name = namedName(r, "op name");
  // Each input id takes 4 bytes.
  const auto inputCount = r.count(kMaxOpValues, 4, "op inputs");
  op.inputs.resize(inputCount);
  for (auto& id : op.inputs) id = r.get<std::uint32_t>();
  // The output count stands for no bytes in the file, so it is checked only against kMaxOpValues.
  op.outputCount = r.get<std::uint32_t>();
  if (op.outputCount > kMaxOpValues)
    r.fail("an op declares " + std::to_string(op.outputCount) + " outputs");
  // At least 10 bytes per attribute: a key length of 4, one key byte, the kind byte, and at least
  // a 4-byte payload (a text's length).
  const auto attributeCount = r.count(kMaxOpAttributes, 10, "attributes");
  for (std::uint32_t i = 0; i < attributeCount; ++i) readAttribute(r, op.attributes);
}

// Reads the metadata's sections, handing each record to `records`; returns the memory the
// records take once decoded.
std::uint64_t readMetadata(Reader r, std::uint64_t blobLength, ModelFile::Records& records) {
  using Records = ModelFile::Records;
  // Announces each section's count before its records arrive, so Collect can reserve its vector
  // once.
  auto section = [&](Records::Section which, std::uint32_t n) {
    records.section(which, n);
    return n;
  };
  std::uint64_t bytes = 0;
  r.section("inputs");
  bytes += readRecords<ModelFile::Input>(
      section(Records::Section::inputs, r.count(kMaxModelInputs, 7, "inputs")),
      [&](ModelFile::Input& input) {
        input.name = namedName(r, "input name");
        input.type = r.type();
      },
      records, &Records::input);
  r.section("constants");
  bytes += readRecords<ModelFile::Constant>(
      section(Records::Section::constants, r.count(kMaxModelConstants, 3, "constants")),
      [&](ModelFile::Constant& c) { readConstant(r, c, blobLength); }, records, &Records::constant);
  r.section("ops");
  bytes += readRecords<ModelFile::Op>(
      section(Records::Section::ops, r.count(kMaxModelOps, 17, "ops")),
      [&](ModelFile::Op& op) { readOp(r, op); }, records, &Records::op);
  r.section("outputs");
  bytes += readRecords<ModelFile::Output>(
      section(Records::Section::outputs, r.count(kMaxModelOutputs, 11, "outputs")),
      [&](ModelFile::Output& output) {
        output.name = namedName(r, "output name");
        output.value = r.get<std::uint32_t>();
        output.type = r.type();
      },
      records, &Records::output);
  // The sections must fill the metadata exactly; trailing bytes are refused.
  if (r.left() != 0)
    r.fail("the metadata has " + std::to_string(r.left()) + " bytes after the outputs");
  return bytes;
}

// Drops every record: the first pass, which only checks the metadata and sums its memory.
class Drop final : public ModelFile::Records {
 public:
  void section(Section, std::uint32_t) override {}
  void input(ModelFile::Input&&) override {}
  void constant(ModelFile::Constant&&) override {}
  void op(ModelFile::Op&&) override {}
  void output(ModelFile::Output&&) override {}
};

// Keeps every record in a file's sections.
class Collect final : public ModelFile::Records {
 public:
  explicit Collect(ModelFile& file) : file_(file) {}
  // Reserves the announced count, so pushing the records never reallocates.
  void section(Section which, std::uint32_t count) override {
    switch (which) {
      case Section::inputs:
        return file_.inputs.reserve(count);
      case Section::constants:
        return file_.constants.reserve(count);
      case Section::ops:
        return file_.ops.reserve(count);
      case Section::outputs:
        return file_.outputs.reserve(count);
    }
  }
  void input(ModelFile::Input&& input) override { file_.inputs.push_back(std::move(input)); }
  void constant(ModelFile::Constant&& c) override { file_.constants.push_back(std::move(c)); }
  void op(ModelFile::Op&& op) override { file_.ops.push_back(std::move(op)); }
  void output(ModelFile::Output&& output) override { file_.outputs.push_back(std::move(output)); }

 private:
  ModelFile& file_;
};

// Rounds up to kBlobAlignment; 48 + 100 = 148 becomes (148 + 63) / 64 × 64 = 192.
std::uint64_t alignUp(std::uint64_t n) {
  return (n + ModelFile::kBlobAlignment - 1) / ModelFile::kBlobAlignment *
         ModelFile::kBlobAlignment;
}

}  // namespace

// Only int32 is restricted; the negated range test also refuses NaN, because every comparison with
// NaN is false. 2.5 fails the floor test, 3e9 fails the range.
std::string constantValueProblem(MLMultiArrayDataType type, double value) {
  if (type != MLMultiArrayDataType::int32) return {};
  if (!(value >= std::numeric_limits<std::int32_t>::min() &&
        value <= std::numeric_limits<std::int32_t>::max()) ||
      value != std::floor(value)) {
    return "the value " + std::to_string(value) + " is not an Int32";
  }
  return {};
}

std::vector<std::uint8_t> ModelFile::encode() const {
  // Constants' blob offsets count from the start of the blob area, so the in-memory area is
  // appended right after the padded head.
  auto bytes = encodeHead(blobArea.size());
  bytes.insert(bytes.end(), blobArea.begin(), blobArea.end());
  return bytes;
}

std::vector<std::uint8_t> ModelFile::encodeHead(std::uint64_t blobAreaLength) const {
  Writer m;
  m.put(static_cast<std::uint32_t>(inputs.size()));
  for (const auto& input : inputs) {
    m.string(input.name);
    m.type(input.type);
  }
  m.put(static_cast<std::uint32_t>(constants.size()));
  for (const auto& c : constants) {
    m.type(c.type);
    m.put(static_cast<std::uint8_t>(c.kind));
    switch (c.kind) {
      case ConstantKind::blob:
        m.put(c.blobOffset);
        m.put(c.blobLength);
        break;
      case ConstantKind::fill:
        m.put(c.value);
        break;
      case ConstantKind::uniform:
        m.put(c.seed);
        m.put(c.low);
        m.put(c.high);
        break;
      case ConstantKind::sparse:
        m.put(c.value);
        m.put(static_cast<std::uint32_t>(c.entries.size()));
        for (const auto& [index, value] : c.entries) {
          m.put(index);
          m.put(value);
        }
        break;
    }
  }
  m.put(static_cast<std::uint32_t>(ops.size()));
  for (const auto& op : ops) {
    m.string(op.name);
    m.put(static_cast<std::uint32_t>(op.inputs.size()));
    for (auto id : op.inputs) m.put(id);
    m.put(op.outputCount);
    m.put(static_cast<std::uint32_t>(op.attributes.size()));
    for (const auto& [key, value] : op.attributes) writeAttribute(m, key, value);
  }
  m.put(static_cast<std::uint32_t>(outputs.size()));
  for (const auto& output : outputs) {
    m.string(output.name);
    m.put(output.value);
    m.type(output.type);
  }

  const std::uint64_t metadataLength = m.bytes.size();
  // With 148 bytes of header and metadata, the blob area starts at 192.
  const std::uint64_t blobOffset = alignUp(kHeaderBytes + metadataLength);
  const std::uint64_t fileLength = blobOffset + blobAreaLength;
  Writer f;
  f.raw(kMagic, sizeof kMagic);
  f.put(kVersion);
  f.put(static_cast<std::uint64_t>(kHeaderBytes));
  f.put(metadataLength);
  f.put(blobOffset);
  f.put(blobAreaLength);
  f.put(fileLength);
  f.raw(m.bytes.data(), m.bytes.size());
  // Zero-pads to the blob offset, so the result is exactly blobOffset long and the caller appends
  // blobAreaLength bytes to reach fileLength.
  f.bytes.resize(blobOffset, 0);
  return std::move(f.bytes);
}

ModelFile ModelFile::decode(const std::uint8_t* bytes, std::size_t size) {
  ModelFile file;
  Collect records(file);
  // Collect moves the records into file; read returns only the layout, whose offsets are copied
  // over.
  const auto area = read(bytes, size, records);
  file.blobAreaOffset = area.blobAreaOffset;
  file.blobAreaLength = area.blobAreaLength;
  return file;
}

namespace {

struct Layout {
  std::uint64_t metadataLength, blobAreaOffset, blobAreaLength;
};

// Checks the header (the first kHeaderBytes of a file of `size` bytes) against the file.
Layout checkHeader(const std::uint8_t* bytes, std::uint64_t size) {
  if (std::memcmp(bytes, kMagic, sizeof kMagic) != 0) fail("the file is not a model (bad magic)");
  Reader header(bytes + 4, ModelFile::kHeaderBytes - 4);
  const auto version = header.get<std::uint32_t>();
  if (version != ModelFile::kVersion)
    fail("the model format version " + std::to_string(version) + " is not supported");
  const auto metadataOffset = header.get<std::uint64_t>();
  const auto metadataLength = header.get<std::uint64_t>();
  const auto blobOffset = header.get<std::uint64_t>();
  const auto blobLength = header.get<std::uint64_t>();
  const auto fileLength = header.get<std::uint64_t>();
  // The stored length must equal the real size exactly, which also refuses truncated and extended
  // files.
  if (fileLength != size) {
    fail("the header gives a length of " + std::to_string(fileLength) + " bytes but the file has " +
         std::to_string(size));
  }
  if (metadataOffset != ModelFile::kHeaderBytes) fail("the metadata offset is not 48");
  // size is at least kHeaderBytes here, so this subtraction cannot wrap.
  if (metadataLength > size - ModelFile::kHeaderBytes)
    fail("the metadata reaches beyond the end of the file");
  if (blobOffset % ModelFile::kBlobAlignment != 0)
    fail("the blob area offset is not a multiple of 64");
  // Padding between the metadata and the blob area is allowed; overlap is not.
  if (blobOffset < ModelFile::kHeaderBytes + metadataLength)
    fail("the blob area overlaps the metadata");
  // The blob area must end exactly at the end of the file.
  if (blobOffset > size || blobLength != size - blobOffset)
    fail("the blob area does not end at the end of the file");
  return {metadataLength, blobOffset, blobLength};
}

// Reads the metadata, the `layout.metadataLength` bytes at `metadata`, into `records`.
ModelFile readChecked(const std::uint8_t* metadata, const Layout& layout,
                      ModelFile::Records& records) {
  // Decoding takes several times the bytes it reads (a record's fixed part, its heap blocks),
  // so the metadata is first read one record at a time and each dropped at once, which only
  // sums what the records take: a file whose records would take more than their bound is
  // refused before the loader holds any of them. The bound is the metadata's own length's
  // multiple: a large blob area gives the records no more room.
  const Reader reader(metadata, layout.metadataLength);
  Drop dropped;
  // readMetadata takes the Reader by value, so both passes start at the metadata's first byte.
  const auto footprint = readMetadata(reader, layout.blobAreaLength, dropped);
  // The bound scales with the metadata's length only, so a large blob area allows no larger
  // records.
  if (footprint > kMetadataMemoryMultiple * layout.metadataLength) {
    fail("the metadata would take " + std::to_string(footprint) +
         " bytes once decoded, more than " + std::to_string(kMetadataMemoryMultiple) +
         " times the metadata's " + std::to_string(layout.metadataLength) + " bytes");
  }
  // Only after the size check does the caller's sink receive records; a failure here can still
  // leave it partly filled.
  readMetadata(reader, layout.blobAreaLength, records);
  ModelFile file;
  file.blobAreaOffset = layout.blobAreaOffset;
  file.blobAreaLength = layout.blobAreaLength;
  // The returned file carries only the blob area's position; the records went to the sink.
  return file;
}

// Runs before any header byte is touched.
void checkLength(std::uint64_t size) {
  if (size < ModelFile::kHeaderBytes)
    fail("the file is too short to be a model (" + std::to_string(size) + " bytes)");
}

}  // namespace

ModelFile ModelFile::read(const std::uint8_t* bytes, std::size_t size, Records& records) {
  checkLength(size);
  // The whole file is in memory, so the metadata is read in place just after the header.
  return readChecked(bytes + kHeaderBytes, checkHeader(bytes, size), records);
}

ModelFile ModelFile::read(std::uint64_t size, const ReadAt& readAt, Records& records) {
  checkLength(size);
  std::uint8_t header[kHeaderBytes];
  // The header is read into a stack buffer before its fields say where anything else lies.
  readAt(0, header, sizeof header);
  const auto layout = checkHeader(header, size);
  // One read of the metadata into memory of its own: both passes see the same bytes, and
  // a file changed since it was opened fails here rather than where a mapping would fault.
  std::vector<std::uint8_t> metadata(static_cast<std::size_t>(layout.metadataLength));
  readAt(kHeaderBytes, metadata.data(), metadata.size());
  return readChecked(metadata.data(), layout, records);
}

}  // namespace platform
