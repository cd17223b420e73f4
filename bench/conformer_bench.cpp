// The model runtime at the real model's size, as ratios measured in one run.
//
// Each benchmark that runs the conformer benchmark set (tools/forge/BenchmarkSet.hpp) runs
// it in both forms, labelled: "made" (its weights made at load) and "blob" (the same weights
// stored in the files, as a real set holds them, read from the mapped file; loaded within the
// default memory limit, as the application loads a set). Only one of the two is loaded at a
// time.
//
// BM_EncoderVsProducts/threads:T/blob:B: one 15-second window through the set's encoder
// (8x subsampling, 24 FastConformer layers 1024 wide) on T threads, and in the same iteration
// every matrix product of that encoder made the way the runtime makes them
// (platform/coreml/compute/MatrixProduct.hpp: blocks of columns on the runtime's threads; the heads
// of a batched product side by side, each on one thread), on buffers of their own. The linear
// layers' weights are read as that set's are: for the made set from memory, packed; for the
// blob set from a mapped file, as stored. Counters: encoder_ms, products_ms, ratio (encoder ÷
// products; the goal is at most 1.15), rtfx (15 s ÷ encoder time).
//
// BM_WindowVsProducts/threads:T/blob:B: a whole 15-second recognition (mel front end, encoder,
// greedy decoding of the v2 decoder and joint) against the same products. Counters: window_ms,
// products_ms, ratio (the goal is at most 1.2), rtfx; and where the window's time goes, the
// two models and the decoding run alone afterwards: preprocessor_ms, encoder_ms,
// encoder_ratio (encoder ÷ products), decoding_ms, rest_ms (the window less the three: the
// recognizer's own work, and the noise between runs).
//
// BM_SquareVsWideProducts/threads:T: the encoder's linear layers alone, on packed weights
// (copies taken in turn, so that none is in cache): 188x1024 . 1024x1024 (attention
// projections, pointwise convolutions), 188x1024 . 1024x4096 (the feed-forwards' first) and
// 188x4096 . 4096x1024 (their second), each run 24 times an iteration. Counters: square,
// wide and deep (GFLOP/s of each), square_vs_wide (square ÷ wide; the goal on 4 threads is
// at least 0.8).
//
// BM_OpVsLoop/<op>/T: one op's kernel against a straightforward C++ loop over the same
// data on one thread: layer_norm [188, 1024], silu [188, 4096], glu [188, 2048],
// softmax [8, 188, 188], depthwise conv1d [1, 1024, 188] kernel 9. Counter: speed (loop
// time ÷ op time; the goal is at least 0.9 on one thread and above 1 on four). Its Time is
// that of ten runs of the op.
//
// BM_LongRecordingMemory/threads:T/blob:B: resident memory while one 15-second window and then
// a 4-minute recording are recognised on T threads. Counters (MB):
//  - loaded_MB: resident once the set has loaded, of it loaded_file_MB backed by files (the
//    blob set's mapped weights) and loaded_anon_MB by nothing (what the runtime made);
//  - window_peak_over_loaded_MB: the peak while the window is recognised, less loaded_MB (the
//    runtime's working memory for a window);
//  - peak_over_loaded_MB: the peak while the 4-minute recording is recognised, less loaded_MB
//    (the goal is at most 40);
//  - peak_over_window_MB: the same peak less the resident memory left after the window: what
//    the long recording adds to that, not the peak over the loaded state;
//  - after_file_MB, after_anon_MB: resident after the recording, split as above.

#include "engine/ASR/AsrManager.hpp"
#include "engine/ASR/BackgroundTasks.hpp"
#include "platform/coreml/compute/BlasThreads.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/file/MappedFile.hpp"
#include "platform/coreml/compute/MatrixProduct.hpp"
#include "platform/coreml/ops/ModelOp.hpp"
#include "platform/coreml/compute/ParallelFor.hpp"
#include "tools/forge/BenchmarkSet.hpp"

#include "bench/Noise.hpp"
#include "bench/StoreMain.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>
#include <unistd.h>

namespace {

using korvane::AsrManager;
using korvane::AsrModels;
using korvane::AsrModelVersion;
using platform::MLModel;
using platform::MLMultiArray;
using Clock = std::chrono::steady_clock;
using DT = platform::MLMultiArrayDataType;

std::filesystem::path gStore;
constexpr double kWindowSeconds = 15.0;

double seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

using benchsupport::noise;

using forge::WeightForm;

WeightForm weightForm(const benchmark::State& state) {
  return state.range(1) != 0 ? WeightForm::blob : WeightForm::made;
}

const char* formName(WeightForm form) {
  return form == WeightForm::blob ? "blob" : "made";
}

// The set of that form, written once into a store of its own (the blob set takes a few
// minutes: 2.4 GB of weights).
std::filesystem::path conformerFolder(WeightForm form) {
  static std::map<WeightForm, std::filesystem::path> folders;
  auto& folder = folders[form];
  if (folder.empty()) {
    forge::BenchmarkSetOptions options;
    options.conformer = true;
    options.weights = form;
    folder =
        forge::BenchmarkSet::build(forge::Layout::v2(), options).write(gStore / formName(form));
  }
  return folder;
}

// The set of that form, loaded; the other one is unloaded first, so that each is measured
// alone in the process. The made set makes its weights at load, so it needs a limit of its
// own; the blob set loads within the default one.
const AsrModels& conformerModels(WeightForm form) {
  static std::optional<AsrModels> models;
  static WeightForm loaded = WeightForm::made;
  if (!models || loaded != form) {
    models.reset();
    const auto folder = conformerFolder(form);
    models = AsrModels::load(folder, std::nullopt, AsrModelVersion::v2, {}, {},
                             form == WeightForm::blob ? AsrModels::defaultMemoryLimit
                                                      : forge::BenchmarkSet::memoryLimit);
    loaded = form;
  }
  return *models;
}

// ---- The encoder's matrix products, done directly ----

struct Product {
  int m, n, k;
  bool transposeB;
  int count;           // calls of this shape
  bool batch = false;  // the heads of one batched product
};

// Every matrix product the conformer encoder makes in a window, with the runtime's operand
// layouts.
std::vector<Product> encoderProducts() {
  constexpr int t = 188, d = 1024, heads = 8, dk = 128, positions = 2 * t - 1;
  std::vector<Product> products = {
      {256, 751 * 64, 9, false, 1},    // 3x3 convolution from one channel, unfolded
      {256, 376 * 32, 256, false, 1},  // pointwise convolutions of the subsampling
      {256, 188 * 16, 256, false, 1},
      {t, d, 4096, true, 1},  // the linear after the subsampling
  };
  const std::vector<Product> layer = {
      {t, 4 * d, d, true, 2},
      {t, d, 4 * d, true, 2},                 // the two feed-forwards
      {t, d, d, true, 3},                     // q, k and v (the positions' at load)
      {t, t, dk, true, heads, true},          // content scores
      {t, positions, dk, true, heads, true},  // position scores
      {t, dk, t, false, heads, true},         // weights times values
      {t, d, d, true, 1},                     // attention output
      {t, 2 * d, d, true, 1},
      {t, d, d, true, 1},  // convolution module pointwise
  };
  for (int i = 0; i < 24; ++i) products.insert(products.end(), layer.begin(), layer.end());
  return products;
}

class DirectProducts {
 public:
  // `form`: how the set whose products these stand for keeps its linear layers' weights. The
  // runtime reads a blob set's weights in place from the mapped file, as stored, and a made
  // set's from its own memory, packed where that pays.
  DirectProducts(WeightForm form) : products_(encoderProducts()), form_(form) {
    std::size_t a = 0, b = 0, c = 0;
    for (const auto& p : products_) {
      const std::size_t heads = p.batch ? static_cast<std::size_t>(p.count) : 1;
      a = std::max<std::size_t>(a, heads * p.m * p.k);
      b = std::max<std::size_t>(b, heads * p.k * p.n);
      c = std::max<std::size_t>(c, heads * p.m * p.n);
    }
    a_ = noise(a, 1, 0.05f);
    weightValues_ = b;
    b_ = noise(b * kWeightCopies, 2, 0.05f);
    c_.assign(c, 0.0f);
    if (form_ == WeightForm::blob) {
      // The linear layers whose weights stay unpacked read the copies from a file of their
      // own, through a mapping, as the model reads those blobs.
      const auto path = gStore / "yardstick-weights.bin";
      std::ofstream(path, std::ios::binary)
          .write(reinterpret_cast<const char*>(b_.data()),
                 static_cast<std::streamsize>(b_.size() * sizeof(float)));
      mapped_ = platform::MappedFile::open(path);
      std::filesystem::remove(path);  // the mapping keeps it
    }
  }
  void run() {
    for (const auto& p : products_) {
      auto product = [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t i = begin; i < end; ++i) {
          const auto head = static_cast<std::size_t>(p.batch ? i : 0);
          if (p.transposeB && !p.batch) {
            // A linear layer: where the runtime packs its weights (made ones, and blobs copied
            // at load) they come packed from memory of its own; the others a blob set reads in
            // place from its mapping.
            const auto copy = (nextWeights_++ % kWeightCopies) * weightValues_;
            if (platform::panelsPay(p.m, p.n, p.k)) {
              platform::panelProduct(p.m, p.n, p.k, a_.data(), p.k, b_.data() + copy, c_.data(),
                                     p.n);
            } else {
              platform::matrixProduct(false, true, p.m, p.n, p.k, a_.data(), p.k,
                                      linearWeights() + copy, p.k, 0.0f, c_.data(), p.n);
            }
            continue;
          }
          platform::matrixProduct(false, p.transposeB, p.m, p.n, p.k, a_.data() + head * p.m * p.k,
                                  p.k, b_.data() + head * p.k * p.n, p.transposeB ? p.k : p.n, 0.0f,
                                  c_.data() + head * p.m * p.n, p.n);
        }
      };
      if (p.batch) {
        platform::parallelFor(p.count, 1, product);
      } else {
        product(0, p.count);
      }
    }
    benchmark::DoNotOptimize(c_.data());
  }

 private:
  // Copies of the largest weights, taken in turn: together far more than the processor's
  // caches hold, so that no product finds its weights there.
  static constexpr std::size_t kWeightCopies = 8;
  const float* linearWeights() const {
    return mapped_ ? reinterpret_cast<const float*>(mapped_->data()) : b_.data();
  }
  std::vector<Product> products_;
  WeightForm form_;
  std::vector<float> a_, b_, c_;
  std::shared_ptr<const platform::MappedFile> mapped_;
  std::size_t weightValues_ = 0;
  std::size_t nextWeights_ = 0;
};

// Runs `measured` then the direct products once per iteration and reports both.
template <typename F>
void againstProducts(benchmark::State& state, const char* name, F&& measured) {
  platform::setRuntimeThreadCount(static_cast<int>(state.range(0)));
  DirectProducts direct(weightForm(state));
  measured();  // warm up: the arena, the pages, the threads
  direct.run();
  double own = 0, products = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    measured();
    const auto t1 = Clock::now();
    direct.run();
    const auto t2 = Clock::now();
    own += seconds(t0, t1);
    products += seconds(t1, t2);
    state.SetIterationTime(seconds(t0, t1));
  }
  const double n = static_cast<double>(state.iterations());
  state.counters[std::string(name) + "_ms"] = own / n * 1e3;
  state.counters["products_ms"] = products / n * 1e3;
  state.counters["ratio"] = own / products;
  state.counters["rtfx"] = kWindowSeconds * n / own;
}

void BM_EncoderVsProducts(benchmark::State& state) {
  state.SetLabel(formName(weightForm(state)));
  const auto& encoder = *conformerModels(weightForm(state)).encoder;
  auto mel = MLMultiArray::make({1, 128, 1501}, DT::float32);
  const auto values = noise(128 * 1501, 3, 1.0f);
  std::copy(values.begin(), values.end(), mel->data<float>());
  const auto input = AsrManager::createFeatureProvider(
      {{"mel", mel}, {"mel_length", AsrManager::createScalarArray(1501)}});
  againstProducts(state, "encoder", [&] { benchmark::DoNotOptimize(encoder.prediction(*input)); });
}

void BM_WindowVsProducts(benchmark::State& state) {
  state.SetLabel(formName(weightForm(state)));
  AsrManager manager;
  const auto& models = conformerModels(weightForm(state));
  manager.initialize(models);
  korvane::BackgroundTasks::shared().drain();
  const auto samples = noise(240000, 4);
  againstProducts(state, "window", [&] { benchmark::DoNotOptimize(manager.transcribe(samples)); });

  // Where the window's time goes: the two models and the decoding run alone on the same
  // window, as often as the window ran; the rest is the recognizer's own work.
  auto audio = MLMultiArray::make({1, 240000}, DT::float32);
  std::copy(samples.begin(), samples.end(), audio->data<float>());
  const auto input = AsrManager::createFeatureProvider(
      {{"audio_signal", audio}, {"audio_length", AsrManager::createScalarArray(240000)}});
  double preprocessor = 0, encoder = 0, decoding = 0;
  for (std::int64_t i = 0; i < state.iterations(); ++i) {
    const auto t0 = Clock::now();
    const auto mel = models.preprocessor->prediction(*input);
    const auto t1 = Clock::now();
    const auto encoded = models.encoder->prediction(*mel);
    const auto t2 = Clock::now();
    const auto output = AsrManager::extractFeatureValue(*encoded, "encoder", "no encoder output");
    const auto frames = static_cast<std::int64_t>(
        AsrManager::extractFeatureValue(*encoded, "encoder_length", "no length")->value(0));
    auto decoderState = manager.decoderState(korvane::AudioSource::microphone);
    const auto t3 = Clock::now();
    benchmark::DoNotOptimize(
        manager.tdtDecodeWithTimings(output, frames, frames, samples, decoderState, 0, true));
    const auto t4 = Clock::now();
    preprocessor += seconds(t0, t1);
    encoder += seconds(t1, t2);
    decoding += seconds(t3, t4);
  }
  const double n = static_cast<double>(state.iterations());
  const double window = state.counters["window_ms"];
  const double products = state.counters["products_ms"];
  state.counters["preprocessor_ms"] = preprocessor / n * 1e3;
  state.counters["encoder_ms"] = encoder / n * 1e3;
  state.counters["decoding_ms"] = decoding / n * 1e3;
  state.counters["rest_ms"] = window - (preprocessor + encoder + decoding) / n * 1e3;
  state.counters["encoder_ratio"] = encoder / n * 1e3 / products;
}

// ---- Square products against wide ones ----

void BM_SquareVsWideProducts(benchmark::State& state) {
  platform::setRuntimeThreadCount(static_cast<int>(state.range(0)));
  constexpr std::int64_t t = 188, d = 1024;
  constexpr int kCopies = 8, kRuns = 24;
  struct Shape {
    const char* name;
    std::int64_t n, k;
  };
  const Shape shapes[] = {{"square", d, d}, {"wide", 4 * d, d}, {"deep", d, 4 * d}};
  const auto a = noise(static_cast<std::size_t>(t * 4 * d), 1, 0.05f);
  std::vector<float> c(static_cast<std::size_t>(t * 4 * d));
  std::vector<std::vector<float>> weights;
  for (const auto& shape : shapes) {
    auto w = noise(static_cast<std::size_t>(shape.n * shape.k * kCopies), 2, 0.05f);
    for (int copy = 0; copy < kCopies; ++copy) {
      float* at = w.data() + copy * shape.n * shape.k;
      platform::packPanels(at, shape.n, shape.k, at);
    }
    weights.push_back(std::move(w));
  }
  double elapsed[3] = {};
  auto runAll = [&](bool timed) {
    for (std::size_t s = 0; s < std::size(shapes); ++s) {
      const auto& shape = shapes[s];
      const auto t0 = Clock::now();
      for (int run = 0; run < kRuns; ++run) {
        const float* w = weights[s].data() + (run % kCopies) * shape.n * shape.k;
        platform::panelProduct(t, shape.n, shape.k, a.data(), shape.k, w, c.data(), shape.n);
      }
      if (timed) elapsed[s] += seconds(t0, Clock::now());
    }
    benchmark::DoNotOptimize(c.data());
  };
  runAll(false);  // warm up: the plans, the threads
  for (auto _ : state) {
    const auto t0 = Clock::now();
    runAll(true);
    state.SetIterationTime(seconds(t0, Clock::now()));
  }
  double rate[3];
  for (std::size_t s = 0; s < std::size(shapes); ++s) {
    const double flops =
        2.0 * t * shapes[s].n * shapes[s].k * kRuns * static_cast<double>(state.iterations());
    rate[s] = flops / elapsed[s] / 1e9;
    state.counters[shapes[s].name] = rate[s];
  }
  state.counters["square_vs_wide"] = rate[0] / rate[1];
}

// ---- Ops against plain loops ----

struct Buffer {
  explicit Buffer(std::size_t n)
      : data(static_cast<float*>(std::aligned_alloc(64, (n * 4 + 63) / 64 * 64))), size(n) {
    std::mt19937 generator(static_cast<unsigned>(n));
    std::uniform_real_distribution<float> uniform(-1, 1);
    for (std::size_t i = 0; i < n; ++i) data[i] = uniform(generator);
  }
  ~Buffer() { std::free(data); }
  float* data;
  std::size_t size;
};

struct OpCase {
  std::string op;
  std::vector<std::vector<std::int64_t>> inputs;
  platform::ModelAttributes attributes;
};

void layerNormLoop(const float* x, const float* g, const float* b, float* y) {
  constexpr int rows = 188, n = 1024;
  for (int r = 0; r < rows; ++r) {
    const float* in = x + r * n;
    float* out = y + r * n;
    float mean = 0;
    for (int i = 0; i < n; ++i) mean += in[i];
    mean /= n;
    float variance = 0;
    for (int i = 0; i < n; ++i) variance += (in[i] - mean) * (in[i] - mean);
    const float scale = 1.0f / std::sqrt(variance / n + 1e-5f);
    for (int i = 0; i < n; ++i) out[i] = (in[i] - mean) * scale * g[i] + b[i];
  }
}

void siluLoop(const float* x, float* y) {
  for (int i = 0; i < 188 * 4096; ++i) y[i] = x[i] / (1.0f + std::exp(-x[i]));
}

void gluLoop(const float* x, float* y) {
  for (int r = 0; r < 188; ++r) {
    for (int j = 0; j < 1024; ++j)
      y[r * 1024 + j] = x[r * 2048 + j] / (1.0f + std::exp(-x[r * 2048 + 1024 + j]));
  }
}

void softmaxLoop(const float* x, float* y) {
  constexpr int rows = 8 * 188, n = 188;
  for (int r = 0; r < rows; ++r) {
    const float* in = x + r * n;
    float* out = y + r * n;
    float top = in[0];
    for (int i = 1; i < n; ++i) top = std::max(top, in[i]);
    float sum = 0;
    for (int i = 0; i < n; ++i) sum += out[i] = std::exp(in[i] - top);
    for (int i = 0; i < n; ++i) out[i] /= sum;
  }
}

void depthwiseLoop(const float* x, const float* w, const float* b, float* y) {
  constexpr int channels = 1024, length = 188, kernel = 9, pad = 4;
  for (int c = 0; c < channels; ++c) {
    for (int l = 0; l < length; ++l) {
      float sum = b[c];
      for (int k = 0; k < kernel; ++k) {
        const int at = l + k - pad;
        if (at >= 0 && at < length) sum += w[c * kernel + k] * x[c * length + at];
      }
      y[c * length + l] = sum;
    }
  }
}

void BM_OpVsLoop(benchmark::State& state) {
  const OpCase cases[] = {
      {"layer_norm", {{188, 1024}, {1024}, {1024}}, {}},
      {"silu", {{188, 4096}}, {}},
      {"glu", {{188, 2048}}, {{"axis", std::int64_t{-1}}}},
      {"softmax", {{8, 188, 188}}, {{"axis", std::int64_t{-1}}}},
      {"conv1d",
       {{1, 1024, 188}, {1024, 1, 9}, {1024}},
       {{"groups", std::int64_t{1024}},
        {"pad_left", std::int64_t{4}},
        {"pad_right", std::int64_t{4}}}},
  };
  const auto& c = cases[state.range(0)];
  state.SetLabel(c.op == "conv1d" ? "depthwise conv1d" : c.op);
  platform::setRuntimeThreadCount(static_cast<int>(state.range(1)));
  std::vector<platform::TensorType> types;
  std::vector<std::unique_ptr<Buffer>> inputs;
  for (const auto& shape : c.inputs) {
    types.push_back({DT::float32, shape});
    inputs.push_back(std::make_unique<Buffer>(static_cast<std::size_t>(types.back().count())));
  }
  auto definition =
      (*platform::findOpFactory(c.op))(platform::OpSignature{c.op, types, c.attributes});
  Buffer output(static_cast<std::size_t>(definition.outputs[0].count()));
  Buffer reference(output.size);
  std::vector<const void*> in;
  for (const auto& buffer : inputs) in.push_back(buffer->data);
  void* out[] = {output.data};
  platform::ProductPlans plans;
  const platform::OpRun run{in.data(), out, nullptr, 1, plans};
  const float* const* x = reinterpret_cast<const float* const*>(in.data());
  auto loop = [&] {
    if (c.op == "layer_norm") layerNormLoop(x[0], x[1], x[2], reference.data);
    if (c.op == "silu") siluLoop(x[0], reference.data);
    if (c.op == "glu") gluLoop(x[0], reference.data);
    if (c.op == "softmax") softmaxLoop(x[0], reference.data);
    if (c.op == "conv1d") depthwiseLoop(x[0], x[1], x[2], reference.data);
    benchmark::DoNotOptimize(reference.data);
  };
  definition.kernel->run(run);
  loop();
  double maxDifference = 0;
  for (std::size_t i = 0; i < output.size; ++i) {
    maxDifference = std::max<double>(maxDifference, std::fabs(output.data[i] - reference.data[i]));
  }
  double op = 0, plain = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int i = 0; i < 10; ++i) definition.kernel->run(run);
    const auto t1 = Clock::now();
    for (int i = 0; i < 10; ++i) loop();
    const auto t2 = Clock::now();
    op += seconds(t0, t1);
    plain += seconds(t1, t2);
    state.SetIterationTime(
        seconds(t0, t1));  // ten runs: a fast op must not make the loops run for minutes
  }
  const double n = 10.0 * static_cast<double>(state.iterations());
  state.counters["op_us"] = op / n * 1e6;
  state.counters["loop_us"] = plain / n * 1e6;
  state.counters["speed"] = plain / op;
  state.counters["max_difference"] = maxDifference;
}

// ---- Memory over a long recording ----

// A field of /proc/self/status in kB ("VmRSS", "VmHWM", "RssFile", "RssAnon").
double statusKilobytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1));
  }
  return 0;
}

void BM_LongRecordingMemory(benchmark::State& state) {
  state.SetLabel(formName(weightForm(state)));
  platform::setRuntimeThreadCount(static_cast<int>(state.range(0)));
  AsrManager manager;
  manager.initialize(conformerModels(weightForm(state)));
  korvane::BackgroundTasks::shared().drain();
  const auto window = noise(static_cast<std::size_t>(kWindowSeconds * 16000), 4);
  const auto samples = noise(240 * 16000, 5);
  // The peak from here on, less the resident memory now.
  auto peakFromHere = [] {
    std::ofstream("/proc/self/clear_refs") << "5";
    return statusKilobytes("VmRSS");
  };
  for (auto _ : state) {
    state.PauseTiming();
    const double loadedFile = statusKilobytes("RssFile"), loadedAnon = statusKilobytes("RssAnon");
    const double loaded = peakFromHere();
    benchmark::DoNotOptimize(manager.transcribe(window));
    korvane::BackgroundTasks::shared().drain();
    const double windowPeak = statusKilobytes("VmHWM");
    const double afterWindow = peakFromHere();
    state.ResumeTiming();
    benchmark::DoNotOptimize(manager.transcribe(samples));
    korvane::BackgroundTasks::shared().drain();
    const double peak = statusKilobytes("VmHWM");
    state.counters["loaded_MB"] = loaded / 1024;
    state.counters["loaded_file_MB"] = loadedFile / 1024;
    state.counters["loaded_anon_MB"] = loadedAnon / 1024;
    state.counters["window_peak_over_loaded_MB"] = (windowPeak - loaded) / 1024;
    state.counters["peak_over_loaded_MB"] = (std::max(peak, windowPeak) - loaded) / 1024;
    state.counters["peak_over_window_MB"] = (peak - afterWindow) / 1024;
    state.counters["after_file_MB"] = statusKilobytes("RssFile") / 1024;
    state.counters["after_anon_MB"] = statusKilobytes("RssAnon") / 1024;
  }
  state.counters["rtfx"] = benchmark::Counter(240.0 * static_cast<double>(state.iterations()),
                                              benchmark::Counter::kIsRate);
}

// threads × set, the made set's first: each set is loaded once.
void bothSets(benchmark::internal::Benchmark* b) {
  b->ArgNames({"threads", "blob"});
  for (int blob : {0, 1}) {
    for (int threads : {1, 4}) b->Args({threads, blob});
  }
}

BENCHMARK(BM_EncoderVsProducts)->Apply(bothSets)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WindowVsProducts)->Apply(bothSets)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SquareVsWideProducts)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(4)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpVsLoop)
    ->ArgsProduct({{0, 1, 2, 3, 4}, {1, 4}})
    ->ArgNames({"op", "threads"})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LongRecordingMemory)->Apply(bothSets)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return benchsupport::runWithStore(argc, argv, "conformer_bench", gStore);
}
