/*
 * Opens a .nemo archive as a tar file and indexes its regular members by name, each with its data
 * offset and size. A file that starts with the gzip magic bytes is first inflated into a temporary
 * file, and the tar is then read from that copy. open walks the headers one 512-byte block at a
 * time and checks each checksum. It folds pax 'x' records and GNU 'L' long names into the member
 * that follows, and stops at the first all-zero block. Member names are normalized, and refused
 * when they could escape a folder or repeat. Later lookups go through the index and read the
 * member's extent from the shared file.
 */
#include "platform/checkpoint/NemoArchive.hpp"

#include "platform/checkpoint/ArchiveFile.hpp"
#include "platform/checkpoint/CheckpointError.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <vector>

namespace platform::checkpoint {
namespace {

using Kind = CheckpointError::Kind;
// The tar block size: each header fills one block, and member data is padded to a whole number of
// blocks.
constexpr std::uint64_t kBlock = 512;

[[noreturn]] void malformed(const std::string& what) {
  throw CheckpointError(Kind::malformed, "The .nemo archive " + what);
}

// ---- gzip ----------------------------------------------------------------------------------

class Inflater {
 public:
  Inflater() {
    // 16 + MAX_WBITS: a gzip wrapper, whose CRC and length zlib checks at each member's end.
    if (inflateInit2(&stream_, 16 + MAX_WBITS) != Z_OK) {
      throw CheckpointError(Kind::malformed, "The gzip inflater could not be set up");
    }
  }
  ~Inflater() { inflateEnd(&stream_); }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  z_stream& stream() { return stream_; }

 private:
  // Value-initialized, so the allocator fields are null and zlib uses its own; no input is set
  // before the first read.
  z_stream stream_{};
};

// Inflates all of in into a new temporary file in scratch. It accepts several concatenated gzip
// members and trailing zero bytes, and throws as soon as the output would pass limit.
std::shared_ptr<ArchiveFile> inflateGzip(const ArchiveFile& in,
                                         const std::filesystem::path& scratch,
                                         const std::stop_token& stop, std::uint64_t limit) {
  auto out = ArchiveFile::createTemporary(scratch);
  Inflater inflater;
  z_stream& z = inflater.stream();
  // Bounded input and output per call keep each step to milliseconds, so a stop is seen soon.
  std::vector<unsigned char> input(256u << 10), output(1u << 20);
  std::uint64_t readAt = 0;
  // Between members: after one member ends, another may follow, or zero padding to the end.
  enum class State { member, between, padding } state = State::member;
  // Set when the last inflate filled the output buffer. zlib may then still hold output even
  // though all input is consumed, so inflate must run again before the end of the stream can be
  // decided.
  bool outputFull = false;
  for (;;) {
    if (stop.stop_requested()) {
      throw CheckpointError(Kind::stopped, "The inflation of the .nemo archive " +
                                               quote(in.path().string()) + " was stopped");
    }
    // Refills only once zlib has taken all of the previous input; readAt is the file offset just
    // past what has been read.
    if (z.avail_in == 0 && readAt < in.size()) {
      const auto n =
          static_cast<std::size_t>(std::min<std::uint64_t>(input.size(), in.size() - readAt));
      in.read(readAt, input.data(), n);
      readAt += n;
      z.next_in = input.data();
      z.avail_in = static_cast<uInt>(n);
    }
    // No input left and no pending output. Inside a member, that means the stream was cut short;
    // between members or in padding, it is a clean end.
    if (z.avail_in == 0 && !outputFull) {
      if (state == State::member) {
        malformed(quote(in.path().string()) + " is cut short: its gzip stream ends after " +
                  std::to_string(out->size()) + " inflated bytes");
      }
      break;
    }
    // A zero byte where a new member would start begins padding, and from then on every remaining
    // byte must be zero.
    if (state == State::padding || (state == State::between && *z.next_in == 0)) {
      state = State::padding;
      const auto* end = z.next_in + z.avail_in;
      const unsigned char* nonZero = std::find_if(static_cast<const unsigned char*>(z.next_in), end,
                                                  [](unsigned char b) { return b != 0; });
      if (nonZero != end) {
        // Because readAt is just past the buffered input, subtracting the bytes from the non-zero
        // one to the buffer's end gives its file offset. For example, readAt 1000 with 3 bytes
        // left from it gives 997.
        malformed(quote(in.path().string()) + " has bytes after its gzip stream, at byte " +
                  std::to_string(readAt - static_cast<std::uint64_t>(end - nonZero)));
      }
      // The whole buffer was zeros: drop it and read the next piece.
      z.avail_in = 0;
      continue;
    }
    if (state == State::between) {
      // A non-zero byte after a member's end starts another gzip member; inflateReset lets the
      // same stream decode it into the same output file.
      inflateReset(&z);
      state = State::member;
    }
    z.next_out = output.data();
    z.avail_out = static_cast<uInt>(output.size());
    const int result = inflate(&z, Z_NO_FLUSH);
    // Z_BUF_ERROR only means no progress was possible, as when a member needs input not yet read.
    // A stream that truly ends early is caught later as cut short.
    if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) {
      malformed(quote(in.path().string()) + " has a damaged gzip stream (" +
                (z.msg ? std::string(z.msg) : "zlib error " + std::to_string(result)) + ")");
    }
    const std::size_t produced = output.size() - z.avail_out;
    outputFull = z.avail_out == 0;
    // limit - min(limit, size) is the room left and never goes negative. For example, a limit of
    // 10 MiB with 9.5 MiB already written leaves 0.5 MiB, so a 1 MiB piece is refused before it is
    // appended.
    if (produced > limit - std::min(limit, out->size())) {
      throw CheckpointError(Kind::tooLarge, "The .nemo archive " + quote(in.path().string()) +
                                                " inflates to more than " + std::to_string(limit) +
                                                " bytes");
    }
    out->append(output.data(), produced);
    // Z_STREAM_END comes only after the member's output is all produced, so outputFull is cleared
    // and the next byte decides between another member and padding.
    if (result == Z_STREAM_END) {
      state = State::between;
      outputFull = false;
    }
  }
  return out;
}

// ---- tar -----------------------------------------------------------------------------------

std::string field(const char* header, std::size_t at, std::size_t length) {
  const char* begin = header + at;
  // Stops at the first NUL or after length bytes, since a field that fills its whole width has no
  // NUL.
  return std::string(begin, std::find(begin, begin + length, '\0'));
}

// A numeric header field: octal digits between optional spaces and NULs, or GNU's base-256
// form (high bit of the first byte set) for sizes past 8 GiB.
std::optional<std::uint64_t> number(const unsigned char* f, std::size_t length) {
  std::uint64_t value = 0;
  // Base-256 is accepted only when the first byte is exactly 0x80, so negative values are refused.
  if (f[0] & 0x80) {
    if (f[0] != 0x80) return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
      // A non-zero top byte would be lost by the next shift of eight.
      if (value >> 56) return std::nullopt;
      value = value << 8 | f[i];
    }
    return value;
  }
  std::size_t i = 0;
  while (i < length && f[i] == ' ') ++i;
  const std::size_t first = i;
  // For example, the field "00000001750" followed by a NUL reads as 1000.
  for (; i < length && f[i] >= '0' && f[i] <= '7'; ++i) {
    // Refused once any of the top four bits is set, before the shift by three could lose bits.
    if (value >> 60) return std::nullopt;
    value = value << 3 | static_cast<std::uint64_t>(f[i] - '0');
  }
  // A field of only spaces or NULs holds no digits and is refused rather than read as zero.
  if (i == first) return std::nullopt;
  for (; i < length; ++i) {
    if (f[i] != ' ' && f[i] != '\0') return std::nullopt;
  }
  return value;
}

std::string at(std::uint64_t offset) {
  return " at byte " + std::to_string(offset);
}

// The checksum counts the header's bytes with its own field as spaces; old writers summed
// signed bytes.
bool checksumMatches(const std::array<unsigned char, kBlock>& h, std::uint64_t stored) {
  std::uint64_t unsignedSum = 0;
  std::int64_t signedSum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    const bool inField = i >= 148 && i < 156;
    const unsigned char b = inField ? ' ' : h[i];
    unsignedSum += b;
    // The two sums differ only where a byte is 0x80 or above; each such byte counts 256 less in
    // the signed sum.
    signedSum += static_cast<signed char>(b);
  }
  return stored == unsignedSum || static_cast<std::int64_t>(stored) == signedSum;
}

// What a pax 'x' header overrides for the member that follows it; open clears it after that
// member.
struct PaxFields {
  std::optional<std::string> path;
  std::optional<std::uint64_t> size;
};

// Records "<length> <key>=<value>\n", the length counting the whole record.
void readPax(const std::string& where, std::string_view data, std::uint64_t offset,
             PaxFields& fields) {
  std::size_t pos = 0;
  while (pos < data.size()) {
    const auto bad = [&](const std::string& why) {
      malformed(where + " has a malformed pax record" + at(offset + pos) + ": " + why);
    };
    std::size_t length = 0;
    std::size_t i = pos;
    // Eight digits at most, so the length cannot overflow.
    for (; i < data.size() && data[i] >= '0' && data[i] <= '9' && i - pos < 8; ++i) {
      length = length * 10 + static_cast<std::size_t>(data[i] - '0');
    }
    if (i == pos || i >= data.size() || data[i] != ' ') bad("no length");
    // The record must fit within the data and, after its digits, hold at least the space and the
    // line break.
    if (length > data.size() - pos || length < i - pos + 2) bad("its length runs past the header");
    // For example, "19 path=a/b/c.ckpt\n" is 19 bytes long: the digits and the space take 3, so
    // record is the remaining 16, from "path=" through the line break.
    const std::string_view record = data.substr(i + 1, length - (i + 1 - pos));
    if (record.back() != '\n') bad("it does not end with a line break");
    const auto equals = record.find('=');
    if (equals == std::string_view::npos) bad("no key=value");
    const std::string_view key = record.substr(0, equals);
    // The last byte, the line break, is left out of the value.
    const std::string_view value = record.substr(equals + 1, record.size() - equals - 2);
    // Only path and size are kept. Other keys are skipped, and a later record with the same key
    // replaces an earlier one.
    if (key == "path") {
      fields.path = std::string(value);
    } else if (key == "size") {
      std::uint64_t size = 0;
      // At most nineteen digits keeps the value below 10^19, within 64 bits.
      if (value.empty() || value.size() > 19) bad("a size that is not a number");
      for (const char c : value) {
        if (c < '0' || c > '9') bad("a size that is not a number");
        size = size * 10 + static_cast<std::uint64_t>(c - '0');
      }
      fields.size = size;
    }
    pos += length;
  }
}

// The name as the archive gives it, made a member name: without leading "./", refused when
// it could reach outside the archive's folder if it were ever taken for a path.
std::string memberName(const std::string& where, const std::string& stored, bool directory,
                       std::uint64_t offset) {
  std::string_view name = stored;
  const auto refuse = [&](const std::string& why) {
    malformed(where + " has a member named " + quote(stored) + at(offset) + ", " + why);
  };
  if (name.find('\0') != std::string_view::npos) refuse("which holds a NUL");
  if (name.starts_with('/')) refuse("which is absolute");
  while (name.starts_with("./")) name.remove_prefix(2);
  if (name == ".") name = {};
  // Checked again after the prefixes are removed: for example, ".//etc" leaves "/etc".
  if (name.starts_with('/')) refuse("which is absolute");
  // Any "..", even inside a component such as "a..b", is refused.
  if (name.find("..") != std::string_view::npos) refuse("which holds \"..\"");
  // A directory loses its trailing slashes and may end up empty, as the archive's root does. A
  // file needs a non-empty name that does not end in a slash.
  if (directory) {
    while (name.ends_with('/')) name.remove_suffix(1);
  } else if (name.empty() || name.ends_with('/')) {
    refuse("which names no file");
  }
  return std::string(name);
}

}  // namespace

NemoArchive NemoArchive::open(const std::filesystem::path& path,
                              const std::filesystem::path& scratchFolder, std::stop_token stop,
                              std::uint64_t maxInflatedBytes) {
  NemoArchive archive;
  std::shared_ptr<const ArchiveFile> file = ArchiveFile::open(path);
  unsigned char magic[2] = {0, 0};
  // A file shorter than two bytes keeps a zero magic and is read as tar, which then reports it cut
  // short.
  if (file->size() >= 2) file->read(0, magic, 2);
  if (magic[0] == 0x1F && magic[1] == 0x8B) {
    // From here on, file refers to the inflated copy, and every offset below is an offset into it.
    file = inflateGzip(*file, scratchFolder, stop, maxInflatedBytes);
    archive.inflatedBytes_ = file->size();
  }
  archive.file_ = file;

  const std::uint64_t size = file->size();
  const std::string where = quote(path.string());
  PaxFields pax;
  std::optional<std::string> longName;
  bool pending = false;  // a pax header or long name waits for its member
  std::uint64_t pendingAt = 0;
  std::uint64_t offset = 0;
  for (std::size_t headers = 0;; ++headers) {
    if (headers == kMaxHeaders) {
      throw CheckpointError(Kind::tooLarge, "The .nemo archive " + where + " has more than " +
                                                std::to_string(kMaxHeaders) + " tar headers");
    }
    // Each header needs a whole block; running out of blocks before an all-zero block ends the
    // archive counts as cut short.
    if (size - offset < kBlock) {
      malformed(where + " is cut short: it ends" + at(size) + ", before its end-of-archive " +
                "marker (a header was due" + at(offset) + ")");
    }
    std::array<unsigned char, kBlock> h{};
    file->read(offset, h.data(), kBlock);
    // The first all-zero block ends the archive, and nothing after it is read.
    if (std::all_of(h.begin(), h.end(), [](unsigned char b) { return b == 0; })) {
      if (pending)
        malformed(where + " has a pax header or long name" + at(pendingAt) +
                  " that no member follows");
      break;
    }
    // The checksum is stored in octal at bytes 148 to 155, the type at byte 156, and the size at
    // bytes 124 to 135.
    const auto stored = number(h.data() + 148, 8);
    if (!stored || !checksumMatches(h, *stored)) {
      malformed(where + " has a tar header with a bad checksum" + at(offset));
    }
    const char type = static_cast<char>(h[156]);
    const auto headerSize = number(h.data() + 124, 12);
    if (!headerSize) malformed(where + " has a tar header with a bad size field" + at(offset));
    const bool extension = type == 'x' || type == 'g' || type == 'L' || type == 'K';
    // A pax size replaces the header's size only for the member itself; extension entries always
    // use their own header size.
    const std::uint64_t dataSize = !extension && pax.size ? *pax.size : *headerSize;
    const std::uint64_t dataAt = offset + kBlock;
    if (dataSize > size - dataAt) {
      malformed(where + " is cut short: the entry" + at(offset) + " holds " +
                std::to_string(dataSize) + " bytes, and the file ends " +
                std::to_string(size - dataAt) + " bytes after its header");
    }
    // Data is padded to whole blocks. For example, a 1000-byte member whose header is at 0 has its
    // data at 512, and the next header at 512 + 1024 = 1536.
    const std::uint64_t next = dataAt + (dataSize + kBlock - 1) / kBlock * kBlock;
    const auto headerData = [&]() {
      if (dataSize > kMaxHeaderData) {
        throw CheckpointError(Kind::tooLarge, "The .nemo archive " + where + " has a " +
                                                  std::to_string(dataSize) +
                                                  "-byte extended header" + at(offset));
      }
      return file->read(dataAt, static_cast<std::size_t>(dataSize));
    };
    if (type == 'x') {
      readPax(where, headerData(), dataAt, pax);
      // pendingAt keeps the first of a run of extension headers, which is where a dangling one is
      // reported.
      if (!pending) pendingAt = offset;
      pending = true;
    } else if (type == 'L') {
      const std::string data = headerData();
      // The long name ends at its first NUL.
      longName = data.substr(0, data.find('\0'));
      if (!pending) pendingAt = offset;
      pending = true;
    } else if (type == 'g' || type == 'K') {
      // A global header and a long link name say nothing a member's bytes depend on.
    } else {
      std::string name;
      // A pax path wins over a GNU long name, which wins over the header's own 100-byte name.
      if (pax.path) {
        name = *pax.path;
      } else if (longName) {
        name = *longName;
      } else {
        name = field(reinterpret_cast<const char*>(h.data()), 0, 100);
        // Only POSIX ustar has a prefix there; GNU keeps other fields in those bytes.
        const std::string prefix = field(reinterpret_cast<const char*>(h.data()), 345, 155);
        // The ustar magic at byte 257 marks a POSIX header, the only kind whose bytes 345 to 499
        // hold a name prefix.
        if (std::memcmp(h.data() + 257, "ustar\0", 6) == 0 && !prefix.empty()) {
          name = prefix + "/" + name;
        }
      }
      // Types '0', NUL and '7' are files and '5' is a directory. Links and other types are
      // skipped, though the extensions before them are still used up.
      const bool regular = type == '0' || type == '\0' || type == '7';
      const bool directory = type == '5';
      if (regular || directory) {
        // Directory names are checked like file names but are not listed.
        const std::string member = memberName(where, name, directory, offset);
        if (regular) {
          if (archive.members_.size() == kMaxMembers) {
            throw CheckpointError(Kind::tooLarge, "The .nemo archive " + where + " has more than " +
                                                      std::to_string(kMaxMembers) + " members");
          }
          // index_ maps each name to its position in members_; a failed emplace means the name was
          // already seen.
          if (!archive.index_.emplace(member, archive.members_.size()).second) {
            malformed(where + " holds the member " + quote(member) + " twice");
          }
          archive.members_.emplace_back(member, Extent{dataAt, dataSize});
        }
      }
      // Reset after every non-extension entry, so an override never reaches a later member.
      pax = {};
      longName.reset();
      pending = false;
    }
    offset = next;
  }
  return archive;
}

NemoArchive::NemoArchive(NemoArchive&&) noexcept = default;
NemoArchive& NemoArchive::operator=(NemoArchive&&) noexcept = default;
NemoArchive::~NemoArchive() = default;

// Names in the order their headers appear in the archive.
std::vector<std::string> NemoArchive::memberNames() const {
  std::vector<std::string> names;
  names.reserve(members_.size());
  for (const auto& [name, extent] : members_) names.push_back(name);
  return names;
}

bool NemoArchive::has(std::string_view name) const {
  return index_.find(name) != index_.end();
}

// Throws a missing error rather than returning an empty extent, so callers never read an absent
// member.
NemoArchive::Extent NemoArchive::extent(std::string_view name) const {
  const auto found = index_.find(name);
  if (found == index_.end()) {
    throw CheckpointError(Kind::missing, "The .nemo archive " + quote(file_->path().string()) +
                                             " has no member " + quote(name));
  }
  return members_[found->second].second;
}

std::string NemoArchive::read(std::string_view name, std::uint64_t limit) const {
  const Extent where = extent(name);
  // The size is checked against the caller's limit before any memory is allocated for the bytes.
  if (where.size > limit) {
    throw CheckpointError(
        Kind::tooLarge, "The member " + quote(name) + " of the .nemo archive " +
                            quote(file_->path().string()) + " holds " + std::to_string(where.size) +
                            " bytes, more than the " + std::to_string(limit) + " read");
  }
  return file_->read(where.offset, static_cast<std::size_t>(where.size));
}

const std::filesystem::path& NemoArchive::file() const {
  return file_->path();
}

int NemoArchive::descriptor() const {
  return file_->descriptor();
}

}  // namespace platform::checkpoint
