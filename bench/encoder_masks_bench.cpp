// What the conformer encoder's length masks cost: the v2 benchmark set's encoder
// (tools/forge/BenchmarkSet.hpp, 24 FastConformer layers 1024 wide, seeded weights) built
// twice from the same weights, with its masks and without them
// (ConformerGraph::setLengthMasks), both loaded, then one 15-second window (a full one, 1501
// feature frames, where the two give the same output) through each in turn, A B A B.
//
// BM_EncoderMasks/threads:T/blob:B: T runtime threads; B the weights' form ("made" at load,
// or "blob": stored in the files and read from the mapping, as a real set holds them; the
// blob encoders take 2.4 GB of disk each, written once into the store). Counters:
//   masked_ms, unmasked_ms   the median window time of each
//   ratio                    the median of the pairs' masked ÷ unmasked (the goal is at most
//                            1.05); ratio_low, ratio_high the pairs' least and greatest
//   pairs                    how many pairs the figures are over (the benchmark's iterations)
//
//   encoder_masks_bench [benchmark flags]   (TMPDIR holds the store)

#include "engine/ASR/AsrManager.hpp"
#include "platform/coreml/compute/BlasThreads.hpp"
#include "platform/coreml/MLModel.hpp"
#include "tools/forge/BenchmarkSet.hpp"

#include "bench/Noise.hpp"
#include "bench/StoreMain.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using korvane::AsrManager;
using platform::MLModel;
using platform::MLMultiArray;
using Clock = std::chrono::steady_clock;

std::filesystem::path gStore;

// The v2 benchmark set's encoder, with or without its masks, written into the store and
// loaded.
std::shared_ptr<MLModel> encoder(forge::WeightForm form, bool masks) {
  forge::BenchmarkSetOptions options;
  options.conformer = true;
  options.weights = form;
  options.encoderMasks = masks;
  const std::string name = std::string(form == forge::WeightForm::blob ? "blob" : "made") +
                           (masks ? "-masked" : "-unmasked");
  const auto folder = gStore / name;
  if (!std::filesystem::exists(folder / "coremldata.bin")) {
    auto set = forge::BenchmarkSet::build(forge::Layout::v2(), options);
    set.models.at(forge::ModelRole::encoder).write(folder);
  }
  return MLModel::load(folder, {},
                       form == forge::WeightForm::blob ? MLModel::kDefaultMemoryLimit
                                                       : forge::BenchmarkSet::memoryLimit);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

void BM_EncoderMasks(benchmark::State& state) {
  platform::setRuntimeThreadCount(static_cast<int>(state.range(0)));
  const auto form = state.range(1) != 0 ? forge::WeightForm::blob : forge::WeightForm::made;
  state.SetLabel(form == forge::WeightForm::blob ? "blob" : "made");
  const auto masked = encoder(form, true);
  const auto unmasked = encoder(form, false);
  const std::int64_t bins = 128, frames = 1501;
  auto mel = MLMultiArray::make({1, bins, frames}, platform::MLMultiArrayDataType::float32);
  const auto values = benchsupport::noise(static_cast<std::size_t>(bins * frames), 3, 1.0f);
  std::copy(values.begin(), values.end(), mel->data<float>());
  const auto input = AsrManager::createFeatureProvider(
      {{"mel", mel}, {"mel_length", AsrManager::createScalarArray(static_cast<int>(frames))}});
  auto run = [&](MLModel& model) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(model.prediction(*input));
    return std::chrono::duration<double>(Clock::now() - t0).count();
  };
  // Warm up: the arenas, the mapped weights' pages, the threads.
  run(*masked);
  run(*unmasked);
  std::vector<double> withMasks, without, ratios;
  for (auto _ : state) {
    // Which goes first alternates, so that neither always follows the other.
    const bool maskedFirst = withMasks.size() % 2 == 0;
    const double a = maskedFirst ? run(*masked) : run(*unmasked);
    const double b = maskedFirst ? run(*unmasked) : run(*masked);
    withMasks.push_back(maskedFirst ? a : b);
    without.push_back(maskedFirst ? b : a);
    ratios.push_back(withMasks.back() / without.back());
    state.SetIterationTime(withMasks.back());
  }
  state.counters["masked_ms"] = median(withMasks) * 1e3;
  state.counters["unmasked_ms"] = median(without) * 1e3;
  state.counters["ratio"] = median(ratios);
  state.counters["ratio_low"] = *std::min_element(ratios.begin(), ratios.end());
  state.counters["ratio_high"] = *std::max_element(ratios.begin(), ratios.end());
  state.counters["pairs"] = static_cast<double>(ratios.size());
}

BENCHMARK(BM_EncoderMasks)
    ->ArgNames({"threads", "blob"})
    ->Args({4, 0})
    ->Args({4, 1})
    ->Args({1, 1})
    ->Iterations(15)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return benchsupport::runWithStore(argc, argv, "encoder_masks_bench", gStore);
}
