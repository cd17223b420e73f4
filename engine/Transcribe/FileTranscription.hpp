#pragma once
// A recording read from a WAV file and recognised with a model set of the store, as the
// korvane-transcribe command does it: the file's 16 kHz mono samples (readRecording), the
// set loaded from its folder (loadSet), and the recognizer's result with the encoder frames
// of every token, beside what each model window saw and gave. With a dump folder, each
// window's features and encoder output are written there as raw float32 files, taken from
// the recognizer's own window tap (AsrManager::setWindowTap).
// Owns its recognizer, which holds a copy of the set it was given (the models are shared).
// Thread safety: transcribe() calls on one object run one at a time, in arrival order (the
// recognizer's turns); the static functions are safe from any thread.

#include "engine/ASR/AsrManager.hpp"
#include "engine/ASR/AsrModels.hpp"
#include "engine/ASR/AsrTypes.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace korvane {

// One token of the result, with the frames it was decoded at.
struct TranscriptToken {
  std::int64_t id = 0;
  std::string piece;                // the vocabulary piece, "▁" as a space (TokenTiming::token)
  std::int64_t frame = 0;           // global encoder frame (0.08 s each)
  std::int64_t durationFrames = 0;  // the frames the decoder advanced after it
  double startSeconds = 0;
  double endSeconds = 0;
  float confidence = 0;  // 0...1

  friend bool operator==(const TranscriptToken&, const TranscriptToken&) = default;
};

// One model pass as the window tap saw it.
struct TranscriptWindow {
  std::int64_t audioLength = 0;    // samples the preprocessor was told are audio
  std::int64_t featureLength = 0;  // valid feature frames; 0 for a set whose preprocessor encodes
  std::int64_t encoderLength = 0;  // valid encoder frames
  std::vector<std::int64_t> featureShape;  // [1, F, frames]; empty without features
  std::vector<std::int64_t> encoderShape;  // [1, D, T]
  std::size_t tokenCount = 0;              // the window's tokens, before windows merge

  friend bool operator==(const TranscriptWindow&, const TranscriptWindow&) = default;
};

struct FileTranscript {
  ASRResult result;
  std::vector<TranscriptToken> tokens;  // the result's tokens, in its order
  std::vector<TranscriptWindow> windows;
};

class FileTranscription {
 public:
  // The folder of the version's set in a model store: <store>/<the version's folder name>.
  static std::filesystem::path setFolder(const std::filesystem::path& store,
                                         AsrModelVersion version);
  // The version (v2 or v3) whose set folder has the folder's name, if any.
  static std::optional<AsrModelVersion> versionOfSetFolder(const std::filesystem::path& folder);

  // Loads the version's set from its folder with AsrModels::load. Throws platform::Error
  // (domain "Korvane.Transcribe") naming the folder when it is not named as the version's
  // set folder or holds no complete set of it, so that nothing is fetched from the hub for
  // it; CancellationError once a stop is requested; AsrModels::load's errors unchanged.
  static AsrModels loadSet(const std::filesystem::path& folder, AsrModelVersion version,
                           std::stop_token stopToken = {});

  // The samples of a 16 kHz mono WAV file of PCM 16-bit or float 32-bit samples, full scale
  // ±1.0. Throws WavFileError for a file that cannot be read (missing, not RIFF/WAVE,
  // truncated), and platform::Error (domain "Korvane.Transcribe") with one line naming the
  // format found for any other rate, channel count or sample kind.
  static std::vector<float> readRecording(const std::filesystem::path& wav);

  // A recognizer with the default settings, initialised with the set (AsrManager's errors).
  explicit FileTranscription(const AsrModels& models);
  FileTranscription(const FileTranscription&) = delete;
  FileTranscription& operator=(const FileTranscription&) = delete;

  // Recognises 16 kHz mono samples. With `dumpFolder` (made when missing) every window k
  // leaves w<k>.features.f32 (when the set has a separate encoder) and w<k>.encoder.f32
  // there: the arrays as the models give them, raw little-endian float32 in C order. Throws
  // AsrManager::transcribe's errors (CancellationError once a stop is requested), and
  // platform::Error for a dump that cannot be written.
  FileTranscript transcribe(const std::vector<float>& samples,
                            const std::optional<std::filesystem::path>& dumpFolder = std::nullopt,
                            std::stop_token stopToken = {});

  // The transcript as JSON, its keys in this order: "text", "confidence", "duration_seconds",
  // "tokens" (each "id", "piece", "frame", "duration_frames", "start_seconds", "end_seconds",
  // "confidence") and "windows" (each "audio_length", "feature_length", "encoder_length",
  // "features_shape", "encoder_shape", "tokens": its token count).
  static nlohmann::ordered_json toJson(const FileTranscript& transcript);

 private:
  AsrManager manager_;
};

}  // namespace korvane
