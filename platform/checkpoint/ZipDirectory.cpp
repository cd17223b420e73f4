/*
 * Finds a zip's central directory inside an extent of a larger archive file, indexes its entries,
 * and on request locates the raw bytes of one stored entry. read scans the zip's tail for the end
 * record and follows the zip64 locator when any end-record field is saturated. It then parses each
 * central entry, filling in 64-bit values from the entry's zip64 extra field. find looks names up
 * in the index built by read. data checks an entry's local header and returns the extent of its
 * bytes. Offsets in the records are relative to the zip's start and are checked against the zip's
 * size before the file is read there.
 */
#include "platform/checkpoint/ZipDirectory.hpp"

#include "platform/checkpoint/ArchiveFile.hpp"
#include "platform/checkpoint/CheckpointError.hpp"

#include <algorithm>
#include <optional>
#include <type_traits>

namespace platform::checkpoint {
namespace {

using Kind = CheckpointError::Kind;

constexpr std::uint32_t kLocalSignature = 0x04034B50;
constexpr std::uint32_t kCentralSignature = 0x02014B50;
constexpr std::uint32_t kEndSignature = 0x06054B50;
constexpr std::uint32_t kZip64EndSignature = 0x06064B50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064B50;
constexpr std::size_t kEndBytes = 22;
constexpr std::size_t kLocatorBytes = 20;
constexpr std::size_t kZip64EndBytes = 56;
constexpr std::size_t kCentralBytes = 46;
constexpr std::size_t kLocalBytes = 30;

// Little-endian fields of a run of bytes, every read checked against its end.
class Fields {
 public:
  explicit Fields(std::string_view bytes) : bytes_(bytes) {}
  bool has(std::size_t at, std::size_t length) const {
    // Written as a subtraction so that at + length cannot overflow.
    return at <= bytes_.size() && length <= bytes_.size() - at;
  }
  // Assembles the bytes from the last down, so the first byte is the least significant: 50 4B 03
  // 04 gives 0x04034B50. It checks no bounds; callers check with has or read records of a fixed
  // size.
  std::uint64_t get(std::size_t at, std::size_t length) const {
    std::uint64_t value = 0;
    for (std::size_t i = length; i-- > 0;) {
      value = value << 8 | static_cast<unsigned char>(bytes_[at + i]);
    }
    return value;
  }
  std::uint16_t u16(std::size_t at) const { return static_cast<std::uint16_t>(get(at, 2)); }
  std::uint32_t u32(std::size_t at) const { return static_cast<std::uint32_t>(get(at, 4)); }
  std::uint64_t u64(std::size_t at) const { return get(at, 8); }

 private:
  std::string_view bytes_;
};

}  // namespace

ZipDirectory ZipDirectory::read(const ArchiveFile& file, NemoArchive::Extent zip,
                                std::string what) {
  ZipDirectory directory(file, zip, std::move(what));
  const std::string name = quote(directory.what_);
  const auto malformed = [&](const std::string& why) {
    throw CheckpointError(Kind::malformed, "The checkpoint " + name + " " + why);
  };

  // The end record: within the last 22 + 65,535 bytes, its comment reaching the zip's end.
  const std::size_t tailBytes =
      static_cast<std::size_t>(std::min<std::uint64_t>(zip.size, kEndBytes + 0xFFFF));
  const std::string tail = file.read(zip.offset + zip.size - tailBytes, tailBytes);
  const Fields t(tail);
  std::optional<std::size_t> end;
  // Scans backwards from the last place a 22-byte record fits, so the candidate nearest the zip's
  // end wins, and it must be followed by exactly its comment's length of bytes. For a 100-byte zip
  // with no comment the match is at 78. A tail under 22 bytes is never scanned.
  for (std::size_t at = tailBytes >= kEndBytes ? tailBytes - kEndBytes + 1 : 0; at-- > 0;) {
    if (t.u32(at) == kEndSignature && at + kEndBytes + t.u16(at + 20) == tailBytes) {
      end = at;
      break;
    }
  }
  if (!end) malformed("is not a zip: it has no end record");
  // The end record's position relative to the zip's start, used below to bound the directory.
  const std::uint64_t endOffset = zip.size - tailBytes + *end;
  const std::uint16_t disk = t.u16(*end + 4), directoryDisk = t.u16(*end + 6);
  std::uint64_t count = t.u16(*end + 10);
  std::uint64_t directoryBytes = t.u32(*end + 12);
  std::uint64_t directoryOffset = t.u32(*end + 16);
  // A field at its all-ones maximum means the real value is kept in the zip64 end record.
  const bool saturated = count == 0xFFFF || directoryBytes == 0xFFFFFFFF ||
                         directoryOffset == 0xFFFFFFFF || disk == 0xFFFF || directoryDisk == 0xFFFF;
  if (saturated) {
    if (endOffset < kLocatorBytes) malformed("has no zip64 end record locator");
    // The zip64 locator sits immediately before the end record.
    const std::string locator = file.read(zip.offset + endOffset - kLocatorBytes, kLocatorBytes);
    const Fields l(locator);
    if (l.u32(0) != kZip64LocatorSignature) malformed("has no zip64 end record locator");
    const std::uint64_t recordOffset = l.u64(8);
    if (recordOffset > zip.size || zip.size - recordOffset < kZip64EndBytes) {
      malformed("has a zip64 end record locator pointing outside the zip");
    }
    const std::string record = file.read(zip.offset + recordOffset, kZip64EndBytes);
    const Fields r(record);
    if (r.u32(0) != kZip64EndSignature) malformed("has no zip64 end record where its locator says");
    // These are the disk numbers of the record and of the directory's start; any value but 0 means
    // a multi-disk archive.
    if (r.u32(16) != 0 || r.u32(20) != 0) malformed("spans several disks");
    count = r.u64(32);
    directoryBytes = r.u64(40);
    directoryOffset = r.u64(48);
  } else if (disk != 0 || directoryDisk != 0) {
    malformed("spans several disks");
  }
  // The directory must end no later than the end record; the test is written with a subtraction so
  // it cannot overflow.
  if (directoryOffset > endOffset || directoryBytes > endOffset - directoryOffset) {
    malformed("has a central directory outside the zip");
  }
  if (count > kMaxEntries || directoryBytes > kMaxDirectoryBytes) {
    throw CheckpointError(Kind::tooLarge, "The checkpoint " + name + " has " +
                                              std::to_string(count) + " zip entries in " +
                                              std::to_string(directoryBytes) +
                                              " bytes, more than is read");
  }

  // The count and size were capped above, so this read is bounded before any entry is parsed.
  const std::string bytes =
      file.read(zip.offset + directoryOffset, static_cast<std::size_t>(directoryBytes));
  const Fields d(bytes);
  std::size_t at = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::string entryAt = " (zip entry " + std::to_string(i) + ")";
    if (!d.has(at, kCentralBytes) || d.u32(at) != kCentralSignature) {
      malformed("has a malformed central directory" + entryAt);
    }
    Entry entry;
    entry.flags = d.u16(at + 8);
    entry.method = d.u16(at + 10);
    entry.compressedSize = d.u32(at + 20);
    entry.size = d.u32(at + 24);
    // The name, extra field and comment follow the 46-byte fixed header in this order, and their
    // total length is checked before any of them is read.
    const std::size_t nameLength = d.u16(at + 28), extraLength = d.u16(at + 30),
                      commentLength = d.u16(at + 32);
    std::uint32_t startDisk = d.u16(at + 34);
    entry.localHeader = d.u32(at + 42);
    const std::size_t extraAt = at + kCentralBytes + nameLength;
    if (!d.has(at + kCentralBytes, nameLength + extraLength + commentLength)) {
      malformed("has a malformed central directory" + entryAt);
    }
    entry.name = bytes.substr(at + kCentralBytes, nameLength);
    // Zip64 extra record: the 64-bit values of the saturated fields, in this order.
    for (std::size_t e = extraAt; e + 4 <= extraAt + extraLength;) {
      const std::uint16_t id = d.u16(e), length = d.u16(e + 2);
      if (e + 4 + length > extraAt + extraLength) {
        malformed("has a malformed extra field in its central directory" + entryAt);
      }
      // Only the zip64 record (id 1) is read; other extra records are skipped by their length.
      if (id == 0x0001) {
        std::size_t v = e + 4;
        // A field is taken from the record only when its central value is saturated, so the record
        // holds just those fields, each consuming width bytes; a record too short for them is
        // refused.
        const auto take = [&](auto& field, std::uint64_t saturatedValue, std::size_t width) {
          if (field != saturatedValue) return;
          if (v + width > e + 4 + length) {
            malformed("has a short zip64 extra field" + entryAt);
          }
          field = static_cast<std::remove_reference_t<decltype(field)>>(d.get(v, width));
          v += width;
        };
        take(entry.size, 0xFFFFFFFF, 8);
        take(entry.compressedSize, 0xFFFFFFFF, 8);
        take(entry.localHeader, 0xFFFFFFFF, 8);
        take(startDisk, 0xFFFF, 4);
      }
      e += 4 + length;
    }
    if (startDisk != 0) malformed("spans several disks");
    // A local header must start no later than the directory, which follows the entries.
    if (entry.localHeader > directoryOffset) {
      malformed("puts the entry " + quote(entry.name) + " outside the zip");
    }
    // The index maps each name to its position in entries_; a name seen twice is refused, so that
    // one entry cannot shadow another.
    if (!directory.index_.emplace(entry.name, directory.entries_.size()).second) {
      malformed("holds the zip entry " + quote(entry.name) + " twice");
    }
    directory.entries_.push_back(std::move(entry));
    // The next entry begins after this one's name, extra field and comment.
    at = extraAt + extraLength + commentLength;
  }
  return directory;
}

const ZipDirectory::Entry* ZipDirectory::find(std::string_view name) const {
  const auto found = index_.find(name);
  return found == index_.end() ? nullptr : &entries_[found->second];
}

NemoArchive::Extent ZipDirectory::data(const Entry& entry) const {
  const std::string where =
      "The zip entry " + quote(entry.name) + " of the checkpoint " + quote(what_);
  const auto refuse = [&](Kind kind, const std::string& why) {
    throw CheckpointError(kind, where + " " + why);
  };
  // Only stored (method 0) data can be used as it lies in the file, so compressed and encrypted
  // entries are refused, and a stored entry's two sizes must agree.
  if (entry.method != 0) {
    refuse(Kind::unsupported, "is compressed (method " + std::to_string(entry.method) +
                                  "); only stored entries are read");
  }
  if (entry.flags & 0x0001) refuse(Kind::unsupported, "is encrypted");
  if (entry.compressedSize != entry.size) {
    refuse(Kind::malformed, "is stored with " + std::to_string(entry.compressedSize) +
                                " bytes for a size of " + std::to_string(entry.size));
  }
  // The 30-byte local header must fit inside the zip before it is read.
  if (entry.localHeader > zip_.size || zip_.size - entry.localHeader < kLocalBytes) {
    refuse(Kind::malformed, "has its local header outside the zip");
  }
  const std::string header = file_->read(zip_.offset + entry.localHeader, kLocalBytes);
  const Fields h(header);
  if (h.u32(0) != kLocalSignature) refuse(Kind::malformed, "has no local header where it says");
  if (h.u16(8) != entry.method) {
    refuse(Kind::malformed, "has another method in its local header");
  }
  const std::uint64_t nameAt = entry.localHeader + kLocalBytes;
  // The data follows the local header's own name and extra field, whose lengths at bytes 26 and 28
  // can differ from the central record's, so they are taken from here.
  const std::uint64_t dataAt = nameAt + h.u16(26) + h.u16(28);
  // This is checked before the name is read, so that read also stays inside the zip.
  if (dataAt > zip_.size || entry.size > zip_.size - dataAt) {
    refuse(Kind::malformed, "runs outside the zip (" + std::to_string(entry.size) +
                                " bytes at byte " + std::to_string(dataAt) + " of " +
                                std::to_string(zip_.size) + ")");
  }
  if (file_->read(zip_.offset + nameAt, h.u16(26)) != entry.name) {
    refuse(Kind::malformed, "has another name in its local header");
  }
  // The returned offset is absolute in the file, not relative to the zip.
  return {zip_.offset + dataAt, entry.size};
}

}  // namespace platform::checkpoint
