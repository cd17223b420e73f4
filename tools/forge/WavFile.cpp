#include "tools/forge/WavFile.hpp"

#include "platform/base/Error.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace forge {
namespace {

constexpr const char* kDomain = "WavFile";
constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;

platform::Error wavError(const std::filesystem::path& path, const std::string& what) {
  return platform::Error(kDomain, 1, "Cannot read the WAV file " + path.string() + ": " + what);
}

void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}
void put32(std::string& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((v >> shift) & 0xFF);
}
std::uint16_t get16(const std::string& in, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(in[at]) |
                                    (static_cast<unsigned char>(in[at + 1]) << 8));
}
std::uint32_t get32(const std::string& in, std::size_t at) {
  return static_cast<std::uint32_t>(get16(in, at)) |
         (static_cast<std::uint32_t>(get16(in, at + 2)) << 16);
}

}  // namespace

void WavFile::write(const std::filesystem::path& path, const WavAudio& audio) {
  if (audio.channels < 1 || audio.sampleRate < 1 ||
      audio.samples.size() % static_cast<std::size_t>(audio.channels) != 0) {
    throw platform::Error(kDomain, 2,
                          "Cannot write the WAV file " + path.string() + ": bad audio layout");
  }
  const bool isFloat = audio.encoding == WavEncoding::float32;
  const std::uint16_t bytesPerSample = isFloat ? 4 : 2;
  const auto dataBytes = static_cast<std::uint32_t>(audio.samples.size() * bytesPerSample);
  const auto channels = static_cast<std::uint16_t>(audio.channels);
  const auto rate = static_cast<std::uint32_t>(audio.sampleRate);

  std::string fmt;
  put16(fmt, isFloat ? kFormatFloat : kFormatPcm);
  put16(fmt, channels);
  put32(fmt, rate);
  put32(fmt, rate * channels * bytesPerSample);
  put16(fmt, static_cast<std::uint16_t>(channels * bytesPerSample));
  put16(fmt, static_cast<std::uint16_t>(bytesPerSample * 8));
  if (isFloat) put16(fmt, 0);  // non-PCM formats carry an extension size

  std::string body = "WAVE";
  body += "fmt ";
  put32(body, static_cast<std::uint32_t>(fmt.size()));
  body += fmt;
  if (isFloat) {
    body += "fact";
    put32(body, 4);
    put32(body, static_cast<std::uint32_t>(audio.samples.size() / channels));
  }
  body += "data";
  put32(body, dataBytes);
  body.reserve(body.size() + dataBytes);
  for (float sample : audio.samples) {
    if (isFloat) {
      std::uint32_t bits = 0;
      std::memcpy(&bits, &sample, sizeof bits);
      put32(body, bits);
    } else {
      float clamped = std::clamp(std::isnan(sample) ? 0.0f : sample, -1.0f, 1.0f);
      auto value = static_cast<std::int16_t>(std::lround(clamped * 32767.0f));
      put16(body, static_cast<std::uint16_t>(value));
    }
  }

  std::string file = "RIFF";
  put32(file, static_cast<std::uint32_t>(body.size()));
  file += body;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(file.data(), static_cast<std::streamsize>(file.size()));
  if (!out) throw platform::Error(kDomain, 2, "Cannot write the WAV file " + path.string());
}

WavAudio WavFile::read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw wavError(path, "it cannot be opened");
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (file.size() < 12 || file.compare(0, 4, "RIFF") != 0 || file.compare(8, 4, "WAVE") != 0) {
    throw wavError(path, "not a RIFF/WAVE file");
  }
  WavAudio audio;
  std::uint16_t format = 0;
  std::uint16_t bits = 0;
  bool haveFormat = false;
  std::size_t at = 12;
  while (at + 8 <= file.size()) {
    const std::string id = file.substr(at, 4);
    const std::size_t size = get32(file, at + 4);
    const std::size_t body = at + 8;
    if (size > file.size() - body) throw wavError(path, "the " + id + " chunk is truncated");
    if (id == "fmt ") {
      if (size < 16) throw wavError(path, "the format chunk is too short");
      format = get16(file, body);
      audio.channels = get16(file, body + 2);
      audio.sampleRate = get32(file, body + 4);
      bits = get16(file, body + 14);
      if (format == kFormatExtensible) {
        if (size < 40) throw wavError(path, "the extensible format chunk is too short");
        format = get16(file, body + 24);  // the sub-format GUID starts with the plain code
      }
      haveFormat = true;
    } else if (id == "data") {
      if (!haveFormat) throw wavError(path, "the data chunk comes before the format chunk");
      if (audio.channels < 1 || audio.sampleRate < 1)
        throw wavError(path, "bad channel count or rate");
      if (format == kFormatPcm && bits == 16) {
        audio.encoding = WavEncoding::pcm16;
        for (std::size_t i = 0; i + 2 <= size; i += 2) {
          audio.samples.push_back(
              static_cast<float>(static_cast<std::int16_t>(get16(file, body + i))) / 32768.0f);
        }
      } else if (format == kFormatFloat && bits == 32) {
        audio.encoding = WavEncoding::float32;
        for (std::size_t i = 0; i + 4 <= size; i += 4) {
          std::uint32_t word = get32(file, body + i);
          float sample = 0;
          std::memcpy(&sample, &word, sizeof sample);
          audio.samples.push_back(sample);
        }
      } else {
        throw wavError(path, "only 16-bit PCM and 32-bit float samples are supported");
      }
      audio.samples.resize(audio.samples.size() -
                           audio.samples.size() % static_cast<std::size_t>(audio.channels));
      return audio;
    }
    at = body + size + (size & 1);
  }
  throw wavError(path, "it has no data chunk");
}

}  // namespace forge
