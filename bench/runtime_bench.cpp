// The model runtime on a transducer's decoder and joint network of the real widths, with
// random weights from uniform constants: time per call beside the time the call's weights
// take to stream from memory at this machine's measured read bandwidth.
//
// Decoder: embedding over the vocabulary, two stacked 640-wide LSTM layers, outputs
// "decoder" [1, 640, 1] and the new state written over the state it was given.
// Joint: relu(W_e . e + W_d . d + b) over an encoder width of 1024 and the decoder width
// 640, then one linear layer to the vocabulary plus 5 durations; token argmax, its
// softmax probability and the duration argmax, each into a [1, 1, 1] backing.
// Inputs are strided as the engine's aligned arrays are (stride 16 on the feature axis).
//
// The matrix library runs with the runtime's thread cap (BlasThreads.hpp) unless
// OPENBLAS_NUM_THREADS is set: run with OPENBLAS_NUM_THREADS=1 for one thread.
//
// Counters: weights_MB (bytes of weights one call reads), stream_us_1t / stream_us_all
// (those bytes at the read bandwidth of one thread / of every core), news_per_call
// (operator new calls per prediction, the result's provider and fresh arrays included).

#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/file/ModelBuilder.hpp"

#include "bench/AllocationCounter.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <new>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using platform::MLDictionaryFeatureProvider;
using platform::MLFeatureValue;
using platform::MLModel;
using platform::MLMultiArray;
using platform::MLPredictionOptions;
using platform::ModelBuilder;
using DT = platform::MLMultiArrayDataType;

constexpr std::int64_t kDecoderWidth = 640;
constexpr std::int64_t kEncoderWidth = 1024;
constexpr std::int64_t kLayers = 2;
constexpr std::int64_t kDurations = 5;

// ---- Memory bandwidth ----

// Bytes per second that `threads` threads read from a buffer far larger than any cache;
// the best of a few passes.
double readBandwidth(unsigned threads) {
  constexpr std::size_t kBytes = std::size_t{1} << 30;
  const std::size_t count = kBytes / sizeof(double);
  auto* data = static_cast<double*>(std::aligned_alloc(64, kBytes));
  std::fill(data, data + count, 1.0);
  double best = 0;
  for (int pass = 0; pass < 4; ++pass) {
    std::vector<double> sums(threads, 0);
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        const std::size_t begin = count / threads * t;
        const std::size_t end = t + 1 == threads ? count : count / threads * (t + 1);
        double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
        for (std::size_t i = begin; i + 4 <= end; i += 4) {
          s0 += data[i];
          s1 += data[i + 1];
          s2 += data[i + 2];
          s3 += data[i + 3];
        }
        sums[t] = s0 + s1 + s2 + s3;
      });
    }
    for (auto& w : workers) w.join();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(sums.data());
    best = std::max(best, kBytes / seconds);
  }
  std::free(data);
  return best;
}

double gBandwidthOne = 0;
double gBandwidthAll = 0;

// ---- Models ----

std::filesystem::path gFolder;

std::shared_ptr<MLModel> load(const ModelBuilder& builder, const std::string& name) {
  const auto folder = gFolder / (name + ".mlmodelc");
  builder.write(folder);
  return MLModel::load(folder, {platform::MLComputeUnits::cpuOnly, true});
}

std::shared_ptr<MLModel> decoder(std::int64_t vocabulary) {
  ModelBuilder b;
  const auto targets = b.input("targets", DT::int32, {1, 1});
  b.input("target_length", DT::int32, {1});
  const auto h = b.input("h_in", DT::float32, {kLayers, 1, kDecoderWidth});
  const auto c = b.input("c_in", DT::float32, {kLayers, 1, kDecoderWidth});
  const auto embedding = b.uniform(DT::float32, {vocabulary, kDecoderWidth}, 1, -1, 1);
  const double scale = 1.0 / std::sqrt(static_cast<double>(kDecoderWidth));
  std::vector<ModelBuilder::LstmLayer> layers;
  for (std::uint64_t l = 0; l < kLayers; ++l) {
    layers.push_back(
        {b.uniform(DT::float32, {4 * kDecoderWidth, kDecoderWidth}, 10 + l, -scale, scale),
         b.uniform(DT::float32, {4 * kDecoderWidth, kDecoderWidth}, 20 + l, -scale, scale),
         b.uniform(DT::float32, {4 * kDecoderWidth}, 30 + l, -scale, scale)});
  }
  const auto step = b.lstm(b.gather(embedding, targets), h, c, layers);  // x [1, 1, 640]
  b.output("decoder", b.transpose(step.y, {1, 2, 0}));
  b.output("h_out", step.h);
  b.output("c_out", step.c);
  return load(b, "Decoder" + std::to_string(vocabulary));
}

std::shared_ptr<MLModel> joint(std::int64_t vocabulary) {
  ModelBuilder b;
  const auto e =
      b.reshape(b.input("encoder_step", DT::float32, {1, kEncoderWidth, 1}), {1, kEncoderWidth});
  const auto d =
      b.reshape(b.input("decoder_step", DT::float32, {1, kDecoderWidth, 1}), {1, kDecoderWidth});
  const double se = 1.0 / std::sqrt(static_cast<double>(kEncoderWidth));
  const double sd = 1.0 / std::sqrt(static_cast<double>(kDecoderWidth));
  const auto hidden = b.relu(
      b.add(b.linear(e, b.uniform(DT::float32, {kDecoderWidth, kEncoderWidth}, 1, -se, se),
                     b.uniform(DT::float32, {kDecoderWidth}, 2, -se, se)),
            b.linear(d, b.uniform(DT::float32, {kDecoderWidth, kDecoderWidth}, 3, -sd, sd))));
  const auto logits =
      b.linear(hidden, b.uniform(DT::float32, {vocabulary + kDurations, kDecoderWidth}, 4, -sd, sd),
               b.uniform(DT::float32, {vocabulary + kDurations}, 5, -sd, sd));
  const auto tokens = b.slice(logits, {0, 0}, {1, vocabulary});
  const auto durations = b.slice(logits, {0, vocabulary}, {1, vocabulary + kDurations});
  b.output("token_id", b.argmax(tokens, 1));
  b.output("token_prob", b.reduceMax(b.softmax(tokens, 1), {1}));
  b.output("duration", b.argmax(durations, 1));
  return load(b, "JointDecision" + std::to_string(vocabulary));
}

// A [1, n, 1] float array with stride 16 on axis 1, as the engine allocates them.
std::shared_ptr<MLMultiArray> alignedColumn(std::int64_t n) {
  void* block = std::aligned_alloc(64, static_cast<std::size_t>(16 * n) * sizeof(float));
  std::fill_n(static_cast<float*>(block), 16 * n, 0.01f);
  return MLMultiArray::make(block, {1, n, 1}, DT::float32, {16 * n, 16, 1},
                            [](void* p) { std::free(p); });
}

void report(benchmark::State& state, double weightBytes, std::uint64_t news) {
  state.counters["weights_MB"] = weightBytes / 1e6;
  state.counters["stream_us_1t"] = weightBytes / gBandwidthOne * 1e6;
  state.counters["stream_us_all"] = weightBytes / gBandwidthAll * 1e6;
  state.counters["news_per_call"] =
      static_cast<double>(news) / static_cast<double>(state.iterations());
}

void BM_Decoder(benchmark::State& state) {
  const std::int64_t vocabulary = state.range(0);
  auto model = decoder(vocabulary);
  auto targets = MLMultiArray::make({1, 1}, DT::int32);
  auto length = MLMultiArray::make({1}, DT::int32);
  length->setValue(0, 1);
  auto h = MLMultiArray::make({kLayers, 1, kDecoderWidth}, DT::float32);
  auto c = MLMultiArray::make({kLayers, 1, kDecoderWidth}, DT::float32);
  MLDictionaryFeatureProvider inputs({{"targets", MLFeatureValue::withMultiArray(targets)},
                                      {"target_length", MLFeatureValue::withMultiArray(length)},
                                      {"h_in", MLFeatureValue::withMultiArray(h)},
                                      {"c_in", MLFeatureValue::withMultiArray(c)}});
  MLPredictionOptions options;
  options.outputBackings = {{"h_out", h}, {"c_out", c}};
  std::int32_t token = 0;
  model->prediction(inputs, options);  // the first call makes nothing new afterwards
  const auto newsBefore = benchsupport::allocations.load();
  for (auto _ : state) {
    targets->setValue(0, token);
    token = (token + 97) % static_cast<std::int32_t>(vocabulary);
    auto result = model->prediction(inputs, options);
    benchmark::DoNotOptimize(result);
  }
  const double lstmBytes =
      kLayers * (2.0 * 4 * kDecoderWidth * kDecoderWidth + 4 * kDecoderWidth) * sizeof(float);
  report(state, lstmBytes + kDecoderWidth * sizeof(float),
         benchsupport::allocations.load() - newsBefore);
}

void BM_Joint(benchmark::State& state) {
  const std::int64_t vocabulary = state.range(0);
  auto model = joint(vocabulary);
  auto e = alignedColumn(kEncoderWidth);
  auto d = alignedColumn(kDecoderWidth);
  MLDictionaryFeatureProvider inputs({{"encoder_step", MLFeatureValue::withMultiArray(e)},
                                      {"decoder_step", MLFeatureValue::withMultiArray(d)}});
  MLPredictionOptions options;
  options.outputBackings = {{"token_id", MLMultiArray::make({1, 1, 1}, DT::int32)},
                            {"token_prob", MLMultiArray::make({1, 1, 1}, DT::float32)},
                            {"duration", MLMultiArray::make({1, 1, 1}, DT::int32)}};
  model->prediction(inputs, options);
  const auto newsBefore = benchsupport::allocations.load();
  std::int64_t frame = 0;
  for (auto _ : state) {
    e->setValue(frame++ % kEncoderWidth, 0.02);
    auto result = model->prediction(inputs, options);
    benchmark::DoNotOptimize(result);
  }
  const double bytes =
      (kDecoderWidth * kEncoderWidth + kDecoderWidth + kDecoderWidth * kDecoderWidth +
       (vocabulary + kDurations) * (kDecoderWidth + 1)) *
      static_cast<double>(sizeof(float));
  report(state, bytes, benchsupport::allocations.load() - newsBefore);
}

BENCHMARK(BM_Decoder)->Arg(1025)->Arg(8193)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Joint)->Arg(1025)->Arg(8193)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  gBandwidthOne = readBandwidth(1);
  gBandwidthAll = readBandwidth(cores);
  std::cout << "read bandwidth: " << gBandwidthOne / 1e9 << " GB/s with 1 thread, "
            << gBandwidthAll / 1e9 << " GB/s with " << cores << " threads\n";
  char pattern[] = "/tmp/runtime_bench-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  gFolder = pattern;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(gFolder);
  return 0;
}
