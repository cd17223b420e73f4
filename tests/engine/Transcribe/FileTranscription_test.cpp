// The file transcription on the small NeMo checkpoint of the fixture, imported into a store:
// the windows it dumps are the recognizer's own and NeMo's numbers, its tokens are the
// result's with the frames they were decoded at, and the WAV files and set folders it
// refuses, each with its line.

#include "engine/Transcribe/FileTranscription.hpp"

#include "engine/Shared/WavFile.hpp"
#include "tests/support/ParakeetTiny.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace korvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace testsupport::parakeet_tiny;

// Fixture folder set at build time; it holds the WAV recordings and, per recording, the reference
// dumps of each window.
const fs::path kFixture(PARAKEET_TINY_DIR);

// ImportedSet supplies models_, the fixture's set imported into a store, and index_, the fixture's
// index of expected windows per recording; every TEST_F here reads both.
class FileTranscriptionTest : public ImportedSet {
 protected:
  // Goes through the same readRecording the recording tests check, so only 16 kHz mono PCM16 or
  // float32 files can serve as fixtures.
  static std::vector<float> recording(const std::string& name) {
    return FileTranscription::readRecording(kFixture / (name + ".wav"));
  }
};

// What the recognizer's own tap sees of one window.
struct Tapped {
  // Shapes and contents are copied out in the tap so they can still be compared after transcribe
  // returns.
  std::vector<std::int64_t> featureShape, encoderShape;
  std::vector<float> features, encoder;
  std::vector<std::int64_t> tokens, timestamps, durations;
};

TEST_F(FileTranscriptionTest, DumpsTheRecognizersWindowsWhichComputeWhatNeMoComputes) {
  const auto samples = recording("s31");
  testsupport::TempDir dumps;
  FileTranscription transcription(*models_);
  // The dump folder does not exist yet; the transcription writes two files per window into it.
  const FileTranscript transcript = transcription.transcribe(samples, dumps / "windows");

  // A second recognizer on the same set, tapped to record each window pass; its text and token
  // timings must equal those of the FileTranscription.
  AsrManager manager;
  manager.initialize(*models_);
  std::vector<Tapped> tapped;
  manager.setWindowTap([&](const AsrManager::WindowPass& pass) {
    tapped.push_back({pass.features->shape(), pass.encoder->shape(), copyOf(*pass.features),
                      copyOf(*pass.encoder), pass.hypothesis->ySequence,
                      pass.hypothesis->timestamps, pass.hypothesis->tokenDurations});
  });
  const ASRResult result = manager.transcribe(samples);
  EXPECT_EQ(transcript.result.text, result.text);
  EXPECT_EQ(transcript.result.tokenTimings, result.tokenTimings);

  // The index lists NeMo's windows for s31; both the tap and the transcript must produce exactly
  // that many.
  const json& expected = (*index_)["recordings"]["s31"]["windows"];
  ASSERT_EQ(tapped.size(), expected.size());
  ASSERT_EQ(transcript.windows.size(), expected.size());
  for (std::size_t k = 0; k < tapped.size(); ++k) {
    SCOPED_TRACE("w" + std::to_string(k));
    const std::string stem = "w" + std::to_string(k) + ".";
    const TranscriptWindow& window = transcript.windows[k];
    EXPECT_EQ(window.audioLength, expected[k]["audio_length"].get<std::int64_t>());
    EXPECT_EQ(window.featureLength, expected[k]["feature_length"].get<std::int64_t>());
    EXPECT_EQ(window.encoderLength, expected[k]["encoder_length"].get<std::int64_t>());
    // The shapes are fixed per window whatever the audio length, so featureLength and
    // encoderLength give how many of the 1501 and 188 frames are valid.
    EXPECT_EQ(window.featureShape, (std::vector<std::int64_t>{1, 128, 1501}));
    EXPECT_EQ(window.encoderShape, (std::vector<std::int64_t>{1, 64, 188}));
    EXPECT_EQ(window.featureShape, tapped[k].featureShape);
    EXPECT_EQ(window.encoderShape, tapped[k].encoderShape);
    // One count per window, equal to the number of tokens the tapped hypothesis decoded in it.
    EXPECT_EQ(window.tokenCount, tapped[k].tokens.size());

    const auto features = readFloats(dumps / "windows" / (stem + "features.f32"));
    const auto encoder = readFloats(dumps / "windows" / (stem + "encoder.f32"));
    // The dumped bytes must equal what the tap saw exactly; a tolerance applies only against
    // NeMo's reference dumps.
    EXPECT_EQ(features, tapped[k].features);
    EXPECT_EQ(encoder, tapped[k].encoder);
    // Compares with NeMo's dump of the same window, given the rows, the columns and the valid
    // length, so padding frames past featureLength do not count.
    EXPECT_LE(relativeDifference(features, readFloats(kFixture / "s31" / (stem + "features.f32")),
                                 128, 1501, window.featureLength),
              kFeatureTolerance);
    EXPECT_LE(relativeDifference(encoder, readFloats(kFixture / "s31" / (stem + "encoder.f32")), 64,
                                 188, window.encoderLength),
              kEncoderTolerance);
  }
  // Exactly a features file and an encoder file per window, and nothing else in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dumps / "windows"), fs::directory_iterator()),
            static_cast<std::ptrdiff_t>(2 * tapped.size()));
}

TEST_F(FileTranscriptionTest, TheJsonTokensAreTheResultsAtTheFramesTheyWereDecodedAt) {
  for (const char* name : {"s01", "s31"}) {
    SCOPED_TRACE(name);
    FileTranscription transcription(*models_);
    // No dump folder here, so only the transcript itself is produced.
    const FileTranscript transcript = transcription.transcribe(recording(name));
    const auto document = FileTranscription::toJson(transcript);
    // tokenTimings is optional; the assertion below makes sure it holds tokens before any of them
    // is checked.
    const auto& timings = *transcript.result.tokenTimings;
    EXPECT_EQ(document["text"], transcript.result.text);
    ASSERT_EQ(document["tokens"].size(), timings.size());
    ASSERT_FALSE(timings.empty());
    const json& windows = (*index_)["recordings"][name]["windows"];
    for (std::size_t i = 0; i < timings.size(); ++i) {
      SCOPED_TRACE(i);
      const auto& token = document["tokens"][i];
      EXPECT_EQ(token["id"], timings[i].tokenId);
      EXPECT_EQ(token["piece"], timings[i].token);
      // Compared exactly, so the JSON carries the same doubles as the result, without rounding.
      EXPECT_EQ(token["start_seconds"], timings[i].startTime);
      EXPECT_EQ(token["end_seconds"], timings[i].endTime);
      EXPECT_EQ(token["confidence"], timings[i].confidence);
      const auto frame = token["frame"].get<std::int64_t>();
      const auto duration = token["duration_frames"].get<std::int64_t>();
      // Frames are 0.08 s apart, so a token at frame 25 must start at 2.0 s.
      EXPECT_DOUBLE_EQ(frame * 0.08, timings[i].startTime);
      // Some window decoded this token at this frame with this duration.
      bool decoded = false;
      // Searches each window's engine_rule lists for a position where id, frame and duration all
      // match together.
      for (const json& window : windows) {
        const json& rule = window["engine_rule"];
        for (std::size_t j = 0; j < rule["tokens"].size(); ++j) {
          // Accumulated with |=, so one match in any window is enough.
          decoded |= rule["tokens"][j] == timings[i].tokenId && rule["timestamps"][j] == frame &&
                     rule["durations"][j] == duration;
        }
      }
      EXPECT_TRUE(decoded);
    }
    // With a single window, the result is that window's decoding in order, so the whole text,
    // frame list and duration list can be compared directly.
    if (windows.size() == 1) {
      const json& rule = windows[0]["engine_rule"];
      EXPECT_EQ(document["text"], rule["text"]);
      std::vector<std::int64_t> frames, durations;
      for (const auto& token : document["tokens"]) {
        frames.push_back(token["frame"]);
        durations.push_back(token["duration_frames"]);
      }
      EXPECT_EQ(frames, rule["timestamps"].get<std::vector<std::int64_t>>());
      EXPECT_EQ(durations, rule["durations"].get<std::vector<std::int64_t>>());
    }
  }
}

// A WAV file of the given format around `data` bytes of samples; `extensible` writes the
// format as WAVE_FORMAT_EXTENSIBLE with the code as its sub-format.
std::string wavBytes(std::uint16_t code, std::uint16_t channels, std::uint32_t rate,
                     std::uint16_t bits, const std::string& data, bool extensible = false) {
  // Appends the low `bytes` bytes of value, least significant first; for example, 16000 in 4 bytes
  // gives 80 3E 00 00.
  const auto put = [](std::string& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  };
  std::string format;
  // In the extensible form the outer format code is 0xFFFE, and the real code moves into the
  // sub-format below.
  put(format, extensible ? 0xFFFE : code, 2);
  put(format, channels, 2);
  put(format, rate, 4);
  // Byte rate: 16000 Hz mono at 16 bits gives 32000 bytes per second.
  put(format, rate * channels * bits / 8, 4);
  // Block align: the bytes of one frame across all channels, 2 for mono 16-bit.
  put(format, channels * bits / 8, 2);
  put(format, bits, 2);
  if (extensible) {
    // Extension size 22, then valid bits, a channel mask of 0 and the code as the sub-format's
    // first two bytes; the 14 fixed bytes that follow complete the sub-format.
    put(format, 22, 2);
    put(format, bits, 2);
    put(format, 0, 4);
    put(format, code, 2);
    format += std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
  }
  std::string body = "WAVEfmt ";
  // A chunk's size counts its content only, not its own 8-byte header.
  put(body, static_cast<std::uint32_t>(format.size()), 4);
  body += format + "data";
  put(body, static_cast<std::uint32_t>(data.size()), 4);
  body += data;
  std::string file = "RIFF";
  // RIFF's size counts everything after the size field, starting at "WAVE".
  put(file, static_cast<std::uint32_t>(body.size()), 4);
  return file + body;
}

TEST(FileTranscriptionRecording, ReadsSixteenKilohertzMonoPcm16AndFloat32Alike) {
  testsupport::TempDir dir;
  // Each value is a multiple of 1/32768 (0.001953125 is 64/32768), so the PCM16 round trip is
  // exact and both encodings must read back equal; -1.0 maps to -32768, the int16 minimum.
  const std::vector<float> samples = {0.0f, 0.5f, -0.5f, -1.0f, 0.25f, 0.001953125f};
  std::string pcm, floats;
  for (float sample : samples) {
    const auto value = static_cast<std::int16_t>(sample * 32768.0f);
    pcm += static_cast<char>(value & 0xFF);
    pcm += static_cast<char>((value >> 8) & 0xFF);
    // The floats are appended in the host's byte order.
    floats.append(reinterpret_cast<const char*>(&sample), sizeof sample);
  }
  const std::pair<const char*, std::string> cases[] = {
      {"PCM 16-bit", wavBytes(1, 1, 16000, 16, pcm)},
      {"float 32-bit", wavBytes(3, 1, 16000, 32, floats)},
      {"float 32-bit, extensible header", wavBytes(3, 1, 16000, 32, floats, true)},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    testsupport::writeFile(dir / "a.wav", bytes);
    EXPECT_EQ(FileTranscription::readRecording(dir / "a.wav"), samples);
  }
}

TEST(FileTranscriptionRecording, RefusesEveryOtherFileWithALineThatSaysWhatItFound) {
  testsupport::TempDir dir;
  const fs::path file = dir / "a.wav";
  const std::string only =
      ": only 16 kHz mono WAV files of PCM 16-bit or float 32-bit samples are transcribed";
  const std::string cannot = "Cannot read the WAV file " + file.string() + ": ";
  // A valid 16 kHz mono PCM16 file with 64 data bytes, cut short for the truncation cases.
  const std::string pcm16k = wavBytes(1, 1, 16000, 16, std::string(64, '\x01'));
  struct Case {
    const char* name;
    std::string bytes;
    std::string line;
  };
  // Format refusals report what the header declares (rate, "channel" or "channels", encoding and
  // bits), then the fixed tail. The 24-bit cases use 63 and 60 bytes so the data holds whole
  // frames. Damaged files get the "Cannot read" prefix: 30 bytes stop inside the 16-byte fmt
  // content, which begins after byte 20.
  const Case cases[] = {
      {"stereo", wavBytes(1, 2, 16000, 16, std::string(64, '\x01')),
       file.string() + " is 16000 Hz, 2 channels, PCM 16-bit" + only},
      {"44.1 kHz", wavBytes(3, 1, 44100, 32, std::string(64, '\x01')),
       file.string() + " is 44100 Hz, 1 channel, float 32-bit" + only},
      {"8-bit", wavBytes(1, 1, 16000, 8, std::string(64, '\x80')),
       file.string() + " is 16000 Hz, 1 channel, PCM 8-bit" + only},
      {"24-bit", wavBytes(1, 1, 16000, 24, std::string(63, '\x01')),
       file.string() + " is 16000 Hz, 1 channel, PCM 24-bit" + only},
      {"24-bit stereo at 44.1 kHz, extensible header",
       wavBytes(1, 2, 44100, 24, std::string(60, '\x01'), true),
       file.string() + " is 44100 Hz, 2 channels, PCM 24-bit" + only},
      {"A-law", wavBytes(6, 1, 16000, 8, std::string(64, '\x55')),
       file.string() + " is 16000 Hz, 1 channel, A-law 8-bit" + only},
      {"not RIFF", "RIFX" + pcm16k.substr(4), cannot + "not a RIFF/WAVE file"},
      {"truncated samples", pcm16k.substr(0, pcm16k.size() - 10),
       cannot + "the data chunk is truncated"},
      {"truncated header", pcm16k.substr(0, 30), cannot + "the fmt chunk is truncated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::writeFile(file, c.bytes);
    try {
      FileTranscription::readRecording(file);
      ADD_FAILURE() << "read";
    } catch (const platform::Error& e) {
      // The description is compared whole, so any change in wording fails here.
      EXPECT_EQ(e.localizedDescription(), c.line);
    }
  }
}

TEST(FileTranscriptionSet, RefusesAFolderThatHoldsNoSetOfTheVersionAndFetchesNothing) {
  testsupport::TempDir store;
  // The folder setFolder names for v2 in this store; only that name is accepted as a v2 set
  // folder.
  const fs::path v2 = FileTranscription::setFolder(store.path(), AsrModelVersion::v2);
  fs::create_directories(v2);
  fs::create_directories(store / "my-set");
  struct Case {
    fs::path folder;
    AsrModelVersion version;
    std::string line;
  };
  // A folder with another name is refused by name, giving the expected name for the version asked
  // for; the right name that holds no files gets the "No complete" line instead.
  const Case cases[] = {
      {store / "my-set", AsrModelVersion::v2,
       (store / "my-set").string() + " is not a v2 set folder: that one is named " +
           v2.filename().string()},
      {v2, AsrModelVersion::v3,
       v2.string() + " is not a v3 set folder: that one is named parakeet-tdt-0.6b-v3-coreml"},
      {v2, AsrModelVersion::v2,
       "No complete v2 set in " + v2.string() + " (korvane-import writes one there)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    try {
      FileTranscription::loadSet(c.folder, c.version);
      ADD_FAILURE() << "loaded";
    } catch (const platform::Error& e) {
      EXPECT_EQ(e.localizedDescription(), c.line);
    }
  }
  // Loading fetches and creates nothing: the store still holds only the two empty folders.
  EXPECT_EQ(testsupport::folderContents(store.path()),
            (std::map<std::string, std::string>{{v2.filename().string(), "<folder>"},
                                                {"my-set", "<folder>"}}));
  // A trailing separator still maps to v2, and a folder with any other name maps to no version.
  EXPECT_EQ(FileTranscription::versionOfSetFolder(v2 / ""), AsrModelVersion::v2);
  EXPECT_EQ(FileTranscription::versionOfSetFolder(store / "my-set"), std::nullopt);
}

}  // namespace
}  // namespace korvane
