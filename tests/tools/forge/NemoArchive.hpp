#pragma once
// The bare structure of a written `.nemo`, read as the tests need it: every 512-byte tar
// header as it stands (pax headers included) and the zip's central directory with each
// entry's local header. Only reads what is there; the tests judge it. Not a checkpoint
// reader: no pickle, no config.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace nemotest {

inline std::uint64_t little(std::string_view bytes, std::size_t at, int width) {
  if (at + static_cast<std::size_t>(width) > bytes.size()) throw std::out_of_range("past the end");
  std::uint64_t value = 0;
  for (int i = width; i-- > 0;)
    value = value << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  return value;
}

inline std::uint32_t crcOf(std::string_view bytes) {
  return static_cast<std::uint32_t>(
      crc32_z(0, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

// The whole stream of a gzip file.
inline std::string gunzip(const std::string& compressed) {
  z_stream stream{};
  if (inflateInit2(&stream, 15 + 16) != Z_OK) throw std::runtime_error("inflateInit2");
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  stream.avail_in = static_cast<uInt>(compressed.size());
  std::string out;
  int status = Z_OK;
  while (status == Z_OK) {
    char buffer[1 << 16];
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    status = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - stream.avail_out);
  }
  inflateEnd(&stream);
  if (status != Z_STREAM_END) throw std::runtime_error("not a whole gzip stream");
  return out;
}

struct TarBlock {
  std::size_t offset = 0;  // of the header
  std::string name;
  char type = 0;
  std::uint64_t mode = 0, size = 0, mtime = 0;
  std::string magic;  // the 8 bytes at 257
  std::string owner;  // the user name
  bool checksumRight = false;
  std::string_view data;  // the member's (or pax header's) bytes
};

inline std::string field(std::string_view header, std::size_t at, std::size_t width) {
  std::string text(header.substr(at, width));
  return text.substr(0, text.find('\0'));
}

// Every header up to the first zero block, in order; `end` is where the zero blocks start.
inline std::vector<TarBlock> tarBlocks(std::string_view archive, std::size_t* end = nullptr) {
  std::vector<TarBlock> blocks;
  std::size_t at = 0;
  while (at + 512 <= archive.size()) {
    const std::string_view header = archive.substr(at, 512);
    if (header.find_first_not_of('\0') == std::string_view::npos) break;
    TarBlock b;
    b.offset = at;
    b.name = field(header, 0, 100);
    b.type = header[156];
    b.mode = std::stoull(field(header, 100, 8), nullptr, 8);
    b.size = std::stoull(field(header, 124, 12), nullptr, 8);
    b.mtime = std::stoull(field(header, 136, 12), nullptr, 8);
    b.magic = std::string(header.substr(257, 8));
    b.owner = field(header, 265, 32);
    unsigned sum = 0;
    for (std::size_t i = 0; i < 512; ++i)
      sum += i >= 148 && i < 156 ? ' ' : static_cast<unsigned char>(header[i]);
    b.checksumRight = std::stoul(field(header, 148, 8), nullptr, 8) == sum && header[154] == '\0';
    if (at + 512 + b.size > archive.size()) throw std::out_of_range("a member past the end");
    b.data = archive.substr(at + 512, b.size);
    at += 512 + (b.size + 511) / 512 * 512;
    blocks.push_back(b);
  }
  if (end) *end = at;
  return blocks;
}

// The data of the member named `name` (with "./"), skipping pax headers.
inline std::string_view tarMember(std::string_view archive, const std::string& name) {
  for (const auto& b : tarBlocks(archive))
    if (b.type != 'x' && b.name == name) return b.data;
  ADD_FAILURE() << "no member " << name;
  return {};
}

struct ZipEntry {
  std::string name;
  std::uint32_t crc = 0;
  std::uint64_t compressedSize = 0, size = 0;
  std::uint16_t method = 0, flags = 0;
  std::uint64_t localOffset = 0;
  // From the local header.
  std::uint16_t localFlags = 0;
  std::uint32_t localCrc = 0;
  std::uint64_t localSizes = 0;  // compressed and uncompressed, summed: zero when deferred
  std::string localName;
  std::string_view localExtra;
  std::uint64_t dataOffset = 0;
  std::string_view data;
  std::string_view descriptor;  // the 16 bytes after the data
};

struct ZipDirectory {
  std::vector<ZipEntry> entries;
  std::uint64_t centralOffset = 0, centralSize = 0;
  // The classic end record's and the zip64 end record's counts and places.
  std::uint64_t endCount = 0, endCentralOffset = 0, endCentralSize = 0;
  std::uint64_t zip64Count = 0, zip64CentralOffset = 0, zip64CentralSize = 0;
  std::uint64_t locatorTarget = 0, zip64EndOffset = 0;
};

// Reads a zip without a comment whose end holds the zip64 end record, its locator and the
// classic end record, in that order.
inline ZipDirectory zipDirectory(std::string_view zip) {
  ZipDirectory d;
  const std::size_t end = zip.size() - 22;
  if (little(zip, end, 4) != 0x06054B50) throw std::runtime_error("no end record");
  d.endCount = little(zip, end + 10, 2);
  d.endCentralSize = little(zip, end + 12, 4);
  d.endCentralOffset = little(zip, end + 16, 4);
  const std::size_t locator = end - 20;
  if (little(zip, locator, 4) != 0x07064B50) throw std::runtime_error("no zip64 locator");
  d.locatorTarget = little(zip, locator + 8, 8);
  d.zip64EndOffset = locator - 56;
  if (little(zip, d.zip64EndOffset, 4) != 0x06064B50) throw std::runtime_error("no zip64 end");
  d.zip64Count = little(zip, d.zip64EndOffset + 32, 8);
  d.zip64CentralSize = little(zip, d.zip64EndOffset + 40, 8);
  d.zip64CentralOffset = little(zip, d.zip64EndOffset + 48, 8);
  d.centralOffset = d.endCentralOffset;
  std::size_t at = d.centralOffset;
  while (at < d.zip64EndOffset && little(zip, at, 4) == 0x02014B50) {
    ZipEntry e;
    e.flags = static_cast<std::uint16_t>(little(zip, at + 8, 2));
    e.method = static_cast<std::uint16_t>(little(zip, at + 10, 2));
    e.crc = static_cast<std::uint32_t>(little(zip, at + 16, 4));
    e.compressedSize = little(zip, at + 20, 4);
    e.size = little(zip, at + 24, 4);
    const std::size_t nameLength = little(zip, at + 28, 2);
    const std::size_t extra = little(zip, at + 30, 2), comment = little(zip, at + 32, 2);
    e.localOffset = little(zip, at + 42, 4);
    e.name = std::string(zip.substr(at + 46, nameLength));
    at += 46 + nameLength + extra + comment;

    const std::size_t local = e.localOffset;
    if (little(zip, local, 4) != 0x04034B50) throw std::runtime_error("no local header");
    e.localFlags = static_cast<std::uint16_t>(little(zip, local + 6, 2));
    e.localCrc = static_cast<std::uint32_t>(little(zip, local + 14, 4));
    e.localSizes = little(zip, local + 18, 4) + little(zip, local + 22, 4);
    const std::size_t localName = little(zip, local + 26, 2),
                      localExtra = little(zip, local + 28, 2);
    e.localName = std::string(zip.substr(local + 30, localName));
    e.localExtra = zip.substr(local + 30 + localName, localExtra);
    e.dataOffset = local + 30 + localName + localExtra;
    if (e.dataOffset + e.size + 16 > zip.size()) throw std::out_of_range("an entry past the end");
    e.data = zip.substr(e.dataOffset, e.size);
    e.descriptor = zip.substr(e.dataOffset + e.size, 16);
    d.entries.push_back(e);
  }
  d.centralSize = at - d.centralOffset;
  return d;
}

}  // namespace nemotest
