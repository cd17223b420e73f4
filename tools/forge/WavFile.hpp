#pragma once
// RIFF/WAVE files of 16-bit PCM or 32-bit float samples, for recordings that leave the
// process (a sound server plays them) or come back from disk: the forge writes them; the
// engine's reader (engine/Shared/WavFile.hpp) reads them. Stateless functions; safe from any
// thread.

#include "engine/Shared/WavFile.hpp"

#include <filesystem>

namespace forge {

using korvane::WavAudio;
using korvane::WavEncoding;

class WavFile {
 public:
  // Writes the audio; pcm16 clamps to ±1.0 and rounds. Throws platform::Error when the
  // file cannot be written or the audio is not whole frames of `channels`.
  static void write(const std::filesystem::path& path, const WavAudio& audio);
  // The engine's reader: PCM 16-bit or float 32-bit files (plain or extensible format
  // headers). Throws korvane::WavFileError (domain "WavFile") for a missing, truncated or
  // unsupported file.
  static WavAudio read(const std::filesystem::path& path) { return korvane::WavFile::read(path); }
};

}  // namespace forge
