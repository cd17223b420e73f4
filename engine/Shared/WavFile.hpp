#pragma once
// RIFF/WAVE files read into float samples: PCM 16-bit or float 32-bit, plain or extensible
// format headers, at any rate and channel count. A whole file of another sample kind is
// refused with the format it states, so that a caller can say what it found.
// Stateless functions and plain values; safe from any thread.

#include "platform/base/Error.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace korvane {

enum class WavEncoding { pcm16, float32 };

// What a file's format chunk states.
struct WavFormat {
  static constexpr std::uint16_t kPcm = 1;
  static constexpr std::uint16_t kFloat = 3;

  // The format code (an extensible header's sub-format): 1 PCM, 3 float, others not read.
  std::uint16_t formatCode = kPcm;
  int channels = 1;
  std::int64_t sampleRate = 16000;  // Hz
  int bitsPerSample = 16;

  // As a person reads it: "44100 Hz, 2 channels, PCM 24-bit".
  std::string description() const;

  friend bool operator==(const WavFormat&, const WavFormat&) = default;
};

struct WavAudio {
  std::int64_t sampleRate = 16000;  // Hz
  int channels = 1;
  WavEncoding encoding = WavEncoding::pcm16;
  std::vector<float> samples;  // interleaved, full scale ±1.0
};

// A file that cannot be read: domain "WavFile", the path and what is wrong in the
// description ("Cannot read the WAV file <path>: <what>").
class WavFileError : public platform::Error {
 public:
  WavFileError(const std::filesystem::path& path, const std::string& what,
               std::optional<WavFormat> unsupportedFormat = std::nullopt);

  // The format the file states, when the file is whole but its samples are of a kind not
  // read (8-bit or 24-bit PCM, 64-bit float, A-law...).
  const std::optional<WavFormat>& unsupportedFormat() const noexcept { return unsupportedFormat_; }

 private:
  std::optional<WavFormat> unsupportedFormat_;
};

class WavFile {
 public:
  // Reads the samples of the first data chunk; a last partial frame is dropped (PCM 16-bit
  // as value / 32768). Throws WavFileError for a missing or unreadable file, one that is not
  // RIFF/WAVE, a chunk cut short, a data chunk before the format or none, a channel count or
  // rate of 0, and samples of another kind (with unsupportedFormat()).
  static WavAudio read(const std::filesystem::path& path);
};

}  // namespace korvane
