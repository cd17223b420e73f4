/*
 * Turns a NemoCheckpoint into a `.nemo` tar on disk in one streaming pass. resolve maps each
 * tensor to a storage entry. statePickle drives Pickler to produce data.pkl. write builds the
 * zip's entries and layOut computes every offset and the zip's total size up front, so the tar
 * header for model_weights.ckpt can carry that size before any storage byte is produced. It also
 * checks member names before the file exists. Output then streams everything through optional gzip
 * and counts the uncompressed bytes; TarWriter pads by that count, and writeZip streams producers
 * while computing CRC-32s.
 */
#include "tools/forge/NemoWriter.hpp"

#include "platform/base/Error.hpp"

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <system_error>

namespace forge {
namespace {

// Producers fill storages in host byte order and the file must hold them little-endian, so a
// big-endian build is refused at compile time.
static_assert(std::endian::native == std::endian::little, "storages are written as in memory");

platform::Error forgeError(const std::string& message) {
  return platform::Error("Forge", 10, message);
}

// ---- Storages: which tensor owns which entry ----

struct Storage {
  std::string key;
  ElementType type = ElementType::float32;
  std::int64_t elements = 0;
  const StorageProducer* data = nullptr;

  // Computed in 64 bits; for example, 1,000 float16 elements give 2,000 bytes.
  std::uint64_t bytes() const {
    return static_cast<std::uint64_t>(elements) * static_cast<std::uint64_t>(elementBytes(type));
  }
};

// ofTensor and pidElements hold one entry per tensor, in the order of the tensors given; list
// holds one per distinct storage.
struct Storages {
  std::vector<Storage> list;              // in order of first use
  std::vector<std::size_t> ofTensor;      // index into list
  std::vector<std::int64_t> pidElements;  // the count each tensor's persistent id gives
};

// Built from the last dimension backwards, with zero sizes counted as 1 so strides stay nonzero:
// shape [2, 3, 4] gives [12, 4, 1]; a scalar's empty shape gives no strides.
std::vector<std::int64_t> rowMajor(const std::vector<std::int64_t>& shape) {
  std::vector<std::int64_t> strides(shape.size(), 1);
  for (std::size_t i = shape.size(); i-- > 1;)
    strides[i - 1] = strides[i] * std::max<std::int64_t>(shape[i], 1);
  return strides;
}

std::vector<std::int64_t> stridesOf(const NemoTensor& tensor) {
  return tensor.strides.empty() ? rowMajor(tensor.shape) : tensor.strides;
}

// The elements a view reaches: offset + Σ (size − 1)·stride + 1, or none when it is empty.
std::int64_t reach(const NemoTensor& tensor) {
  // Example: shape [2, 3], strides [3, 1], offset 4 gives 4 + 3 + 2 = 9, so 10 elements. A scalar
  // reaches offset + 1.
  const auto strides = stridesOf(tensor);
  std::int64_t last = tensor.storageOffset;
  for (std::size_t i = 0; i < tensor.shape.size(); ++i) {
    // Any zero-sized dimension makes the view empty, so it reaches nothing whatever its offset.
    if (tensor.shape[i] == 0) return 0;
    // Negative stride products are clamped to 0, and dimensions without a given stride add
    // nothing.
    if (i < strides.size()) last += std::max<std::int64_t>(0, (tensor.shape[i] - 1) * strides[i]);
  }
  return std::max<std::int64_t>(0, last + 1);
}

// A tensor with no storage name is keyed by the count of storages met so far, so tensors A (own),
// B ("x") and C (own) get "0", "x" and "2". A named tensor finding its key reuses that entry, even
// one numbered earlier; only a numbered key meeting an existing key throws.
Storages resolve(const std::vector<NemoTensor>& tensors) {
  Storages s;
  std::map<std::string, std::size_t> byKey;
  for (const auto& tensor : tensors) {
    const bool own = tensor.storage.empty();
    const std::string key = own ? std::to_string(s.list.size()) : tensor.storage;
    auto found = byKey.find(key);
    if (found != byKey.end() && own) {
      throw forgeError("The storage numbered " + key + " for \"" + tensor.key +
                       "\" clashes with a storage named so");
    }
    if (found == byKey.end()) {
      Storage storage;
      storage.key = key;
      storage.type = tensor.type;
      // Set once, by the first tensor on the storage; later tensors sharing it never change the
      // count.
      storage.elements = tensor.storageElements >= 0 ? tensor.storageElements : reach(tensor);
      // Points into the caller's tensor vector, so the Storages stay usable only while that vector
      // is alive and unchanged.
      storage.data = tensor.data ? &tensor.data : nullptr;
      found = byKey.emplace(key, s.list.size()).first;
      s.list.push_back(std::move(storage));
    }
    s.ofTensor.push_back(found->second);
    // A tensor's own count wins in its persistent id, so ids on one storage can differ from the
    // bytes written for it.
    s.pidElements.push_back(tensor.storageElements >= 0 ? tensor.storageElements
                                                        : s.list[found->second].elements);
  }
  return s;
}

// Class names in the torch module, as the pickle's GLOBALs give them; an unlisted type falls back
// to FloatStorage.
const char* storageType(ElementType type) {
  switch (type) {
    case ElementType::float32:
      return "FloatStorage";
    case ElementType::float16:
      return "HalfStorage";
    case ElementType::bfloat16:
      return "BFloat16Storage";
    case ElementType::int64:
      return "LongStorage";
  }
  return "FloatStorage";
}

// ---- The pickle, as CPython's protocol-2 pickler writes PyTorch's state dict ----

void putLittle(std::string& out, std::uint64_t value, int bytes) {
  // Emits the low byte first, independent of host order; bits above `bytes` bytes are dropped.
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Accumulates the pickle in out_. next_ counts memo slots in the order objects are memoized,
// matching the indices an unpickler assigns. memo_ maps identity strings to slots, so a repeated
// global or shared string is written as a GET of its slot.
class Pickler {
 public:
  // The PROTO opcode selecting protocol 2.
  Pickler() { out_ += "\x80\x02"; }

  // Objects that CPython's memo shares by identity carry a name here; others are fresh.
  void global(const std::string& module, const std::string& name) {
    // First use writes GLOBAL with module and name each ended by a newline, then memoizes it;
    // later uses emit a GET.
    if (recall("global " + module + "." + name)) return;
    out_ += 'c';
    out_ += module + "\n" + name + "\n";
    remember("global " + module + "." + name);
  }
  void string(const std::string& value) {
    // BINUNICODE with a 4-byte length; the bytes go in as given.
    out_ += 'X';
    putLittle(out_, value.size(), 4);
    out_ += value;
    memoize();
  }
  // Writes the value once under `identity`; string has already memoized it, so remember only
  // records slot next_ − 1.
  void sharedString(const std::string& identity, const std::string& value) {
    if (recall(identity)) return;
    string(value);
    remember(identity, false);
  }
  void integer(std::int64_t value) {
    // BININT1 for 0–255, BININT2 for 0–65,535, BININT for other signed 32-bit values (negatives
    // included), otherwise LONG1.
    if (value >= 0 && value <= 0xFF) {
      out_ += 'K';
      putLittle(out_, static_cast<std::uint64_t>(value), 1);
    } else if (value >= 0 && value <= 0xFFFF) {
      out_ += 'M';
      putLittle(out_, static_cast<std::uint64_t>(value), 2);
    } else if (value >= INT32_MIN && value <= INT32_MAX) {
      out_ += 'J';
      putLittle(out_, static_cast<std::uint64_t>(value), 4);
    } else {
      // LONG1: the shortest two's complement that keeps the sign.
      int bytes = 1;
      // Example: 2^31 needs 5 bytes, since in 4 it would read back negative. Every int64 fits by
      // 8, so the loop stops there.
      while (bytes < 8) {
        const std::int64_t low = -(std::int64_t{1} << (8 * bytes - 1));
        if (value >= low && value < -low) break;
        ++bytes;
      }
      out_ += '\x8a';
      out_ += static_cast<char>(bytes);
      putLittle(out_, static_cast<std::uint64_t>(value), bytes);
    }
  }
  void tuple(const std::vector<std::int64_t>& items) {
    if (items.empty()) {
      out_ += ')';  // the empty tuple is a singleton: never memoized
      return;
    }
    // One to three items use TUPLE1–TUPLE3 without a MARK: shape [2, 3] becomes K 2, K 3, TUPLE2,
    // then a memo slot.
    if (items.size() > 3) out_ += '(';
    for (auto item : items) integer(item);
    static const char kSmall[] = {'\x85', '\x86', '\x87'};
    out_ += items.size() > 3 ? 't' : kSmall[items.size() - 1];
    memoize();
  }
  void emptyOrderedDict() {
    global("collections", "OrderedDict");
    // EMPTY_TUPLE then REDUCE calls OrderedDict() with no arguments; the new dict takes the next
    // memo slot.
    out_ += ")R";
    memoize();
  }
  void emptyDict() {
    out_ += '}';
    memoize();
  }
  void op(char code) { out_ += code; }
  // Each call consumes a slot, so calls must match the objects CPython memoizes one for one.
  // BINPUT takes a 1-byte index below 256, LONG_BINPUT a 4-byte one above it.
  void memoize() {
    const std::uint32_t index = next_++;
    if (index < 256) {
      out_ += 'q';
      putLittle(out_, index, 1);
    } else {
      out_ += 'r';
      putLittle(out_, index, 4);
    }
  }
  std::string finish() {
    out_ += '.';
    // Moves the buffer out, so the Pickler is spent after STOP.
    return std::move(out_);
  }

 private:
  bool recall(const std::string& identity) {
    auto it = memo_.find(identity);
    if (it == memo_.end()) return false;
    // BINGET for slots below 256, LONG_BINGET beyond.
    if (it->second < 256) {
      out_ += 'h';
      putLittle(out_, it->second, 1);
    } else {
      out_ += 'j';
      putLittle(out_, it->second, 4);
    }
    return true;
  }
  // Records the object just written; `write` memoizes it first (strings already did).
  void remember(const std::string& identity, bool write = true) {
    if (write) memoize();
    memo_[identity] = next_ - 1;
  }

  std::string out_;
  std::uint32_t next_ = 0;
  std::map<std::string, std::uint32_t> memo_;
};

// CPython's _batch_setitems: MARK … SETITEMS per 1,000 pairs, a lone pair by SETITEM.
template <typename Pair>
void setItems(Pickler& p, std::size_t count, Pair&& pair) {
  // Example: 2,500 pairs give batches of 1,000, 1,000 and 500, each MARK … SETITEMS; 1,001 pairs
  // end with one lone SETITEM. Zero pairs emit nothing.
  constexpr std::size_t kBatch = 1000;
  for (std::size_t start = 0; start < count; start += kBatch) {
    const std::size_t n = std::min(kBatch, count - start);
    if (n > 1) p.op('(');
    for (std::size_t i = start; i < start + n; ++i) pair(i);
    p.op(n > 1 ? 'u' : 's');
  }
}

// ---- Output: a file, through gzip or not, counting the tar's bytes ----

class Output {
 public:
  // windowBits 15 + 16 asks zlib for a gzip wrapper rather than a raw zlib stream.
  Output(const std::filesystem::path& path, bool gzip) : path_(path), gzip_(gzip) {
    file_ = std::fopen(path.c_str(), "wb");
    if (!file_) throw fail("create");
    if (gzip_) {
      // Level 1: random weights do not compress anyway, and the form is the same.
      if (deflateInit2(&stream_, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        // The constructor throws here, so the destructor never runs; the file is closed and
        // removed by hand.
        std::fclose(file_);
        std::filesystem::remove(path);
        throw forgeError("Cannot start the gzip stream");
      }
      deflating_ = true;
    }
  }
  // Unless finish succeeded, the file is removed, so any exception thrown while writing leaves no
  // partial checkpoint.
  ~Output() {
    if (deflating_) deflateEnd(&stream_);
    if (file_) std::fclose(file_);
    if (!finished_) {
      std::error_code ignored;
      std::filesystem::remove(path_, ignored);
    }
  }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  void write(const void* bytes, std::size_t size) {
    // Counts bytes before compression, so written() is an offset within the tar, which padding and
    // the result offsets rely on.
    written_ += size;
    if (!gzip_) {
      if (size != 0 && std::fwrite(bytes, 1, size, file_) != size) throw fail("write");
      return;
    }
    stream_.next_in = static_cast<Bytef*>(const_cast<void*>(bytes));
    stream_.avail_in = static_cast<uInt>(size);
    deflateAll(Z_NO_FLUSH);
  }
  void write(const std::string& bytes) { write(bytes.data(), bytes.size()); }
  void zeros(std::size_t count) {
    static const char kZeros[512] = {};
    while (count > 0) {
      const std::size_t n = std::min(count, sizeof kZeros);
      write(kZeros, n);
      count -= n;
    }
  }
  std::uint64_t written() const { return written_; }

  // Z_FINISH flushes the remaining deflate output and the gzip trailer. fclose is checked because
  // buffered data reaches the disk only then, and finished_ is set only after it succeeds.
  void finish() {
    if (gzip_) {
      stream_.avail_in = 0;
      deflateAll(Z_FINISH);
    }
    const int closed = std::fclose(file_);
    file_ = nullptr;
    if (closed != 0) throw fail("write");
    finished_ = true;
  }

 private:
  // deflate is called again for as long as it fills the whole 64 KiB buffer, since a full buffer
  // means more output may be pending.
  void deflateAll(int flush) {
    unsigned char buffer[1 << 16];
    do {
      stream_.next_out = buffer;
      stream_.avail_out = sizeof buffer;
      const int status = deflate(&stream_, flush);
      if (status == Z_STREAM_ERROR) throw forgeError("The gzip stream failed");
      const std::size_t n = sizeof buffer - stream_.avail_out;
      if (n != 0 && std::fwrite(buffer, 1, n, file_) != n) throw fail("write");
    } while (stream_.avail_out == 0);
  }
  // Reads errno at the time of the call, so it must be built right after the failing C call.
  platform::Error fail(const char* what) const {
    return platform::fileError(std::string("Could not ") + what + " the checkpoint", path_,
                               std::error_code(errno, std::generic_category()));
  }

  std::filesystem::path path_;
  bool gzip_;
  std::FILE* file_ = nullptr;
  z_stream stream_{};
  bool deflating_ = false;
  bool finished_ = false;
  std::uint64_t written_ = 0;
};

// ---- The tar, as Python's tarfile writes it ----

constexpr std::size_t kBlock = 512;
// Twenty 512-byte blocks: the archive's total length is rounded up to this.
constexpr std::size_t kRecord = 10240;

void field(char* header, std::size_t at, std::size_t width, const std::string& text) {
  // Copies at most `width` bytes; the header starts zeroed, so shorter text is NUL-padded and
  // longer text is cut.
  std::memcpy(header + at, text.data(), std::min(width, text.size()));
}
// Octal with digits to fill the field but its last byte, then NUL.
void octal(char* header, std::size_t at, std::size_t width, std::uint64_t value) {
  // Example: mode 0644 in an 8-byte field gives "0000644", and its 8th byte stays zero.
  char digits[24];
  std::snprintf(digits, sizeof digits, "%0*llo", static_cast<int>(width - 1),
                static_cast<unsigned long long>(value));
  field(header, at, width, digits);
}

struct TarHeader {
  std::string name;
  char type = '0';
  std::uint64_t mode = 0;
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;
  std::string owner;  // user and group name
};

std::string tarHeader(const TarHeader& h) {
  char header[kBlock] = {};
  field(header, 0, 100, h.name);
  octal(header, 100, 8, h.mode);
  octal(header, 108, 8, 0);  // uid
  octal(header, 116, 8, 0);  // gid
  octal(header, 124, 12, h.size);
  octal(header, 136, 12, h.mtime);
  // The checksum is summed with its own field as eight spaces.
  std::memset(header + 148, ' ', 8);
  header[156] = h.type;
  std::memcpy(header + 257,
              "ustar\0"
              "00",
              8);
  field(header, 265, 32, h.owner);
  field(header, 297, 32, h.owner);
  unsigned sum = 0;
  for (unsigned char c : header) sum += c;
  char checksum[8];
  // Six octal digits and a NUL fill seven bytes; the eighth keeps its space.
  std::snprintf(checksum, sizeof checksum, "%06o", sum);  // then NUL, the space stays
  std::memcpy(header + 148, checksum, 7);
  return std::string(header, kBlock);
}

// One pax record: "<length> <key>=<value>\n", the length counting itself.
std::string paxRecord(const std::string& key, const std::string& value) {
  // The length counts its own digits, so it is found by iteration. For "mtime" and "12.5", body =
  // 5 + 4 + 3 = 12: a guess of 0 gives 13, 13 gives 14, 14 gives 14, so the record is "14
  // mtime=12.5\n".
  const std::size_t body = key.size() + value.size() + 3;
  std::size_t length = 0;
  for (std::size_t guess = 0;; guess = length) {
    length = body + std::to_string(guess).size();
    if (length == guess) break;
  }
  return std::to_string(length) + " " + key + "=" + value + "\n";
}

// Python's str() of a float: the shortest digits that read back, with a ".0" if whole.
std::string pythonFloat(double value) {
  char text[64];
  // Fixed notation without a precision gives the shortest digits that read back: 12.25 gives
  // "12.25", and 12 gives "12" before ".0" is added.
  const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
  std::string s(text, result.ptr);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

class TarWriter {
 public:
  // Keeps references to the Output and the options, so it must not outlive either.
  TarWriter(Output& out, const NemoWriteOptions& options) : out_(out), options_(options) {}

  // Writes the member's headers; its data follows through `out`, then `endMember`.
  void beginMember(const std::string& name, char type, std::uint64_t size) {
    TarHeader header;
    header.name = name;
    header.type = type;
    // Directories get 0700 and files 0644, both owned by "root" with uid and gid 0.
    header.mode = type == '5' ? 0700 : 0644;
    header.size = size;
    header.owner = "root";
    if (options_.pax) {
      const std::string records = paxRecord("mtime", pythonFloat(options_.modifiedTime));
      TarHeader pax;
      pax.name = "././@PaxHeader";
      pax.type = 'x';
      pax.size = records.size();
      out_.write(tarHeader(pax));
      out_.write(records);
      pad();
      // tarfile rounds the time it also gives exactly in the pax record, and truncates it
      // when there is none.
      header.mtime = static_cast<std::uint64_t>(std::nearbyint(options_.modifiedTime));
    } else {
      // The cast truncates toward zero.
      header.mtime = static_cast<std::uint64_t>(options_.modifiedTime);
    }
    out_.write(tarHeader(header));
  }
  void endMember() { pad(); }
  void member(const std::string& name, const std::string& bytes) {
    beginMember(name, '0', bytes.size());
    out_.write(bytes);
    endMember();
  }
  void finish() {
    // Two zero blocks end the archive, then zeros up to a whole record: at 12,288 bytes, (10,240 −
    // 2,048) % 10,240 = 8,192 more gives 20,480.
    out_.zeros(2 * kBlock);
    out_.zeros(static_cast<std::size_t>((kRecord - out_.written() % kRecord) % kRecord));
  }

 private:
  // Rounds up to the next 512-byte boundary from the uncompressed count: after 700 bytes, 324
  // zeros; when already aligned, none.
  void pad() { out_.zeros(static_cast<std::size_t>((kBlock - out_.written() % kBlock) % kBlock)); }

  Output& out_;
  const NemoWriteOptions& options_;
};

// ---- The zip, as PyTorch's stream writer (miniz) writes it ----

constexpr std::uint64_t kAlignment = 64;
// Fixed sizes of the local header, central header and data descriptor (signature, CRC-32 and two
// 4-byte sizes), and of the three end records.
constexpr std::uint64_t kLocalHeader = 30, kCentralHeader = 46, kDescriptor = 16;
constexpr std::uint64_t kZip64End = 56, kZip64Locator = 20, kEnd = 22;
constexpr std::uint16_t kFlags = 0x0808;  // data descriptor, UTF-8 names
// Producers are called with pieces of at most 1 MiB; each starts at a multiple of 1 MiB, which is
// a multiple of every element size.
constexpr std::size_t kPiece = 1 << 20;

struct ZipEntry {
  std::string name;
  std::uint64_t size = 0;
  const std::string* bytes = nullptr;  // in memory, or
  const Storage* storage = nullptr;    // produced
  std::uint64_t offset = 0;            // of the local header
  std::uint64_t padding = 0;           // of the local extra field, after "FB" and its length
  std::uint32_t crc = 0;
};

// The extra field puts the data on a 64-byte boundary; it is always there, even empty.
std::uint64_t paddingAt(std::uint64_t offset, std::size_t nameLength) {
  // Data follows the 30-byte header, the name and the extra field's 4-byte "FB" and length. At
  // offset 0 with a 25-byte name the data would start at 59, so the padding is 5 and the data
  // starts at 64.
  const std::uint64_t start = offset + kLocalHeader + nameLength + 4;
  return (kAlignment - start % kAlignment) % kAlignment;
}

struct ZipLayout {
  std::vector<ZipEntry> entries;
  std::uint64_t centralOffset = 0;
  std::uint64_t centralSize = 0;
  std::uint64_t size = 0;
};

// Must add up byte for byte to what writeZip emits, since z.size goes into the tar header before
// any data is streamed.
ZipLayout layOut(std::vector<ZipEntry> entries) {
  ZipLayout z;
  std::uint64_t at = 0;
  for (auto& e : entries) {
    e.offset = at;
    e.padding = paddingAt(at, e.name.size());
    at += kLocalHeader + e.name.size() + 4 + e.padding + e.size + kDescriptor;
    z.centralSize += kCentralHeader + e.name.size();
  }
  z.centralOffset = at;
  z.size = at + z.centralSize + kZip64End + kZip64Locator + kEnd;
  z.entries = std::move(entries);
  // Past 4 GiB the entries would need zip64 extra fields, which nothing here writes.
  if (z.size >= 0xFFFFFFFFull || z.entries.size() >= 0xFFFF)
    throw forgeError("Checkpoints of 4 GiB or 65,535 entries or more are not written");
  return z;
}

std::string le(std::uint64_t value, int bytes) {
  std::string s;
  putLittle(s, value, bytes);
  return s;
}

void writeZip(Output& out, ZipLayout& z) {
  std::vector<std::byte> buffer;
  for (auto& e : z.entries) {
    // Stored entries: CRC and sizes are zero here and are given afterwards in the data descriptor.
    // The extra field "FB" carries the padding as 'Z' bytes.
    std::string local = le(0x04034B50, 4) + le(0, 2) + le(kFlags, 2) + le(0, 2) + le(0, 4) +
                        le(0, 4) + le(0, 4) + le(0, 4) + le(e.name.size(), 2) +
                        le(4 + e.padding, 2) + e.name + "FB" + le(e.padding, 2) +
                        std::string(e.padding, 'Z');
    out.write(local);
    uLong crc = crc32(0, nullptr, 0);
    if (e.bytes) {
      out.write(*e.bytes);
      crc = crc32_z(crc, reinterpret_cast<const Bytef*>(e.bytes->data()), e.bytes->size());
    } else {
      // One buffer, reused for every produced entry, sized to the smaller of a piece and the
      // entry.
      buffer.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, e.size)));
      for (std::uint64_t done = 0; done < e.size;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, e.size - done));
        std::span<std::byte> piece(buffer.data(), n);
        if (e.storage->data) {
          (*e.storage->data)(done, piece);
        } else {
          // A storage without a producer is written as zeros.
          std::fill(piece.begin(), piece.end(), std::byte{0});
        }
        crc = crc32_z(crc, reinterpret_cast<const Bytef*>(piece.data()), n);
        out.write(piece.data(), n);
        done += n;
      }
    }
    // Recorded on the entry because the central directory, written after all the data, needs it.
    e.crc = static_cast<std::uint32_t>(crc);
    // Compressed and uncompressed sizes are equal, since the data is stored.
    out.write(le(0x08074B50, 4) + le(e.crc, 4) + le(e.size, 4) + le(e.size, 4));
  }
  std::string central;
  for (const auto& e : z.entries) {
    // Each central record has no extra field or comment, matching the 46 + name bytes layOut
    // counted, and points back at its local header's offset.
    central += le(0x02014B50, 4) + le(0, 2) + le(0, 2) + le(kFlags, 2) + le(0, 2) + le(0, 4) +
               le(e.crc, 4) + le(e.size, 4) + le(e.size, 4) + le(e.name.size(), 2) + le(0, 2) +
               le(0, 2) + le(0, 2) + le(0, 2) + le(0, 4) + le(e.offset, 4) + e.name;
  }
  const std::uint64_t count = z.entries.size();
  const std::uint64_t zip64End = z.centralOffset + z.centralSize;
  // The size field counts the record after its first 12 bytes: 56 − 12 = 44.
  central += le(0x06064B50, 4) + le(kZip64End - 12, 8) + le(0x031E, 2) + le(0x002D, 2) + le(0, 4) +
             le(0, 4) + le(count, 8) + le(count, 8) + le(z.centralSize, 8) + le(z.centralOffset, 8);
  // The locator points at the zip64 end record and gives one disk in all.
  central += le(0x07064B50, 4) + le(0, 4) + le(zip64End, 8) + le(1, 4);
  central += le(0x06054B50, 4) + le(0, 2) + le(0, 2) + le(count, 2) + le(count, 2) +
             le(z.centralSize, 4) + le(z.centralOffset, 4) + le(0, 2);
  out.write(central);
}

}  // namespace

std::int64_t elementBytes(ElementType type) {
  switch (type) {
    case ElementType::float32:
      return 4;
    case ElementType::float16:
    case ElementType::bfloat16:
      return 2;
    case ElementType::int64:
      return 8;
  }
  return 4;
}

// Builds an OrderedDict whose items map each tensor's key to _rebuild_tensor_v2(persistent id,
// offset, shape, strides, False, OrderedDict()), then BUILDs it with the `_metadata` state.
std::string NemoWriter::statePickle(const std::vector<NemoTensor>& tensors,
                                    const std::vector<NemoModuleVersion>& metadata) {
  const Storages storages = resolve(tensors);
  Pickler p;
  p.emptyOrderedDict();
  setItems(p, tensors.size(), [&](std::size_t i) {
    const NemoTensor& t = tensors[i];
    const Storage& storage = storages.list[storages.ofTensor[i]];
    p.string(t.key);
    p.global("torch._utils", "_rebuild_tensor_v2");
    p.op('(');
    // The persistent id ("storage", <type>, "<key>", "cpu", <count>): a fresh tuple each
    // time, its strings PyTorch's own objects.
    p.op('(');
    p.sharedString("storage literal", "storage");
    p.global("torch", storageType(t.type));
    p.sharedString("storage key " + storage.key, storage.key);
    p.sharedString("location cpu", "cpu");
    p.integer(storages.pidElements[i]);
    p.op('t');
    p.memoize();
    // BINPERSID pops the tuple just memoized and asks the loader for the storage it names.
    p.op('Q');
    p.integer(t.storageOffset);
    p.tuple(t.shape);
    p.tuple(stridesOf(t));
    // NEWFALSE, the protocol-2 opcode for False.
    p.op('\x89');          // requires_grad False
    p.emptyOrderedDict();  // backward hooks
    p.op('t');
    p.memoize();
    // REDUCE calls _rebuild_tensor_v2 with the arguments tuple; the tensor takes the next memo
    // slot.
    p.op('R');
    p.memoize();
  });
  // BUILD with the state {"_metadata": OrderedDict(module → {"version": n})}.
  p.emptyDict();
  p.string("_metadata");
  p.emptyOrderedDict();
  setItems(p, metadata.size(), [&](std::size_t i) {
    p.string(metadata[i].module);
    p.emptyDict();
    p.sharedString("version literal", "version");
    p.integer(metadata[i].version);
    // Sets "version" → n in the module's dict, which setItems then pairs with the module's name.
    p.op('s');
  });
  // Sets "_metadata" in the state dict; BUILD then applies that state to the OrderedDict of
  // tensors.
  p.op('s');
  p.op('b');
  return p.finish();
}

NemoWriteResult NemoWriter::write(const std::filesystem::path& path,
                                  const NemoCheckpoint& checkpoint,
                                  const NemoWriteOptions& options) {
  // Resolved again, independently of statePickle, for the entries' sizes and producers; a supplied
  // pickle does not change the storages written.
  const Storages storages = resolve(checkpoint.tensors);
  const std::string pickle =
      options.pickle ? *options.pickle : statePickle(checkpoint.tensors, checkpoint.metadata);
  static const std::string kVersion = "3\n";
  const std::string folder = options.weightsFolder + "/";
  std::vector<ZipEntry> entries;
  // Entries point into `pickle`, `options` and kVersion, which must outlive writeZip below.
  entries.push_back({folder + "data.pkl", pickle.size(), &pickle});
  for (const auto& [name, bytes] : options.extraEntries)
    entries.push_back({folder + name, bytes.size(), &bytes});
  std::vector<const Storage*> sorted;
  for (const auto& storage : storages.list) sorted.push_back(&storage);
  // Keys sort as strings, so numbered storages run "0", "1", "10", "2".
  std::sort(sorted.begin(), sorted.end(),
            [](const Storage* a, const Storage* b) { return a->key < b->key; });
  for (const Storage* storage : sorted)
    entries.push_back({folder + "data/" + storage->key, storage->bytes(), nullptr, storage});
  entries.push_back({folder + "version", kVersion.size(), &kVersion});
  // Computed before the file exists, so a checkpoint that is too large throws without writing
  // anything.
  ZipLayout zip = layOut(std::move(entries));

  // Python's tarfile adds the folder's files in sorted order after the folder itself.
  std::vector<std::pair<std::string, const std::string*>> files;
  for (const auto& [name, bytes] : checkpoint.artifacts) files.emplace_back(name, &bytes);
  files.emplace_back("model_config.yaml", &checkpoint.configYaml);
  const std::string weights = "model_weights.ckpt";
  // A null pointer marks the member whose bytes are the zip, streamed in its place below.
  files.emplace_back(weights, nullptr);
  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < files.size(); ++i) {
    // After sorting, duplicates are adjacent, so one pass finds them.
    if (i > 0 && files[i].first == files[i - 1].first)
      throw forgeError("Two members are named \"" + files[i].first + "\"");
    // Longer or non-ASCII names would need pax path records, which no NeMo file has.
    const std::string& name = files[i].first;
    // The 2 counts the "./" prefix in the 100-byte name field, so a 98-byte name fills it exactly.
    if (name.size() + 2 > 100 || std::any_of(name.begin(), name.end(), [](char c) {
          return static_cast<unsigned char>(c) >= 0x80;
        }))
      throw forgeError("The member name \"" + name + "\" does not fit in a tar header");
  }

  // Created only after every check has passed; if anything later throws, its destructor removes
  // the file.
  Output out(path, options.gzip);
  TarWriter tar(out, options);
  NemoWriteResult result;
  tar.beginMember("./", '5', 0);
  tar.endMember();
  for (const auto& [name, bytes] : files) {
    if (bytes) {
      tar.member("./" + name, *bytes);
      continue;
    }
    tar.beginMember("./" + name, '0', zip.size);
    // Taken after the member's headers, which are whole blocks, so the offset falls on a 512-byte
    // boundary.
    result.weightsOffset = out.written();
    result.weightsBytes = zip.size;
    writeZip(out, zip);
    tar.endMember();
  }
  tar.finish();
  // Read before finish: the tar's uncompressed length, including its final zero blocks.
  result.archiveBytes = out.written();
  out.finish();
  return result;
}

}  // namespace forge
