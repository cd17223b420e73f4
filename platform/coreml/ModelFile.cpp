/*
 * Reads and writes the model file: a 48-byte header (magic, version, then the offsets and lengths
 * of the metadata, the blob area and the whole file), metadata listing inputs, constants, ops and
 * outputs in that order, and a 64-aligned blob area holding weights by offset. encode builds the
 * metadata in one Writer so its length is known, then lays out header, metadata, zero padding and
 * blob area in a second. decode checks the header against the real size, then walks the metadata
 * with a bounds-checked Reader section by section. Counts are checked against limits and against
 * the bytes left before any vector is sized, and any failure throws Error naming the section.
 */
#include "platform/coreml/ModelFile.hpp"

#include "platform/base/Error.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace platform {
namespace {

// Writer and Reader copy scalars in native byte order, so this assert is what makes the file's
// bytes little-endian.
static_assert(std::endian::native == std::endian::little, "model files are little-endian");

constexpr const char* kDomain = "com.apple.CoreML";
constexpr char kMagic[4] = {'K', 'V', 'M', 'L'};

// Every failure in reading leaves through here as an Error with code 0, so decode never returns a
// partly read file.
[[noreturn]] void fail(const std::string& why) {
  throw Error(kDomain, 0, why);
}

// ---- Writing ----

class Writer {
 public:
  std::vector<std::uint8_t> bytes;

  // Appends bytes as they lie in memory; each field follows the last with no padding, as Reader
  // expects.
  void raw(const void* data, std::size_t n) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    bytes.insert(bytes.end(), p, p + n);
  }
  template <typename T>
  void put(T value) {
    raw(&value, sizeof value);
  }
  // A u32 length then the bytes, with no terminator; Reader::string reads the same layout and caps
  // the length.
  void string(const std::string& text) {
    put(static_cast<std::uint32_t>(text.size()));
    raw(text.data(), text.size());
  }
  // Same layout Reader::type reads: a code byte, a rank byte, then one int64 per extent.
  void type(const TensorType& type) {
    put(fileTypeCode(type.dataType));
    put(static_cast<std::uint8_t>(type.shape.size()));
    for (auto extent : type.shape) put(static_cast<std::int64_t>(extent));
  }
};

// Tag byte 1 is an int64, 2 a double, 3 an int64 list behind a u32 count, 4 a string;
// readAttribute switches on the same tags.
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
  // For the metadata, `size` is the metadata length alone, so no read can run on into the padding
  // or the blob area.
  Reader(const std::uint8_t* data, std::size_t size) : p_(data), left_(size) {}

  void section(const char* name) { section_ = name; }
  std::size_t left() const { return left_; }
  // Adds the current section, so an error reads like "the file is truncated (in the constants)".
  [[noreturn]] void fail(const std::string& why) const {
    platform::fail(why + " (in the " + section_ + ")");
  }

  template <typename T>
  T get() {
    // Checks what remains before copying; memcpy also reads fields that sit at any alignment in
    // the file.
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
    // The product is taken in 64 bits, so it cannot wrap. For example, 1000 sparse entries at 16
    // bytes need 16000 bytes; with 8000 left it fails before anything is reserved.
    if (static_cast<std::uint64_t>(n) * minBytes > left_) {
      fail(std::string("the file declares ") + std::to_string(n) + " " + what +
           " but is too short to hold them");
    }
    return n;
  }
  std::string string(const char* what) {
    const auto n = get<std::uint32_t>();
    // The cap is checked before the remaining bytes, so an oversized length gets its own message.
    if (n > kMaxStringBytes) fail(std::string("a ") + what + " is longer than 1024 bytes");
    if (n > left_) fail("the file is truncated");
    std::string text(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    left_ -= n;
    return text;
  }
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

// Names may not be empty, which is why the minimum record sizes below count one byte of name.
std::string namedName(Reader& r, const char* what) {
  auto name = r.string(what);
  if (name.empty()) r.fail(std::string("a ") + what + " is empty");
  return name;
}

void readConstant(Reader& r, ModelFile::Constant& c, std::uint64_t blobAreaLength) {
  c.type = r.type();
  const auto kind = r.get<std::uint8_t>();
  // The shape was already vetted by r.type; the element count bounds the blob length and the
  // sparse entries.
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
      // The length must match exactly: a [2, 3] tensor of 4-byte elements must give 24 bytes, no
      // more and no less.
      if (c.blobLength != static_cast<std::uint64_t>(count) * byteSize(c.type.dataType)) {
        r.fail("a blob of " + std::to_string(c.blobLength) + " bytes does not hold " +
               typeText(c.type));
      }
      // The offset is bounded first so the subtraction cannot wrap; with an area of 128 bytes,
      // offset 64 and length 128 fail since 128 > 64.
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
      // isfinite rejects NaN and infinities; low equal to high is allowed.
      if (!std::isfinite(c.low) || !std::isfinite(c.high) || c.low > c.high) {
        r.fail("a uniform constant's range is not finite and ordered");
      }
      // An Int32 uniform's elements are floored draws from the range, so both floored ends must be
      // Int32s.
      if (c.type.dataType == MLMultiArrayDataType::int32) {
        checkValue(std::floor(c.low));
        checkValue(std::floor(c.high));
      }
      break;
    case 4: {
      c.kind = ModelFile::ConstantKind::sparse;
      c.value = r.get<double>();
      checkValue(c.value);
      // Entries are limited to the element count; with indices strictly increasing and below it,
      // each element gets at most one entry.
      const auto n = r.count(static_cast<std::size_t>(count), 16, "sparse entries");
      c.entries.reserve(n);
      for (std::uint32_t i = 0; i < n; ++i) {
        const auto index = r.get<std::uint64_t>();
        const auto value = r.get<double>();
        if (index >= static_cast<std::uint64_t>(count)) r.fail("a sparse index is out of range");
        // Strict order rejects repeated indices as well as descending ones.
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
      // Each list element takes 8 bytes, so a count the remaining bytes cannot hold fails here.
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
  // emplace leaves an existing key alone and reports false, so a repeated key is an error, not an
  // overwrite.
  if (!attributes.emplace(key, std::move(value)).second)
    r.fail("attribute " + key + " is repeated");
}

// Rounds up to a multiple of 64: 148 becomes 192, and 192 stays 192.
std::uint64_t alignUp(std::uint64_t n) {
  return (n + ModelFile::kBlobAlignment - 1) / ModelFile::kBlobAlignment *
         ModelFile::kBlobAlignment;
}

}  // namespace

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
  // The metadata goes into a Writer of its own, so its length is known before the header is
  // written.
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
  // With a 48-byte header and 100 bytes of metadata, the blob area starts at 192, not 148.
  const std::uint64_t blobOffset = alignUp(kHeaderBytes + metadataLength);
  const std::uint64_t fileLength = blobOffset + blobArea.size();
  Writer f;
  f.raw(kMagic, sizeof kMagic);
  f.put(kVersion);
  f.put(static_cast<std::uint64_t>(kHeaderBytes));
  f.put(metadataLength);
  f.put(blobOffset);
  f.put(static_cast<std::uint64_t>(blobArea.size()));
  f.put(fileLength);
  f.raw(m.bytes.data(), m.bytes.size());
  // Fills the gap between the end of the metadata and the blob area with zero bytes.
  f.bytes.resize(blobOffset, 0);
  f.raw(blobArea.data(), blobArea.size());
  return std::move(f.bytes);
}

ModelFile ModelFile::decode(const std::uint8_t* bytes, std::size_t size) {
  if (size < kHeaderBytes)
    fail("the file is too short to be a model (" + std::to_string(size) + " bytes)");
  if (std::memcmp(bytes, kMagic, sizeof kMagic) != 0) fail("the file is not a model (bad magic)");
  // Past the 4 magic bytes, the remaining 44 hold the u32 version and five u64 fields; the size
  // check above makes these reads safe.
  Reader header(bytes + 4, kHeaderBytes - 4);
  const auto version = header.get<std::uint32_t>();
  if (version != kVersion)
    fail("the model format version " + std::to_string(version) + " is not supported");
  const auto metadataOffset = header.get<std::uint64_t>();
  const auto metadataLength = header.get<std::uint64_t>();
  const auto blobOffset = header.get<std::uint64_t>();
  const auto blobLength = header.get<std::uint64_t>();
  const auto fileLength = header.get<std::uint64_t>();
  // The length in the header must equal the real size exactly.
  if (fileLength != size) {
    fail("the header gives a length of " + std::to_string(fileLength) + " bytes but the file has " +
         std::to_string(size));
  }
  if (metadataOffset != kHeaderBytes) fail("the metadata offset is not 48");
  // size is at least kHeaderBytes here, so the subtraction cannot wrap.
  if (metadataLength > size - kHeaderBytes) fail("the metadata reaches beyond the end of the file");
  if (blobOffset % kBlobAlignment != 0) fail("the blob area offset is not a multiple of 64");
  // metadataLength is bounded by the size, so this sum cannot overflow.
  if (blobOffset < kHeaderBytes + metadataLength) fail("the blob area overlaps the metadata");
  // blobOffset is bounded first so size - blobOffset cannot wrap; the blob area must end exactly
  // at the end of the file.
  if (blobOffset > size || blobLength != size - blobOffset)
    fail("the blob area does not end at the end of the file");

  ModelFile file;
  file.blobAreaOffset = blobOffset;
  file.blobAreaLength = blobLength;
  Reader r(bytes + kHeaderBytes, metadataLength);

  r.section("inputs");
  // 7 bytes at least: a 4-byte name length, one name byte, a type code and a rank.
  auto n = r.count(kMaxModelInputs, 7, "inputs");
  file.inputs.resize(n);
  for (auto& input : file.inputs) {
    input.name = namedName(r, "input name");
    input.type = r.type();
  }
  r.section("constants");
  // 3 bytes at least: a type code, a rank and a kind.
  n = r.count(kMaxModelConstants, 3, "constants");
  file.constants.resize(n);
  for (auto& c : file.constants) readConstant(r, c, blobLength);
  r.section("ops");
  // 17 bytes at least: a name length and one byte of name, then the input count, the output count
  // and the attribute count at 4 bytes each.
  n = r.count(kMaxModelOps, 17, "ops");
  file.ops.resize(n);
  for (auto& op : file.ops) {
    op.name = namedName(r, "op name");
    const auto inputCount = r.count(kMaxOpValues, 4, "op inputs");
    op.inputs.resize(inputCount);
    for (auto& id : op.inputs) id = r.get<std::uint32_t>();
    op.outputCount = r.get<std::uint32_t>();
    if (op.outputCount > kMaxOpValues)
      r.fail("an op declares " + std::to_string(op.outputCount) + " outputs");
    // 10 bytes at least: a 4-byte key length, one key byte, a kind byte and a 4-byte value (an
    // empty list's count or an empty string's length).
    const auto attributeCount = r.count(kMaxOpAttributes, 10, "attributes");
    for (std::uint32_t i = 0; i < attributeCount; ++i) readAttribute(r, op.attributes);
  }
  r.section("outputs");
  // 11 bytes at least: a name length, one name byte, a 4-byte value id, a type code and a rank.
  n = r.count(kMaxModelOutputs, 11, "outputs");
  file.outputs.resize(n);
  for (auto& output : file.outputs) {
    output.name = namedName(r, "output name");
    output.value = r.get<std::uint32_t>();
    output.type = r.type();
  }
  // The metadata must be read to its last byte; anything left over is an error.
  if (r.left() != 0)
    r.fail("the metadata has " + std::to_string(r.left()) + " bytes after the outputs");
  return file;
}

}  // namespace platform
