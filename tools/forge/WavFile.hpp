#pragma once
// RIFF/WAVE files of 16-bit PCM or 32-bit float samples, for recordings that leave the
// process (a sound server plays them) or come back from disk. Stateless functions; safe
// from any thread.

#include <cstdint>
#include <filesystem>
#include <vector>

namespace forge {

enum class WavEncoding { pcm16, float32 };

struct WavAudio {
  std::int64_t sampleRate = 16000;
  int channels = 1;
  WavEncoding encoding = WavEncoding::pcm16;
  std::vector<float> samples;  // interleaved, full scale ±1.0
};

class WavFile {
 public:
  // Writes the audio; pcm16 clamps to ±1.0 and rounds. Throws platform::Error when the
  // file cannot be written or the audio is not whole frames of `channels`.
  static void write(const std::filesystem::path& path, const WavAudio& audio);
  // Reads PCM 16-bit or float 32-bit files (plain or extensible format headers). Throws
  // platform::Error (domain "WavFile") for a missing, truncated or unsupported file.
  static WavAudio read(const std::filesystem::path& path);
};

}  // namespace forge
