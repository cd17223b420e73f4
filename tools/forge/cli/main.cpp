// forge: writes model sets, recordings and expected transcripts.
//
//   forge set [--layout v2|v3|fused] [--kind tone|null|bench|conformer] [--weights made|blob]
//             [--encoder-time-major] [--decoder-time-major] [--vocabulary array|object]
//             [--fault <fault>] [--hub]
//             <store root>            (--hub: <root>/<owner>/<repository>, as a hub serves it)
//             bench: the full-width benchmark set with the stand-in front end; conformer: with
//             the mel front end and the 24-layer conformer encoder. --weights blob stores
//             their weights in the files as a real set does (the conformer's: 2.4 GB).
//   forge recording [--layout ...] --schedule "<schedule>" [--rate <Hz>] [--offset <s>]
//             [--stretch <factor>] [--noise <peak>] [--amplitude <peak>] [--float] <file.wav>
//   forge expect [--layout ...] --schedule "<schedule>"
//   forge checkpoint --shape v2|v3|tiny --out <file.nemo> [--layers N] [--seed S]
//             [--dtype float32|float16|bfloat16] [--gzip]
//             a NeMo checkpoint of the real form with seeded weights (v2: 2.5 GB).
//   forge checkpoint-set --shape v2|v3|tiny --out <set folder> [--layers N] [--seed S]
//             [--dtype float32|float16|bfloat16]
//             the model set that checkpoint imports into, written straight from its weights.
//
// A schedule is "_:3 hel:3 lo:2 ...": silence or a piece, and its length in 80 ms frames.
#include "tools/forge/BenchmarkSet.hpp"
#include "tools/forge/CheckpointSet.hpp"
#include "tools/forge/NullSet.hpp"
#include "tools/forge/SyntheticCheckpoint.hpp"
#include "tools/forge/ToneSet.hpp"
#include "tools/forge/WavFile.hpp"

#include "platform/base/Error.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace {

// Printed to stdout when help is asked for, and to stderr when no command is given.
constexpr const char* kUsage =
    "usage: forge set [--layout v2|v3|fused] [--kind tone|null|bench|conformer]\n"
    "                 [--weights made|blob] [--encoder-time-major] [--decoder-time-major]\n"
    "                 [--vocabulary array|object] [--fault <fault>] [--hub] <store root>\n"
    "       forge recording [--layout ...] --schedule \"<schedule>\" [--rate <Hz>]\n"
    "                 [--offset <s>] [--stretch <factor>] [--noise <peak>] [--amplitude <peak>]\n"
    "                 [--float] <file.wav>\n"
    "       forge expect [--layout ...] --schedule \"<schedule>\"\n"
    "       forge checkpoint --shape v2|v3|tiny --out <file.nemo> [--layers N] [--seed S]\n"
    "                 [--dtype float32|float16|bfloat16] [--gzip]\n"
    "       forge checkpoint-set --shape v2|v3|tiny --out <set folder> [--layers N]\n"
    "                 [--seed S] [--dtype float32|float16|bfloat16]\n"
    "  set writes a model set into a store (--hub: <root>/<owner>/<repository>, as a hub\n"
    "  serves it); bench and conformer are full-width benchmark sets, their weights made at\n"
    "  load or, with --weights blob, stored in the files as a real set's are; recording\n"
    "  writes a tone recording; expect prints its transcript as JSON; checkpoint writes a\n"
    "  NeMo .nemo file of the real form with seeded weights (--layers: fewer conformer\n"
    "  layers at the shape's widths); checkpoint-set writes the model set that checkpoint\n"
    "  imports into, straight from the same weights, with no .nemo file.\n"
    "  A schedule is \"_:3 hel:3 lo:2 ...\": silence or a piece, and its length in 80 ms frames.\n";

// Option keys are stored without their leading "--", and flags hold "1"; a repeated option keeps
// its last value.
struct Arguments {
  std::string command;
  std::map<std::string, std::string> options;
  std::vector<std::string> positional;

  bool has(const std::string& key) const { return options.count(key) != 0; }
  // get gives the fallback only when the option is absent; an option given with an empty value
  // returns that empty string.
  std::string get(const std::string& key, const std::string& fallback) const {
    auto it = options.find(key);
    return it == options.end() ? fallback : it->second;
  }
  // Any parse failure from std::stod, whether invalid_argument or out_of_range, is turned into a
  // platform::Error that names the option.
  double number(const std::string& key, double fallback) const {
    auto it = options.find(key);
    if (it == options.end()) return fallback;
    try {
      return std::stod(it->second);
    } catch (const std::exception&) {
      throw platform::Error("Forge", 9, "--" + key + " needs a number");
    }
  }
};

// Only these keys stand alone; any other "--key" takes the next word as its value, even when that
// word itself starts with "--".
const std::vector<std::string> kFlags = {
    "encoder-time-major", "decoder-time-major", "float", "hub", "gzip", "help"};

// Checked only against argv[1], before any parsing, so "forge help" works without a command.
bool asksForHelp(const std::string& word) {
  return word == "--help" || word == "-h" || word == "help";
}

// Requires argc ≥ 2, which main checks; argv[1] is always the command, and words not starting with
// "--" become positional arguments.
Arguments parse(int argc, char** argv) {
  Arguments arguments;
  arguments.command = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string word = argv[i];
    // Rewriting "-h" makes it the "help" flag instead of a positional word.
    if (word == "-h") word = "--help";
    if (word.rfind("--", 0) != 0) {
      arguments.positional.push_back(word);
      continue;
    }
    std::string key = word.substr(2);
    bool isFlag = false;
    for (const auto& flag : kFlags) isFlag = isFlag || flag == key;
    if (isFlag) {
      arguments.options[key] = "1";
    } else if (i + 1 < argc) {
      // Consumes the next word as the value, so "--rate 8000" stores rate = "8000" and skips past
      // "8000".
      arguments.options[key] = argv[++i];
    } else {
      throw platform::Error("Forge", 9, "--" + key + " needs a value");
    }
  }
  return arguments;
}

// Shared by set, recording and expect, so the same options always yield the same tone set; any
// vocabulary value other than "object" selects the array form.
forge::ToneSet toneSet(const Arguments& arguments) {
  forge::ToneSetOptions options;
  options.layout = forge::Layout::named(arguments.get("layout", "v2"));
  options.encoderTimeMajor = arguments.has("encoder-time-major");
  options.decoderTimeMajor = arguments.has("decoder-time-major");
  options.vocabularyForm = arguments.get("vocabulary", "array") == "object"
                               ? forge::VocabularyForm::object
                               : forge::VocabularyForm::array;
  options.fault = forge::Fault::parse(arguments.get("fault", "none"));
  return forge::ToneSet(options);
}

// Demands exactly one positional argument; none or two or more both throw.
std::string onlyPositional(const Arguments& arguments, const char* what) {
  if (arguments.positional.size() != 1)
    throw platform::Error("Forge", 9, std::string("Give one ") + what);
  return arguments.positional[0];
}

int writeSet(const Arguments& arguments) {
  const std::string root = onlyPositional(arguments, "store root");
  const std::string kind = arguments.get("kind", "tone");
  // The layout is parsed here for the null and benchmark kinds; the tone kind parses it again
  // inside toneSet.
  const forge::Layout layout = forge::Layout::named(arguments.get("layout", "v2"));
  forge::ModelSet set;
  if (kind == "tone") {
    set = toneSet(arguments).build();
  } else if (kind == "null") {
    set = forge::NullSet::build(layout);
  } else if (kind == "bench" || kind == "conformer") {
    forge::BenchmarkSetOptions options;
    options.conformer = kind == "conformer";
    // --weights is read and checked only for bench and conformer, and is ignored for the other
    // kinds.
    const std::string weights = arguments.get("weights", "made");
    if (weights != "made" && weights != "blob")
      throw platform::Error("Forge", 9, "Unknown weights \"" + weights + "\" (made, blob)");
    options.weights = weights == "blob" ? forge::WeightForm::blob : forge::WeightForm::made;
    set = forge::BenchmarkSet::build(layout, options);
  } else {
    throw platform::Error("Forge", 9,
                          "Unknown kind \"" + kind + "\" (tone, null, bench, conformer)");
  }
  // Prints the folder that was written, so scripts can capture it from stdout.
  const auto folder = arguments.has("hub") ? set.writeHubRepository(root) : set.write(root);
  std::cout << folder.string() << "\n";
  return 0;
}

int writeRecording(const Arguments& arguments) {
  const std::string path = onlyPositional(arguments, "WAV file");
  const forge::ToneSet set = toneSet(arguments);
  forge::SynthesisOptions options;
  // The cast truncates toward zero, so "--rate 22050.7" renders at 22050 Hz; the render rejects
  // rates below 1.
  options.sampleRate = static_cast<std::int64_t>(arguments.number("rate", 16000));
  options.startOffsetSeconds = arguments.number("offset", 0);
  options.stretch = arguments.number("stretch", 1);
  options.noiseAmplitude = arguments.number("noise", 0);
  options.amplitude = arguments.number("amplitude", options.amplitude);
  forge::WavAudio audio;
  // The file is labelled with the same rate the samples were rendered at.
  audio.sampleRate = options.sampleRate;
  audio.encoding = arguments.has("float") ? forge::WavEncoding::float32 : forge::WavEncoding::pcm16;
  audio.samples = set.synthesize(forge::Schedule::parse(arguments.get("schedule", "")), options);
  forge::WavFile::write(path, audio);
  return 0;
}

// Prints the transcript of the frame-aligned recording of the schedule; the recording options such
// as rate, offset, stretch and noise are not read here.
int printExpected(const Arguments& arguments) {
  const forge::ToneSet set = toneSet(arguments);
  const forge::Transcript transcript =
      set.expect(forge::Schedule::parse(arguments.get("schedule", "")));
  nlohmann::json tokens = nlohmann::json::array();
  for (const auto& token : transcript.tokens) {
    tokens.push_back({{"tokenId", token.tokenId},
                      {"token", token.token},
                      {"frame", token.frame},
                      {"duration", token.duration},
                      {"probability", token.probability},
                      {"startTime", token.startSeconds},
                      {"endTime", token.endSeconds}});
  }
  // Keys come out in string order in the dump, because nlohmann::json's default object sorts them.
  nlohmann::json json = {
      {"text", transcript.text}, {"confidence", transcript.confidence}, {"tokens", tokens}};
  std::cout << json.dump(2) << "\n";
  return 0;
}

// The whole text must be a non-negative integer; "12" gives 12, while "12a", "-1" and an empty
// value all throw, and an absent option returns the fallback.
std::int64_t wholeNumber(const Arguments& arguments, const std::string& key,
                         std::int64_t fallback) {
  if (!arguments.has(key)) return fallback;
  const std::string text = arguments.get(key, "");
  std::size_t used = 0;
  long long value = -1;
  try {
    value = std::stoll(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used != text.size() || value < 0 || text.empty())
    throw platform::Error("Forge", 9, "--" + key + " needs a whole number");
  return value;
}

// The shape and options of `checkpoint` and `checkpoint-set`, whose output is --out.
std::pair<korvane::conformer::SetShape, forge::SyntheticCheckpointOptions> checkpointRequest(
    const Arguments& arguments, const std::string& out) {
  if (!arguments.positional.empty())
    throw platform::Error("Forge", 9,
                          arguments.command + " takes --out " + out + ", no other argument");
  if (!arguments.has("out"))
    throw platform::Error("Forge", 9, arguments.command + " needs --out " + out);
  if (!arguments.has("shape"))
    throw platform::Error("Forge", 9, arguments.command + " needs --shape v2|v3|tiny");
  const auto shape = forge::SyntheticCheckpoint::named(arguments.get("shape", ""));
  forge::SyntheticCheckpointOptions options;
  // The seed defaults to 1 and the layer count to 0 when they are not given.
  options.seed = static_cast<std::uint64_t>(wholeNumber(arguments, "seed", 1));
  options.layers = wholeNumber(arguments, "layers", 0);
  options.gzip = arguments.has("gzip");
  // Only these three spellings are accepted, and anything else throws listing them.
  const std::string dtype = arguments.get("dtype", "float32");
  if (dtype == "float32") {
    options.floatType = forge::ElementType::float32;
  } else if (dtype == "float16") {
    options.floatType = forge::ElementType::float16;
  } else if (dtype == "bfloat16") {
    options.floatType = forge::ElementType::bfloat16;
  } else {
    throw platform::Error("Forge", 9,
                          "Unknown dtype \"" + dtype + "\" (float32, float16, bfloat16)");
  }
  return {shape, options};
}

int writeCheckpoint(const Arguments& arguments) {
  // Prints the --out path once the write returns, since a failed write would have thrown first.
  const auto [shape, options] = checkpointRequest(arguments, "<file.nemo>");
  forge::SyntheticCheckpoint::write(arguments.get("out", ""), shape, options);
  std::cout << arguments.get("out", "") << "\n";
  return 0;
}

int writeCheckpointSet(const Arguments& arguments) {
  const auto [shape, options] = checkpointRequest(arguments, "<set folder>");
  forge::CheckpointSet::write(arguments.get("out", ""), shape, options);
  std::cout << arguments.get("out", "") << "\n";
  return 0;
}

}  // namespace

// Help given as the first word goes to stdout with exit 0; no command at all prints the usage to
// stderr with exit 1.
int main(int argc, char** argv) {
  if (argc >= 2 && asksForHelp(argv[1])) {
    std::cout << kUsage;
    return 0;
  }
  if (argc < 2) {
    std::cerr << kUsage;
    return 1;
  }
  try {
    const Arguments arguments = parse(argc, argv);
    // The parsed help flag covers "--help" or "-h" placed anywhere after the command.
    if (arguments.has("help")) {  // after a command, e.g. `forge set --help`
      std::cout << kUsage;
      return 0;
    }
    if (arguments.command == "set") return writeSet(arguments);
    if (arguments.command == "recording") return writeRecording(arguments);
    if (arguments.command == "expect") return printExpected(arguments);
    if (arguments.command == "checkpoint") return writeCheckpoint(arguments);
    if (arguments.command == "checkpoint-set") return writeCheckpointSet(arguments);
    // An unknown command throws into the same handler as every other error, so it too exits with
    // 1.
    throw platform::Error(
        "Forge", 9,
        "Unknown command \"" + arguments.command +
            "\" (set, recording, expect, checkpoint, checkpoint-set; --help for the "
            "usage)");
  } catch (const std::exception& error) {
    // Every std::exception, including platform::Error, is reported on one stderr line prefixed
    // with "forge:", and the exit code is 1.
    std::fprintf(stderr, "forge: %s\n", platform::describe(error).c_str());
    return 1;
  }
}
