// korvane-transcribe: recognises a WAV file with a model set of the store and prints the
// text.
//   korvane-transcribe <file.wav> [--version v2|v3] [--store <folder> | --set <folder>]
//                      [--json <file>|-] [--dump <folder>]
// The file is 16 kHz mono, PCM 16-bit or float 32-bit. The set is the version's (v2, the
// English one, unless given; the application's default too) in the engine's store
// (AsrModels::modelStoreDirectory()) or the store given, or the set folder given (its name
// says its version). --json writes the tokens with their frames and times and the windows
// as JSON to the file, or to standard output in place of the text; --dump writes each
// window's features and encoder output there (w<k>.features.f32, w<k>.encoder.f32, raw
// little-endian float32). Exits 0 with the text; 2 for bad arguments; 1 with one line on
// standard error on any other error; 130 after Control-C or a stop request (SIGTERM,
// SIGHUP), within about a second; a second one ends the process at once.

#include "engine/ASR/CancellationError.hpp"
#include "engine/Shared/AppLogger.hpp"
#include "engine/Shared/SignalStop.hpp"
#include "engine/Transcribe/FileTranscription.hpp"
#include "platform/base/Environment.hpp"

#include <fstream>
#include <iostream>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;
using korvane::AsrModels;
using korvane::AsrModelVersion;
using korvane::FileTranscription;

int usage() {
  std::cerr << "usage: korvane-transcribe <file.wav> [--version v2|v3] "
               "[--store <folder> | --set <folder>] [--json <file>|-] [--dump <folder>]\n";
  return 2;
}

std::string jsonText(const korvane::FileTranscript& transcript) {
  return FileTranscription::toJson(transcript)
             .dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) +
         "\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> file, version, store, set, json, dump;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    std::optional<std::string>* option = arg == "--version" ? &version
                                         : arg == "--store" ? &store
                                         : arg == "--set"   ? &set
                                         : arg == "--json"  ? &json
                                         : arg == "--dump"  ? &dump
                                                            : nullptr;
    if (option && i + 1 < argc) {
      *option = argv[++i];
    } else if (option || (arg.size() > 1 && arg[0] == '-') || file) {
      return usage();
    } else {
      file = arg;
    }
  }
  if (!file || (store && set)) return usage();
  std::optional<AsrModelVersion> chosen;
  if (version == "v2") chosen = AsrModelVersion::v2;
  if (version == "v3") chosen = AsrModelVersion::v3;
  if (version && !chosen) {
    std::cerr << "korvane-transcribe: unknown version " << *version << " (v2 or v3)\n";
    return 2;
  }

  // The engine's progress lines are for its developers; its warnings still show.
  if (!platform::environmentValue("KORVANE_LOG_LEVEL"))
    korvane::LogConsole::shared().setMinimumLevel(korvane::AppLogger::Level::warning);
  const auto finish = [](int status) {
    korvane::LogConsole::shared().drain();
    return status;
  };

  try {
    // Control-C and the others become a stop request; a second one ends the process.
    korvane::SignalStop stop;
    fs::path folder;
    AsrModelVersion setVersion = chosen.value_or(AsrModelVersion::v2);
    if (set) {
      folder = *set;
      const auto named = FileTranscription::versionOfSetFolder(folder);
      if (!chosen && named) setVersion = *named;
    } else {
      folder = FileTranscription::setFolder(
          store ? fs::path(*store) : AsrModels::modelStoreDirectory(), setVersion);
    }
    const std::vector<float> samples = FileTranscription::readRecording(*file);
    const AsrModels models = FileTranscription::loadSet(folder, setVersion, stop.token());
    FileTranscription transcription(models);
    const auto transcript = transcription.transcribe(
        samples, dump ? std::optional<fs::path>(*dump) : std::nullopt, stop.token());
    if (json && *json != "-") {
      std::ofstream out(*json, std::ios::binary | std::ios::trunc);
      out << jsonText(transcript);
      out.close();
      if (!out) throw platform::Error("Korvane.Transcribe", 4, "Could not write " + *json);
    }
    if (json == "-") {
      std::cout << jsonText(transcript);
    } else {
      std::cout << transcript.result.text << "\n";
    }
    std::cout.flush();
    if (!std::cout) throw platform::Error("Korvane.Transcribe", 4, "Could not write the output");
    return finish(0);
  } catch (const korvane::CancellationError&) {
    std::cerr << "korvane-transcribe: stopped\n";
    return finish(130);
  } catch (const std::exception& e) {
    std::cerr << "korvane-transcribe: " << platform::describe(e) << "\n";
    return finish(1);
  }
}
