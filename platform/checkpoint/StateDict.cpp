/*
 * Reads a torch.save zip member of a NeMo archive into a list of tensors and a table of storages,
 * then serves tensor elements as float32 by reading the archive file only when asked. read() finds
 * the zip's single <folder>/data.pkl, checks the optional byteorder entry, and hands the pickle
 * bytes to StateDictPickle. It then binds each tensor's storage key to the zip entry
 * <folder>/data/<key>, making a Storage the first time a key appears and checking that later
 * tensors agree with it. readFloat32 and contiguousFloat32 look the storage up again through
 * storageOf and validate the view with checkView before reading a row-major run directly or
 * gathering a strided view. The archive's file is shared through file_, copied from the archive.
 */
#include "platform/checkpoint/StateDict.hpp"

#include "platform/checkpoint/ArchiveFile.hpp"
#include "platform/checkpoint/CheckpointError.hpp"
#include "platform/checkpoint/StateDictPickle.hpp"
#include "platform/checkpoint/ZipDirectory.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace platform::checkpoint {
namespace {

using Kind = CheckpointError::Kind;

// Storages are read as the file holds them; torch writes them little-endian.
static_assert(std::endian::native == std::endian::little);

// Elements converted per read of a storage that is not float32.
constexpr std::size_t kChunkElements = 1u << 16;
// A view that is not row-major is gathered from one read of the storage it spans when that
// is at most this large, and element by element through a small window otherwise.
constexpr std::uint64_t kGatherSpanBytes = 64u << 20;

// Widens an IEEE half. The sign moves from bit 15 to bit 31, the 5-bit exponent is rebased from
// bias 15 to bias 127 by adding 112, and the 10-bit mantissa moves up 13 bits. For example, 0x3C00
// has exponent 15 and mantissa 0, which gives (15+112)<<23, and that is 1.0f.
float halfToFloat(std::uint16_t h) {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  const std::uint32_t exponent = (h >> 10) & 0x1Fu;
  const std::uint32_t mantissa = h & 0x3FFu;
  // Exponent 0 is zero or a subnormal, whose value is mantissa × 2^-24 (0x0001 gives 2^-24). Using
  // ldexp avoids normalising the mantissa by hand, and a zero mantissa with the sign set gives
  // -0.0f.
  if (exponent == 0) {
    const float magnitude = std::ldexp(static_cast<float>(mantissa), -24);
    return sign ? -magnitude : magnitude;
  }
  // Exponent 31 is infinity (mantissa 0) or NaN. It maps to float's all-ones exponent and keeps
  // the mantissa bits at the top of the float's mantissa.
  const std::uint32_t bits = exponent == 0x1F ? sign | 0x7F800000u | mantissa << 13
                                              : sign | (exponent + 112) << 23 | mantissa << 13;
  return std::bit_cast<float>(bits);
}

// Reads a T from bytes that may be unaligned, using memcpy in native order, which the
// static_assert above fixes as little-endian.
template <typename T>
T load(const unsigned char* from) {
  T value;
  std::memcpy(&value, from, sizeof value);
  return value;
}

// Converts `count` packed elements, switching on the type for each element. The byte stride in
// each case (4, 2, 2, 8, 8, 4) is that type's element size.
void convert(ElementType type, const unsigned char* from, float* to, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    switch (type) {
      case ElementType::float32:
        to[i] = load<float>(from + 4 * i);
        break;
      case ElementType::float16:
        to[i] = halfToFloat(load<std::uint16_t>(from + 2 * i));
        break;
      // bfloat16 is the top half of a float32, so shifting its 16 bits up by 16 gives the exact
      // float.
      case ElementType::bfloat16:
        to[i] = std::bit_cast<float>(static_cast<std::uint32_t>(load<std::uint16_t>(from + 2 * i))
                                     << 16);
        break;
      // float64 and int64 are rounded to the nearest float, so int64 values above 2^24 may lose
      // their low bits.
      case ElementType::float64:
        to[i] = static_cast<float>(load<double>(from + 8 * i));
        break;
      case ElementType::int64:
        to[i] = static_cast<float>(load<std::int64_t>(from + 8 * i));
        break;
      case ElementType::int32:
        to[i] = static_cast<float>(load<std::int32_t>(from + 4 * i));
        break;
    }
  }
}

// Builds the count, the type's name and the word "elements" for error messages.
std::string elements(std::int64_t count, ElementType type) {
  return std::to_string(count) + " " + std::string(elementTypeName(type)) + " elements";
}

}  // namespace

StateDict StateDict::read(const NemoArchive& archive, std::string_view member) {
  StateDict state;
  state.file_ = archive.file_;
  const ArchiveFile& file = *archive.file_;
  // The member's extent in the archive file is parsed as a zip. Entry data extents are offsets
  // into that same file, so later reads go straight to the archive with no copy.
  const ZipDirectory zip = ZipDirectory::read(file, archive.extent(member), std::string(member));
  const std::string where = "The checkpoint " + quote(member);

  std::optional<std::string> folder;
  for (const auto& entry : zip.entries()) {
    const auto slash = entry.name.find('/');
    // Only an entry one folder deep and named exactly data.pkl counts. "archive/data.pkl" gives
    // the folder "archive", while "data.pkl", "/data.pkl" and "a/b/data.pkl" are skipped. A second
    // match is refused rather than guessed between.
    if (slash == 0 || slash == std::string::npos || entry.name.substr(slash) != "/data.pkl") {
      continue;
    }
    const std::string name = entry.name.substr(0, slash);
    if (folder) {
      throw CheckpointError(Kind::malformed, where + " holds data.pkl in two folders, " +
                                                 quote(*folder) + " and " + quote(name));
    }
    folder = name;
  }
  if (!folder) throw CheckpointError(Kind::missing, where + " has no data.pkl in a folder");

  if (const auto* entry = zip.find(*folder + "/byteorder")) {
    const NemoArchive::Extent at = zip.data(*entry);
    // At most 16 bytes are read, which is enough to compare with "little". A large entry costs
    // nothing, and any other text, an empty one included, is refused.
    const std::string order = file.read(at.offset, std::min<std::uint64_t>(at.size, 16));
    if (order != "little") {
      throw CheckpointError(Kind::unsupported, where + " stores its tensors in byte order " +
                                                   quote(order) + "; only little is read");
    }
  }

  // find gets the exact name the loop matched, so its result is dereferenced without a check.
  const NemoArchive::Extent pickleAt = zip.data(*zip.find(*folder + "/data.pkl"));
  // data.pkl is read into memory whole, so its size is capped before the read.
  if (pickleAt.size > StateDictPickle::kMaxPickleBytes) {
    throw CheckpointError(Kind::tooLarge, where + " has a data.pkl of " +
                                              std::to_string(pickleAt.size) + " bytes, more than " +
                                              std::to_string(StateDictPickle::kMaxPickleBytes));
  }
  const auto pickled =
      StateDictPickle::read(file.read(pickleAt.offset, static_cast<std::size_t>(pickleAt.size)));

  // A storage is bound on first sight: its entry must exist and hold exactly elements ×
  // element-size bytes. Any later tensor naming the same key must state the same type and element
  // count, so every view of one storage reads it the same way.
  for (const auto& tensor : pickled) {
    const TensorInfo& info = tensor.info;
    auto found = state.storages_.find(info.storageKey);
    if (found == state.storages_.end()) {
      const std::string entryName = *folder + "/data/" + info.storageKey;
      const auto* entry = zip.find(entryName);
      if (!entry) {
        throw CheckpointError(Kind::missing, where + " has no entry " + quote(entryName) +
                                                 " for the storage of the tensor " +
                                                 quote(info.key));
      }
      // The first tensor's key is kept only so that a later mismatch can name both tensors.
      Storage storage{info.type, tensor.storageElements, zip.data(*entry), info.key};
      // The pickle's reader has checked that this product does not overflow.
      const std::uint64_t expected =
          static_cast<std::uint64_t>(tensor.storageElements) * elementSize(info.type);
      if (storage.bytes.size != expected) {
        throw CheckpointError(
            Kind::malformed, where + " holds " + std::to_string(storage.bytes.size) + " bytes in " +
                                 quote(entryName) + ", where its " +
                                 elements(tensor.storageElements, info.type) + " take " +
                                 std::to_string(expected));
      }
      found = state.storages_.emplace(info.storageKey, std::move(storage)).first;
    } else if (found->second.type != info.type ||
               found->second.elements != tensor.storageElements) {
      throw CheckpointError(Kind::malformed,
                            where + ": the tensors " + quote(found->second.firstTensor) + " and " +
                                quote(info.key) + " share the storage " + quote(info.storageKey) +
                                ", one as " + elements(found->second.elements, found->second.type) +
                                ", the other as " + elements(tensor.storageElements, info.type));
    }
    // Keys are unique because the pickle reader refuses a state dict that holds a key twice, so
    // emplace always inserts.
    state.index_.emplace(info.key, state.tensors_.size());
    state.tensors_.push_back(info);
  }
  return state;
}

const TensorInfo* StateDict::find(std::string_view key) const {
  const auto found = index_.find(key);
  // The pointer points into tensors_, which never changes after read().
  return found == index_.end() ? nullptr : &tensors_[found->second];
}

const StateDict::Storage& StateDict::storageOf(const TensorInfo& tensor) const {
  const auto found = storages_.find(tensor.storageKey);
  // The element type must also match. A TensorInfo from another state dict, or one altered after
  // read, is then refused instead of being read with the wrong element size.
  if (found == storages_.end() || found->second.type != tensor.type) {
    throw CheckpointError(Kind::missing, "The tensor " + quote(tensor.key) + " names a " +
                                             std::string(elementTypeName(tensor.type)) +
                                             " storage " + quote(tensor.storageKey) +
                                             " that the state dict does not hold");
  }
  return found->second;
}

// Reads out.size() elements starting at element `first` of the storage. float32 needs no
// conversion and is read straight into out. Other types pass through a byte buffer of at most
// kChunkElements elements and are converted chunk by chunk, so scratch memory stays bounded for
// any request.
void StateDict::readElements(const Storage& storage, std::int64_t first,
                             std::span<float> out) const {
  const std::size_t size = elementSize(storage.type);
  const std::uint64_t at = storage.bytes.offset + static_cast<std::uint64_t>(first) * size;
  if (storage.type == ElementType::float32) {
    file_->read(at, out.data(), out.size() * size);
    return;
  }
  std::vector<unsigned char> bytes(std::min(out.size(), kChunkElements) * size);
  for (std::size_t done = 0; done < out.size();) {
    const std::size_t n = std::min(out.size() - done, kChunkElements);
    file_->read(at + done * size, bytes.data(), n * size);
    convert(storage.type, bytes.data(), out.data() + done, n);
    done += n;
  }
}

void StateDict::readFloat32(const TensorInfo& tensor, std::span<float> out,
                            std::int64_t first) const {
  const Storage& storage = storageOf(tensor);
  const std::int64_t count = checkView(tensor, storage.elements);
  // `first` may equal count only when out is empty. The subtraction comes before the unsigned
  // comparison, so nothing overflows. For example, with count 10 and first 8, out may hold 2
  // elements but not 3.
  if (first < 0 || first > count || static_cast<std::uint64_t>(count - first) < out.size()) {
    throw CheckpointError(Kind::missing, "Elements " + std::to_string(first) + " to " +
                                             std::to_string(first + std::ssize(out)) +
                                             " of the tensor " + quote(tensor.key) +
                                             " were asked for; it has " + std::to_string(count));
  }
  if (out.empty()) return;
  if (tensor.rowMajor()) {
    // A row-major view is one contiguous run starting at storageOffset, so element `first` lies
    // `first` elements further on.
    readElements(storage, tensor.storageOffset + first, out);
    return;
  }

  // Gathered in row-major order: an odometer over the axes, from the multi-index of `first`.
  const std::size_t rank = tensor.shape.size();
  std::vector<std::int64_t> index(rank);
  std::int64_t position = tensor.storageOffset;
  std::int64_t last = tensor.storageOffset;
  // Splits `first` into a multi-index, last axis fastest, and finds its storage position and the
  // view's last position. For shape [2,3], stride [1,2] and first 4: axis 1 gives index 1 (+2),
  // axis 0 gives index 1 (+1), so position is offset+3. The last position is offset + 2×2 + 1×1 =
  // offset+5.
  for (std::size_t axis = rank, rest = static_cast<std::size_t>(first); axis-- > 0;) {
    const auto size = static_cast<std::size_t>(tensor.shape[axis]);
    index[axis] = static_cast<std::int64_t>(rest % size);
    rest /= size;
    position += index[axis] * tensor.stride[axis];
    last += (tensor.shape[axis] - 1) * tensor.stride[axis];
  }
  // The view's reach in storage elements, from its first element to its last, inclusive: 6 in the
  // example above.
  const std::int64_t span = last - tensor.storageOffset + 1;
  // When the whole reach fits in kGatherSpanBytes, the window covers it and is read once.
  // Otherwise the window holds up to kChunkElements elements starting at the current position and
  // is read again whenever the position leaves it.
  const bool wholeSpan =
      static_cast<std::uint64_t>(span) * elementSize(storage.type) <= kGatherSpanBytes;
  std::vector<float> window(
      static_cast<std::size_t>(wholeSpan ? span : std::min<std::int64_t>(span, kChunkElements)));
  // An empty window [0, 0) forces a read for the first element.
  std::int64_t windowStart = 0, windowEnd = 0;
  for (float& value : out) {
    if (position < windowStart || position >= windowEnd) {
      windowStart = wholeSpan ? tensor.storageOffset : position;
      // Clamping to the storage's element count keeps a window that starts near the end from
      // reading past the storage entry.
      windowEnd = std::min<std::int64_t>(windowStart + std::ssize(window), storage.elements);
      readElements(
          storage, windowStart,
          std::span<float>(window).first(static_cast<std::size_t>(windowEnd - windowStart)));
    }
    value = window[static_cast<std::size_t>(position - windowStart)];
    // Advances the odometer with the last axis fastest. An axis that runs out resets to 0 and
    // takes back its whole run of strides before the next axis steps. In the example, (1,1) at
    // offset+3 is followed by (1,2) at offset+5.
    for (std::size_t axis = rank; axis-- > 0;) {
      if (++index[axis] < tensor.shape[axis]) {
        position += tensor.stride[axis];
        break;
      }
      position -= (tensor.shape[axis] - 1) * tensor.stride[axis];
      index[axis] = 0;
    }
  }
}

std::optional<NemoArchive::Extent> StateDict::contiguousFloat32(const TensorInfo& tensor) const {
  const Storage& storage = storageOf(tensor);
  const std::int64_t count = checkView(tensor, storage.elements);
  // checkView runs before this test, so a view that does not fit throws here just as in
  // readFloat32, even for a tensor that is not float32.
  if (tensor.type != ElementType::float32 || !tensor.rowMajor()) return std::nullopt;
  // Each float32 element is 4 bytes, so the extent starts 4 × storageOffset bytes into the storage
  // entry and spans 4 × count bytes.
  return NemoArchive::Extent{
      storage.bytes.offset + static_cast<std::uint64_t>(tensor.storageOffset) * 4,
      static_cast<std::uint64_t>(count) * 4};
}

int StateDict::descriptor() const {
  return file_->descriptor();
}

}  // namespace platform::checkpoint
