/*
 * Parses a whole RIFF/WAVE file held in memory. It walks the chunks after the 12-byte header,
 * keeps the latest format chunk seen, and decodes the first data chunk into interleaved floats. At
 * the first problem it throws WavFileError with a reason. Little-endian fields are read with get16
 * and get32, whatever the host's byte order.
 */
#include "engine/Shared/WavFile.hpp"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace korvane {
namespace {

constexpr std::uint16_t kFormatExtensible = 0xFFFE;

// The caller must make sure at + 1 lies inside the string.
std::uint16_t get16(const std::string& in, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(in[at]) |
                                    (static_cast<unsigned char>(in[at + 1]) << 8));
}
std::uint32_t get32(const std::string& in, std::size_t at) {
  return static_cast<std::uint32_t>(get16(in, at)) |
         (static_cast<std::uint32_t>(get16(in, at + 2)) << 16);
}

std::string formatName(std::uint16_t code) {
  switch (code) {
    case WavFormat::kPcm:
      return "PCM";
    case WavFormat::kFloat:
      return "float";
    // Codes 6 and 7 are named only so refusal messages read well; neither is decoded.
    case 6:
      return "A-law";
    case 7:
      return "mu-law";
    default: {
      char name[16];
      std::snprintf(name, sizeof name, "format 0x%04X", code);
      return name;
    }
  }
}

}  // namespace

std::string WavFormat::description() const {
  return std::to_string(sampleRate) + " Hz, " + std::to_string(channels) +
         (channels == 1 ? " channel, " : " channels, ") + formatName(formatCode) + " " +
         std::to_string(bitsPerSample) + "-bit";
}

WavFileError::WavFileError(const std::filesystem::path& path, const std::string& what,
                           std::optional<WavFormat> unsupportedFormat)
    : platform::Error("WavFile", 1, "Cannot read the WAV file " + path.string() + ": " + what),
      unsupportedFormat_(std::move(unsupportedFormat)) {}

WavAudio WavFile::read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw WavFileError(path, "it cannot be opened");
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw WavFileError(path, "it cannot be read");
  if (file.size() < 12 || file.compare(0, 4, "RIFF") != 0 || file.compare(8, 4, "WAVE") != 0) {
    throw WavFileError(path, "not a RIFF/WAVE file");
  }
  WavFormat format;
  bool haveFormat = false;
  std::size_t at = 12;
  // Each chunk is a 4-character id and a 32-bit size, then its body. The loop stops when no full
  // 8-byte header is left.
  while (at + 8 <= file.size()) {
    std::string id = file.substr(at, 4);
    const std::size_t size = get32(file, at + 4);
    const std::size_t body = at + 8;
    // Compared as a subtraction so body plus size cannot overflow; body never exceeds the file
    // size here, since the header fits.
    if (size > file.size() - body) {
      while (!id.empty() && id.back() == ' ') id.pop_back();
      throw WavFileError(path, "the " + id + " chunk is truncated");
    }
    if (id == "fmt ") {
      if (size < 16) throw WavFileError(path, "the format chunk is too short");
      format.formatCode = get16(file, body);
      format.channels = get16(file, body + 2);
      format.sampleRate = get32(file, body + 4);
      // Offsets 8 and 12 (byte rate and block alignment) are skipped; a later format chunk
      // overwrites these values.
      format.bitsPerSample = get16(file, body + 14);
      if (format.formatCode == kFormatExtensible) {
        if (size < 40) throw WavFileError(path, "the extensible format chunk is too short");
        // The sub-format GUID starts with the plain format code.
        format.formatCode = get16(file, body + 24);
      }
      haveFormat = true;
    } else if (id == "data") {
      if (!haveFormat) throw WavFileError(path, "the data chunk comes before the format chunk");
      if (format.channels < 1 || format.sampleRate < 1)
        throw WavFileError(path, "bad channel count or rate");
      WavAudio audio;
      audio.sampleRate = format.sampleRate;
      audio.channels = format.channels;
      if (format.formatCode == WavFormat::kPcm && format.bitsPerSample == 16) {
        audio.encoding = WavEncoding::pcm16;
        audio.samples.reserve(size / 2);
        // Raw -32768 gives -1.0 and 32767 about 0.99997; a trailing odd byte is ignored.
        for (std::size_t i = 0; i + 2 <= size; i += 2) {
          audio.samples.push_back(
              static_cast<float>(static_cast<std::int16_t>(get16(file, body + i))) / 32768.0f);
        }
      } else if (format.formatCode == WavFormat::kFloat && format.bitsPerSample == 32) {
        audio.encoding = WavEncoding::float32;
        audio.samples.reserve(size / 4);
        for (std::size_t i = 0; i + 4 <= size; i += 4) {
          const std::uint32_t word = get32(file, body + i);
          float sample = 0;
          // memcpy reinterprets the assembled bits as a float without breaking aliasing rules.
          std::memcpy(&sample, &word, sizeof sample);
          audio.samples.push_back(sample);
        }
      } else {
        throw WavFileError(
            path,
            format.description() + " samples; only PCM 16-bit and float 32-bit samples are read",
            format);
      }
      // Drops a partial last frame: 2 channels and 5 samples keep 4.
      audio.samples.resize(audio.samples.size() -
                           audio.samples.size() % static_cast<std::size_t>(audio.channels));
      return audio;
    }
    // An odd-sized body is followed by one pad byte, so a 5-byte body advances by 6.
    at = body + size + (size & 1);
  }
  throw WavFileError(path, "it has no data chunk");
}

}  // namespace korvane
