// The recognizer at the real widths and on a tone set.
//
// BM_DecodeWindow: the greedy decoding of one 15-second window (188 encoder frames of a
// forged full-width set: encoder 1024 wide, decoder 2 x 640, joint over a vocabulary of
// 1,025 or 8,193 with random weights, about one token per 3 frames). Counters per window:
// tokens, joint_calls, decoder_calls, and news_per_window / news_per_step (operator new
// calls during the decoding, per window and per model call, the runtime's included).
//
// BM_JointStep / BM_DecoderStep: one joint or decoder run exactly as the decoder makes it
// (strided inputs from the working set, output backings): the time per call, to set beside
// the weight-streaming bound that bench/runtime_bench prints.
//
// BM_RecognizeOnePass: a whole 15-second recognition on the full-width set (preprocessor,
// encoder, decoding, result), and BM_RecognizeToneSet: a whole 60-second recognition of a
// tone recording (four windows merged), with its real-time factor.
//
// BM_RecognizeConformerWindow / BM_RecognizeConformerRecording: a 15-second window and a
// 60-second recording of noise through the conformer benchmark set (the real model's
// mel front end and 24-layer encoder, v2 decoder and joint), with the real-time factor,
// on the runtime's default threads.

#include "engine/ASR/ANEOptimizer.hpp"
#include "engine/ASR/AsrManager.hpp"
#include "engine/ASR/BackgroundTasks.hpp"
#include "engine/ASR/TDT/TdtDecoderV2.hpp"
#include "engine/ASR/TDT/TdtDecoderV3.hpp"
#include "tools/forge/BenchmarkSet.hpp"
#include "tools/forge/ToneSet.hpp"

#include "bench/AllocationCounter.hpp"

#include "bench/Noise.hpp"
#include "bench/StoreMain.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <unistd.h>

namespace {

using korvane::AsrManager;
using korvane::AsrModels;
using korvane::AsrModelVersion;
using platform::MLFeatureProvider;
using platform::MLModel;
using platform::MLMultiArray;
using DT = platform::MLMultiArrayDataType;

// The folder that main hands to benchsupport::runWithStore; fullWidth, BM_RecognizeToneSet and
// conformerModels write their forged model sets beneath it.
std::filesystem::path gStore;

// A loaded model that counts its predictions.
class Counting final : public platform::MLModelBackend {
 public:
  // Keeps a shared reference to the loaded model, so the wrapped model outlives any MLModel built
  // over this backend.
  explicit Counting(std::shared_ptr<MLModel> inner) : inner_(std::move(inner)) {}
  const platform::MLModelDescription& description() const override {
    return inner_->modelDescription();
  }
  // Counts, then forwards to the inner model unchanged, so the decoding's results and timing path
  // match the unwrapped models apart from one increment per call.
  std::shared_ptr<MLFeatureProvider> predict(
      const MLFeatureProvider& inputs, const platform::MLPredictionOptions& options) override {
    ++calls;
    return inner_->prediction(inputs, options);
  }
  // Never reset: BM_DecodeWindow reads it after exactly one decode pass, so it holds that pass's
  // call count.
  std::uint64_t calls = 0;

 private:
  std::shared_ptr<MLModel> inner_;
};

// The models of one forged full-width set plus the encoder output for one window of noise,
// computed once so that the decoding benchmarks time the decoder and joint alone.
struct FullWidth {
  AsrModels models;
  std::shared_ptr<MLMultiArray> encoderOutput;  // [1, 1024, 188] of one window of noise
  // Valid frame count reported by the encoder, passed to the decoders alongside the fixed window
  // size of 188.
  std::int64_t encoderLength = 0;
};

using benchsupport::noise;

// Builds each vocabulary's set on first use and caches it in a function-local map. Later calls,
// including those from other benchmarks, reuse the same models and encoder output. References stay
// valid because std::map never moves its elements on insertion.
const FullWidth& fullWidth(std::int64_t vocabulary) {
  static std::map<std::int64_t, FullWidth> sets;
  auto it = sets.find(vocabulary);
  if (it != sets.end()) return it->second;
  // 1025 selects the v2 layout and model version; any other value selects v3, which here means
  // 8193.
  const forge::Layout layout = vocabulary == 1025 ? forge::Layout::v2() : forge::Layout::v3();
  const auto folder = forge::BenchmarkSet::build(layout).write(gStore);
  FullWidth set{AsrModels::load(folder, std::nullopt,
                                vocabulary == 1025 ? AsrModelVersion::v2 : AsrModelVersion::v3, {},
                                {}, forge::BenchmarkSet::memoryLimit)};
  // 240000 samples is one 15-second window at 16 kHz, the same rate recognizeConformer uses.
  auto audio = MLMultiArray::make({1, 240000}, DT::float32);
  const auto samples = noise(240000, 7);
  std::copy(samples.begin(), samples.end(), audio->data<float>());
  auto length = AsrManager::createScalarArray(240000);
  const auto features =
      AsrManager::createFeatureProvider({{"audio_signal", audio}, {"audio_length", length}});
  // The preprocessor's output provider feeds the encoder directly, so the two run back to back as
  // in a real recognition.
  const auto encoded =
      set.models.encoder->prediction(*set.models.preprocessor->prediction(*features));
  set.encoderOutput = AsrManager::extractFeatureValue(*encoded, "encoder", "no encoder output");
  // The length arrives as a one-element array; value(0) reads it out and truncates it to an
  // integer.
  set.encoderLength = static_cast<std::int64_t>(
      AsrManager::extractFeatureValue(*encoded, "encoder_length", "no length")->value(0));
  // emplace returns the new map element; the local set is moved in and not used again.
  return sets.emplace(vocabulary, std::move(set)).first->second;
}

// Resets the decoder state first, so every pass starts from the same state and decodes the same
// tokens. A fresh V2 or V3 decoder with default config is built on each call, and that
// construction falls inside the timed loop.
korvane::TdtHypothesis decode(const FullWidth& set, const MLModel& decoder, const MLModel& joint,
                              korvane::TdtDecoderState& state, std::int64_t vocabulary) {
  state.reset();
  if (vocabulary == 1025) {
    korvane::TdtDecoderV2 v2(korvane::ASRConfig::defaults());
    return v2.decodeWithTimings(set.encoderOutput, set.encoderLength, 188, decoder, joint, state);
  }
  korvane::TdtDecoderV3 v3(korvane::ASRConfig::defaults());
  return v3.decodeWithTimings(set.encoderOutput, set.encoderLength, 188, decoder, joint, state);
}

// Inputs of one joint run as the decoder makes them.
struct JointStep {
  // input is built from encoderStep and decoderStep, so both must stay declared above it: members
  // initialise in declaration order.
  std::shared_ptr<MLMultiArray> encoderStep =
      korvane::ANEOptimizer::createANEAlignedArray({1, 1024, 1}, DT::float32);
  std::shared_ptr<MLMultiArray> decoderStep =
      korvane::ANEOptimizer::createANEAlignedArray({1, 640, 1}, DT::float32);
  korvane::TdtDecoderV3::ReusableJointInput input{encoderStep, decoderStep};
  // Output backings of [1, 1, 1] that the joint writes its token, probability and duration into,
  // instead of returning fresh arrays.
  std::shared_ptr<MLMultiArray> tokenId = MLMultiArray::make({1, 1, 1}, DT::int32);
  std::shared_ptr<MLMultiArray> tokenProb = MLMultiArray::make({1, 1, 1}, DT::float32);
  std::shared_ptr<MLMultiArray> duration = MLMultiArray::make({1, 1, 1}, DT::int32);
};

void BM_JointStep(benchmark::State& state) {
  const auto& set = fullWidth(state.range(0));
  korvane::TdtDecoderV3 decoder(korvane::ASRConfig::defaults());
  const korvane::EncoderFrameView frames(set.encoderOutput, set.encoderLength, 1024);
  JointStep step;
  // The decoder vector stays fixed at 0.01 for every call; only the encoder frame changes.
  korvane::resetData(*step.decoderStep, 0.01);
  std::int64_t frame = 0;
  // Snapshot taken after all setup, so news_per_call counts only allocations made while the loop
  // runs.
  const auto newsBefore = benchsupport::allocations.load();
  for (auto _ : state) {
    auto decision =
        decoder.runJointPrepared(frames, frame, *step.decoderStep, *set.models.joint,
                                 *step.encoderStep, step.encoderStep->data<float>(), 16, step.input,
                                 step.tokenId, step.tokenProb, step.duration);
    benchmark::DoNotOptimize(decision);
    // Walks the window's frames in turn and wraps at frames.count(), so each call reads a
    // different encoder column.
    frame = (frame + 1) % frames.count();
  }
  state.counters["news_per_call"] =
      static_cast<double>(benchsupport::allocations.load() - newsBefore) /
      static_cast<double>(state.iterations());
}

void BM_DecoderStep(benchmark::State& state) {
  const auto& set = fullWidth(state.range(0));
  korvane::TdtDecoderV3 decoder(korvane::ASRConfig::defaults());
  auto decoderState = korvane::TdtDecoderState::make(2);
  auto targets = MLMultiArray::make({1, 1}, DT::int32);
  auto length = AsrManager::createScalarArray(1);
  std::int64_t token = 1;
  const auto newsBefore = benchsupport::allocations.load();
  for (auto _ : state) {
    auto run = decoder.runDecoder(token, decoderState, *set.models.decoder, targets, length);
    benchmark::DoNotOptimize(run);
    // Steps by 97 modulo vocabulary - 1, so tokens stay in 0..vocabulary-2. With 1025: 1, 98, 195,
    // …, 971, then 1068 % 1024 = 44.
    token = (token + 97) % (state.range(0) - 1);
  }
  state.counters["news_per_call"] =
      static_cast<double>(benchsupport::allocations.load() - newsBefore) /
      static_cast<double>(state.iterations());
}

void BM_DecodeWindow(benchmark::State& state) {
  const std::int64_t vocabulary = state.range(0);
  const auto& set = fullWidth(vocabulary);
  auto decoderState = korvane::TdtDecoderState::make(2);

  // One pass through counting wrappers for the number of model calls.
  auto jointBackend = std::make_unique<Counting>(set.models.joint);
  auto decoderBackend = std::make_unique<Counting>(set.models.decoder);
  Counting* jointCounter = jointBackend.get();
  Counting* decoderCounter = decoderBackend.get();
  const MLModel countedJoint(std::move(jointBackend), {});
  const MLModel countedDecoder(std::move(decoderBackend), {});
  // This untimed counted pass supplies the token, joint-call and decoder-call counters. The timed
  // loop uses the unwrapped models, so wrapper overhead is never measured.
  const std::size_t tokens =
      decode(set, countedDecoder, countedJoint, decoderState, vocabulary).ySequence.size();
  // Total model calls in one window, the divisor for news_per_step.
  const auto calls = static_cast<double>(jointCounter->calls + decoderCounter->calls);

  // The warm-up runs before the allocation snapshot, so one-time allocations stay out of the
  // per-window figures.
  decode(set, *set.models.decoder, *set.models.joint, decoderState, vocabulary);  // warm up
  const auto newsBefore = benchsupport::allocations.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        decode(set, *set.models.decoder, *set.models.joint, decoderState, vocabulary));
  }
  const double windows = static_cast<double>(state.iterations());
  const double news = static_cast<double>(benchsupport::allocations.load() - newsBefore);
  state.counters["tokens"] = static_cast<double>(tokens);
  state.counters["joint_calls"] = static_cast<double>(jointCounter->calls);
  state.counters["decoder_calls"] = static_cast<double>(decoderCounter->calls);
  state.counters["news_per_window"] = news / windows;
  // Allocations per window divided by model calls per window; for example, 940 news over 94 calls
  // gives 10 per step.
  state.counters["news_per_step"] = news / windows / calls;
}

// Recognises 15 seconds of noise on the full-width set. The shared background tasks are drained
// once before timing but not inside the loop, unlike the tone and conformer runs.
void BM_RecognizeOnePass(benchmark::State& state) {
  const auto& set = fullWidth(state.range(0));
  AsrManager manager;
  manager.initialize(set.models);
  korvane::BackgroundTasks::shared().drain();
  const auto samples = noise(240000, 9);
  for (auto _ : state) {
    auto result = manager.transcribe(samples);
    benchmark::DoNotOptimize(result);
  }
  // kIsRate divides by elapsed seconds, so audio seconds per wall second is the real-time factor:
  // 10 iterations in 1.5 s gives 150 / 1.5 = 100.
  state.counters["rtfx"] = benchmark::Counter(15.0 * static_cast<double>(state.iterations()),
                                              benchmark::Counter::kIsRate);
}

void BM_RecognizeToneSet(benchmark::State& state) {
  const forge::ToneSet set;
  // The tone set is written under gStore and loaded as v2 on each run of this benchmark; it is not
  // cached like fullWidth.
  const auto models = AsrModels::load(set.write(gStore), std::nullopt, AsrModelVersion::v2);
  std::vector<std::string> names;
  for (const auto& piece : forge::ToneSet::standardPieces(set.layout()))
    names.push_back(piece.name);
  const auto schedule = forge::Schedule::random(names, 750, 60);
  const auto samples = set.synthesize(schedule);
  AsrManager manager;
  manager.initialize(models);
  korvane::BackgroundTasks::shared().drain();
  std::size_t tokens = 0;
  for (auto _ : state) {
    // Only the last iteration's token count survives into the counter. Draining inside the loop
    // puts any background work each recognition queues into the timed cost.
    tokens = manager.transcribe(samples).tokenTimings->size();
    korvane::BackgroundTasks::shared().drain();
  }
  state.counters["tokens"] = static_cast<double>(tokens);
  state.counters["rtfx"] = benchmark::Counter(60.0 * static_cast<double>(state.iterations()),
                                              benchmark::Counter::kIsRate);
}

// The conformer set is loaded once, through a function-local static, and shared by both conformer
// benchmarks. It is written under gStore/conformer so it stays apart from the other sets in
// gStore.
const AsrModels& conformerModels() {
  static const AsrModels models = [] {
    forge::BenchmarkSetOptions options;
    options.conformer = true;
    return AsrModels::load(
        forge::BenchmarkSet::build(forge::Layout::v2(), options).write(gStore / "conformer"),
        std::nullopt, AsrModelVersion::v2, {}, {}, forge::BenchmarkSet::memoryLimit);
  }();
  return models;
}

// Builds its own manager per benchmark over the shared models. The untimed warm-up recognition
// keeps first-run costs out of the loop. The rtfx counter credits the given seconds of audio per
// iteration.
void recognizeConformer(benchmark::State& state, double seconds) {
  AsrManager manager;
  manager.initialize(conformerModels());
  korvane::BackgroundTasks::shared().drain();
  // Audio length is seconds × 16000 samples: 15 → 240000 and 60 → 960000.
  const auto samples = noise(static_cast<std::size_t>(seconds * 16000), 11);
  manager.transcribe(samples);  // warm up
  for (auto _ : state) {
    benchmark::DoNotOptimize(manager.transcribe(samples));
    korvane::BackgroundTasks::shared().drain();
  }
  state.counters["rtfx"] = benchmark::Counter(seconds * static_cast<double>(state.iterations()),
                                              benchmark::Counter::kIsRate);
}

void BM_RecognizeConformerWindow(benchmark::State& state) {
  recognizeConformer(state, 15);
}
void BM_RecognizeConformerRecording(benchmark::State& state) {
  recognizeConformer(state, 60);
}

// Each Arg is the vocabulary, which fullWidth turns into the v2 (1025) or v3 (8193) set.
BENCHMARK(BM_JointStep)->Arg(1025)->Arg(8193)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecoderStep)->Arg(1025)->Arg(8193)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeWindow)->Arg(1025)->Arg(8193)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecognizeOnePass)->Arg(1025)->Arg(8193)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecognizeToneSet)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecognizeConformerWindow)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecognizeConformerRecording)->Unit(benchmark::kMillisecond);

}  // namespace

// The store path and the program name go to benchsupport::runWithStore, which gives gStore its
// value.
int main(int argc, char** argv) {
  return benchsupport::runWithStore(argc, argv, "recognizer_bench", gStore);
}
