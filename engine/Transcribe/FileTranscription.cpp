/*
 * Runs one recording through an AsrManager and collects, beside its result, what each model window
 * produced, then turns the whole into JSON. The static helpers check a set folder before
 * AsrModels::load, and refuse WAV files that are not 16 kHz mono. transcribe installs a window tap
 * on the recognizer for the length of one call. The tap records each pass's lengths and shapes,
 * dumps its arrays when asked, and files every decoded token by frame and id. tokensOf then uses
 * those entries to give each result token the duration the decoder gave it.
 */
#include "engine/Transcribe/FileTranscription.hpp"

#include "engine/ASR/CancellationError.hpp"
#include "engine/Shared/ASRConstants.hpp"
#include "engine/Shared/WavFile.hpp"
#include "platform/base/Error.hpp"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <utility>

namespace korvane {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDomain = "Korvane.Transcribe";
// Seconds per encoder frame, used to turn a start time into a global frame. With the 0.08 s frames
// noted in the header, a start of 0.40 s rounds to frame 5.
constexpr double kFrameSeconds =
    static_cast<double>(ASRConstants::samplesPerEncoderFrame) / ASRConstants::sampleRate;

// The version's short name for messages. tdtCtc110m, and any value the switch does not list, fall
// through to the last return.
std::string versionName(AsrModelVersion version) {
  switch (version.value()) {
    case AsrModelVersion::v2:
      return "v2";
    case AsrModelVersion::v3:
      return "v3";
    case AsrModelVersion::tdtCtc110m:
      break;
  }
  return "tdt-ctc-110m";
}

// The folder as its own name, also when given as "." or with a trailing separator.
fs::path namedFolder(const fs::path& folder) {
  // lexically_normal keeps a trailing separator as an empty filename, so "/a/b/" and the absolute
  // form of "." (ending in "/.") both normalise to a path with an empty filename. The parent step
  // then yields "/a/b", or the working directory itself.
  fs::path named = fs::absolute(folder).lexically_normal();
  if (named.filename().empty()) named = named.parent_path();
  return named;
}

// The array's values in C order, as little-endian float32.
void writeFloats(const fs::path& path, const platform::MLMultiArray& array) {
  // Four bytes per value, sized up front. Each float's bits are copied into an integer and stored
  // lowest byte first, so the file's byte order does not depend on the host's.
  std::string bytes(static_cast<std::size_t>(array.count()) * sizeof(float), '\0');
  for (std::int64_t i = 0; i < array.count(); ++i) {
    const float value = static_cast<float>(array.value(i));
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    for (int b = 0; b < 4; ++b)
      bytes[static_cast<std::size_t>(i) * 4 + b] = static_cast<char>((bits >> (8 * b)) & 0xFF);
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  // This single check after close covers the open, the write and the close. EIO is reported when
  // errno is 0.
  if (!out) {
    throw platform::fileError("Could not write", path,
                              std::error_code(errno ? errno : EIO, std::generic_category()));
  }
}

// A token as a window decoded it, before the windows' lists are merged.
struct DecodedToken {
  // The frames the decoder advanced after this token, from TdtHypothesis::tokenDurations, or 0
  // when the hypothesis gave none.
  std::int64_t duration = 0;
  float confidence = 0;
  // Set once a result token claims this entry, so two result tokens with the same frame and id
  // each get their own window token.
  bool taken = false;
};
// By global frame and token id.
using DecodedTokens = std::map<std::pair<std::int64_t, std::int64_t>, std::vector<DecodedToken>>;

// The result's tokens with the frames they were decoded at. Each is one a window decoded
// (the merge of overlapping windows keeps one of two that both windows found): the one of
// its frame and id, of its confidence where two windows found it there.
std::vector<TranscriptToken> tokensOf(const ASRResult& result, DecodedTokens& decoded) {
  std::vector<TranscriptToken> tokens;
  // A result without token timings yields an empty list.
  if (!result.tokenTimings) return tokens;
  for (const TokenTiming& timing : *result.tokenTimings) {
    TranscriptToken token;
    token.id = timing.tokenId;
    token.piece = timing.token;
    // The frame is recovered from the start time by rounding. The lookup below only finds an entry
    // when this agrees with the timestamp the tap filed the token under.
    token.frame = std::llround(timing.startTime / kFrameSeconds);
    token.startSeconds = timing.startTime;
    token.endSeconds = timing.endTime;
    token.confidence = timing.confidence;
    DecodedToken* match = nullptr;
    // Among the unclaimed entries of this frame and id, one whose confidence equals the result
    // token's wins; otherwise the first unclaimed entry is taken. With entries of confidence 0.9
    // and 0.8 and a result token of 0.8, the second is taken, and a later token at the same key
    // takes the first.
    if (auto found = decoded.find({token.frame, token.id}); found != decoded.end()) {
      for (DecodedToken& candidate : found->second) {
        if (candidate.taken) continue;
        if (!match) match = &candidate;
        if (candidate.confidence == timing.confidence) {
          match = &candidate;
          break;
        }
      }
    }
    if (match) {
      match->taken = true;
      token.durationFrames = match->duration;
    } else {
      // No decoded entry matched, so the duration comes from the token's times. For example, 0.40
      // s to 0.56 s gives 0.16 / 0.08 = 2 frames.
      token.durationFrames = std::llround((timing.endTime - timing.startTime) / kFrameSeconds);
    }
    tokens.push_back(std::move(token));
  }
  return tokens;
}

}  // namespace

fs::path FileTranscription::setFolder(const fs::path& store, AsrModelVersion version) {
  return store / version.repo().folderName();
}

std::optional<AsrModelVersion> FileTranscription::versionOfSetFolder(const fs::path& folder) {
  // Compared by the folder's own name, so a path given as "." or ending in a separator still
  // matches.
  const std::string name = namedFolder(folder).filename().string();
  // Only v2 and v3 are tried, so a folder named for tdtCtc110m gives nullopt.
  for (AsrModelVersion version : {AsrModelVersion::v2, AsrModelVersion::v3}) {
    if (name == version.repo().folderName()) return version;
  }
  return std::nullopt;
}

AsrModels FileTranscription::loadSet(const fs::path& folder, AsrModelVersion version,
                                     std::stop_token stopToken) {
  const std::string wanted = version.repo().folderName();
  // The engine's loader reads the folder of that name beside the one given, and fetches a
  // set it finds incomplete from the hub: neither is what a user who names a folder means.
  if (namedFolder(folder).filename() != wanted) {
    // Code 2: the folder's name is not the version's folder name. This is checked before anything
    // is read from the folder.
    throw platform::Error(kDomain, 2,
                          folder.string() + " is not a " + versionName(version) +
                              " set folder: that one is named " + wanted);
  }
  if (!AsrModels::modelsExist(folder, version)) {
    // Code 3: the name is right, but AsrModels::modelsExist finds no complete set. Failing here
    // keeps the load from fetching one.
    throw platform::Error(kDomain, 3,
                          "No complete " + versionName(version) + " set in " + folder.string() +
                              " (korvane-import writes one there)");
  }
  // A stop requested during the checks ends the call here, before the load starts.
  checkCancellation(stopToken);
  return AsrModels::load(folder, std::nullopt, version, {}, std::move(stopToken));
}

std::vector<float> FileTranscription::readRecording(const fs::path& wav) {
  // Error code 1 is used for every refused format, whether the reader rejected it or the decoded
  // audio has another rate or channel count.
  const auto refused = [&](const WavFormat& format) {
    return platform::Error(kDomain, 1,
                           wav.string() + " is " + format.description() +
                               ": only 16 kHz mono WAV files of PCM 16-bit or float 32-bit "
                               "samples are transcribed");
  };
  WavAudio audio;
  try {
    audio = WavFile::read(wav);
  } catch (const WavFileError& e) {
    // Only a WavFileError that reports an unsupported format becomes the one-line refusal. Any
    // other read failure propagates unchanged.
    if (e.unsupportedFormat()) throw refused(*e.unsupportedFormat());
    throw;
  }
  if (audio.sampleRate != ASRConstants::sampleRate || audio.channels != 1) {
    const bool isFloat = audio.encoding == WavEncoding::float32;
    // The refused format is rebuilt from the decoded audio. float32 audio is reported as 32-bit
    // float, and any other encoding as 16-bit PCM.
    throw refused({isFloat ? WavFormat::kFloat : WavFormat::kPcm, audio.channels, audio.sampleRate,
                   isFloat ? 32 : 16});
  }
  return std::move(audio.samples);
}

FileTranscription::FileTranscription(const AsrModels& models) {
  manager_.initialize(models);
}

FileTranscript FileTranscription::transcribe(const std::vector<float>& samples,
                                             const std::optional<fs::path>& dumpFolder,
                                             std::stop_token stopToken) {
  // The dump folder is made before recognition starts. A folder that cannot be created fails the
  // call before any model pass runs.
  if (dumpFolder) {
    std::error_code ec;
    fs::create_directories(*dumpFolder, ec);
    if (ec) throw platform::fileError("Could not create the folder", *dumpFolder, ec);
  }
  FileTranscript transcript;
  DecodedTokens decoded;
  // The tap runs once per model pass and captures transcript and decoded by reference. It must
  // therefore be removed before those locals go out of scope.
  manager_.setWindowTap([&](const AsrManager::WindowPass& pass) {
    // Windows are numbered in the order the tap sees them. The stem uses the count before this
    // window is appended, giving w0, w1 and so on.
    const std::string stem = "w" + std::to_string(transcript.windows.size());
    TranscriptWindow window;
    window.audioLength = pass.audioLength;
    window.featureLength = pass.featureLength;
    window.encoderLength = pass.encoderLength;
    if (pass.features) window.featureShape = pass.features->shape();
    window.encoderShape = pass.encoder->shape();
    const TdtHypothesis& h = *pass.hypothesis;
    window.tokenCount = h.ySequence.size();
    // Each decoded token is filed under its timestamp and id. The loop stops at the shorter of the
    // token and timestamp lists, and a missing duration or confidence is filed as 0.
    for (std::size_t i = 0; i < h.ySequence.size() && i < h.timestamps.size(); ++i) {
      decoded[{h.timestamps[i], h.ySequence[i]}].push_back(
          {i < h.tokenDurations.size() ? h.tokenDurations[i] : 0,
           i < h.tokenConfidences.size() ? h.tokenConfidences[i] : 0.0f});
    }
    // Features are dumped only when the pass has them. The encoder output is written for every
    // pass once a folder is given.
    if (dumpFolder) {
      if (pass.features) writeFloats(*dumpFolder / (stem + ".features.f32"), *pass.features);
      writeFloats(*dumpFolder / (stem + ".encoder.f32"), *pass.encoder);
    }
    transcript.windows.push_back(std::move(window));
  });
  // The tap reads this call's locals: it goes with the call, however the call ends.
  struct TapRemoval {
    AsrManager& manager;
    // Clears the tap on normal return and on any exception from transcribe, so no later call runs
    // a tap holding references to this call's locals.
    ~TapRemoval() { manager.setWindowTap({}); }
  } removal{manager_};
  transcript.result = manager_.transcribe(samples, AudioSource::microphone, std::move(stopToken));
  // Runs after transcribe returns, when decoded holds the entries of every window.
  transcript.tokens = tokensOf(transcript.result, decoded);
  return transcript;
}

nlohmann::ordered_json FileTranscription::toJson(const FileTranscript& transcript) {
  // ordered_json keeps keys in insertion order, so the output follows the order the pushes below
  // use.
  nlohmann::ordered_json tokens = nlohmann::ordered_json::array();
  for (const TranscriptToken& token : transcript.tokens) {
    tokens.push_back({{"id", token.id},
                      {"piece", token.piece},
                      {"frame", token.frame},
                      {"duration_frames", token.durationFrames},
                      {"start_seconds", token.startSeconds},
                      {"end_seconds", token.endSeconds},
                      {"confidence", token.confidence}});
  }
  nlohmann::ordered_json windows = nlohmann::ordered_json::array();
  for (const TranscriptWindow& window : transcript.windows) {
    windows.push_back({{"audio_length", window.audioLength},
                       {"feature_length", window.featureLength},
                       {"encoder_length", window.encoderLength},
                       {"features_shape", window.featureShape},
                       {"encoder_shape", window.encoderShape},
                       {"tokens", window.tokenCount}});
  }
  return {{"text", transcript.result.text},
          {"confidence", transcript.result.confidence},
          {"duration_seconds", transcript.result.duration},
          {"tokens", std::move(tokens)},
          {"windows", std::move(windows)}};
}

}  // namespace korvane
