/*
 * Builds a complete RIFF/WAVE image in memory, writing the fmt chunk, an optional fact chunk for
 * float data and the data chunk in little-endian order, then writes it to disk in one go.
 */
#include "tools/forge/WavFile.hpp"

#include "platform/base/Error.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <string>

namespace forge {
namespace {

constexpr const char* kDomain = "WavFile";

// Both helpers write little-endian bytes whatever the host's byte order, as RIFF requires.
void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}
void put32(std::string& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((v >> shift) & 0xFF);
}

}  // namespace

void WavFile::write(const std::filesystem::path& path, const WavAudio& audio) {
  // Rejects audio with no channels, no sample rate, or a sample count that is not a multiple of
  // the channel count, since the block layout needs whole frames.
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
  // The format tags come from the engine's reader, so writer and reader agree on the codes.
  put16(fmt, isFloat ? korvane::WavFormat::kFloat : korvane::WavFormat::kPcm);
  put16(fmt, channels);
  put32(fmt, rate);
  // Byte rate is rate × channels × bytes per sample; mono pcm16 at 16,000 Hz gives 32,000.
  put32(fmt, rate * channels * bytesPerSample);
  // Block align is one frame's bytes: 4 for stereo pcm16.
  put16(fmt, static_cast<std::uint16_t>(channels * bytesPerSample));
  put16(fmt, static_cast<std::uint16_t>(bytesPerSample * 8));
  // This makes the float fmt chunk 18 bytes, against 16 for PCM.
  if (isFloat) put16(fmt, 0);  // non-PCM formats carry an extension size

  std::string body = "WAVE";
  body += "fmt ";
  put32(body, static_cast<std::uint32_t>(fmt.size()));
  body += fmt;
  // Float files carry a fact chunk holding the number of sample frames, which is the sample count
  // divided by the channel count.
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
      // Copies the float's bits unchanged into an integer so that put32 can emit them in
      // little-endian order.
      std::memcpy(&bits, &sample, sizeof bits);
      put32(body, bits);
    } else {
      // NaN becomes 0, then the value is clamped to ±1 and scaled by 32767 with rounding; 0.5
      // gives lround(16383.5) = 16384, and 2.0 gives 32767.
      float clamped = std::clamp(std::isnan(sample) ? 0.0f : sample, -1.0f, 1.0f);
      auto value = static_cast<std::int16_t>(std::lround(clamped * 32767.0f));
      put16(body, static_cast<std::uint16_t>(value));
    }
  }

  std::string file = "RIFF";
  // The RIFF size counts everything after this field, which is "WAVE" and all the chunks.
  put32(file, static_cast<std::uint32_t>(body.size()));
  file += body;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(file.data(), static_cast<std::streamsize>(file.size()));
  // The stream state after the single write catches both a failed open and a short write.
  if (!out) throw platform::Error(kDomain, 2, "Cannot write the WAV file " + path.string());
}

}  // namespace forge
