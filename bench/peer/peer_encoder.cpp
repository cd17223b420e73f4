// The runtime's side of the peer comparison (compare.js): the conformer benchmark set's
// encoder on one 15-second window of fixed pseudo-random features, and its decoder and joint
// step by step, the set's weights made at load ("made") or stored in the file as a real
// set's are ("blob").
//
//   peer_encoder write <folder> made|blob   writes the set into <folder> and the features as
//                                 <folder>/mel.f32 (raw little-endian floats); prints the
//                                 encoder's compiled model file
//   peer_encoder serve <folder> made|blob   loads that encoder (the blob set within the
//                                 default memory limit, as the application loads a set),
//                                 prints "loaded <seconds>", then reads commands: "output"
//                                 (writes the encoder's output for the features as
//                                 <folder>/encoder.f32; answers "ok <seconds>", the time of
//                                 that prediction: the first one after the load when it comes
//                                 first), "threads N", "run N" (prints the N prediction times in
//                                 seconds on one line), "step" (one decoder and joint step
//                                 from the fixed state of <folder>/step-in.f32, which it
//                                 writes first: token 7, h, c and the joint's encoder frames;
//                                 writes the step's outputs as <folder>/step.f32: "decoder",
//                                 "h_out", "c_out", token_id, token_prob, duration; answers
//                                 "ok"), "steps N" (N steps on from that state, each feeding the
//                                 decoder its state and a token of its own, the joint the
//                                 decoder's output and the next of the frames; prints the
//                                 seconds per step), "quit"; each answered with one line

#include "engine/ASR/AsrManager.hpp"
#include "engine/ModelNames.hpp"
#include "platform/coreml/compute/BlasThreads.hpp"
#include "platform/coreml/MLModel.hpp"
#include "tools/forge/BenchmarkSet.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using korvane::AsrManager;
using platform::MLModel;
using platform::MLMultiArray;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::int64_t kChannels = 128, kFrames = 1501;
// The decoder step's state and the joint's encoder frames (the conformer set's widths).
constexpr std::int64_t kLayers = 2, kHidden = 640, kEncoderWidth = 1024, kStepFrames = 8;
constexpr std::int32_t kVocabulary = 1025;

std::shared_ptr<platform::MLFeatureProvider> features(const fs::path& folder) {
  auto mel = MLMultiArray::make({1, kChannels, kFrames}, platform::MLMultiArrayDataType::float32);
  std::ifstream in(folder / "mel.f32", std::ios::binary);
  in.read(reinterpret_cast<char*>(mel->data<float>()), kChannels * kFrames * sizeof(float));
  if (!in) throw std::runtime_error("cannot read " + (folder / "mel.f32").string());
  return AsrManager::createFeatureProvider(
      {{"mel", mel}, {"mel_length", AsrManager::createScalarArray(kFrames)}});
}

fs::path modelFolder(const fs::path& folder, const std::string& file) {
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.path().filename() == file) return entry.path();
  }
  throw std::runtime_error("no " + file + " under " + folder.string());
}

fs::path encoderFolder(const fs::path& folder) {
  return modelFolder(folder, korvane::ModelNames::ASR::encoderFile);
}

void writeFloats(const fs::path& file, const std::vector<float>& values) {
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(values.data()),
             static_cast<std::streamsize>(values.size() * sizeof(float)));
}

void append(std::vector<float>& to, const MLMultiArray& array) {
  for (std::int64_t i = 0; i < array.count(); ++i) to.push_back(static_cast<float>(array.value(i)));
}

// The decoder and the joint run one step after the other as the engine runs them: the
// decoder's state in arrays it writes its new state over, the joint fed the decoder's output.
class Stepper {
 public:
  Stepper(const fs::path& folder, std::uint64_t limit)
      : decoder_(
            MLModel::load(modelFolder(folder, korvane::ModelNames::ASR::decoderFile), {}, limit)),
        joint_(MLModel::load(modelFolder(folder, korvane::ModelNames::ASR::jointFile), {}, limit)) {
    std::mt19937 generator(5);
    std::uniform_real_distribution<float> uniform(-1, 1);
    for (auto& v : start_) v = uniform(generator);
    writeFloats(folder / "step-in.f32", start_);
    for (std::int64_t f = 0; f < kStepFrames; ++f) {
      frames_.push_back(MLMultiArray::make({1, kEncoderWidth, 1}, DT::float32));
      std::copy_n(start_.begin() + 2 * kLayers * kHidden + f * kEncoderWidth, kEncoderWidth,
                  frames_.back()->data<float>());
    }
    length_->setValue(0, 1);
    options_.outputBackings = {{"h_out", h_}, {"c_out", c_}};
    restart();
  }

  // Back to token 7 and the state read from step-in.f32.
  void restart() {
    token_ = 7;
    frame_ = 0;
    std::copy_n(start_.begin(), kLayers * kHidden, h_->data<float>());
    std::copy_n(start_.begin() + kLayers * kHidden, kLayers * kHidden, c_->data<float>());
  }

  // One step; the joint's outputs.
  std::shared_ptr<platform::MLFeatureProvider> step() {
    targets_->setValue(0, token_);
    const auto decoded = decoder_->prediction(
        *AsrManager::createFeatureProvider(
            {{"targets", targets_}, {"target_length", length_}, {"h_in", h_}, {"c_in", c_}}),
        options_);
    decoderOutput_ = decoded->featureValue("decoder")->multiArrayValue();
    auto joined = joint_->prediction(*AsrManager::createFeatureProvider(
        {{"encoder_step", frames_[static_cast<std::size_t>(frame_)]},
         {"decoder_step", decoderOutput_}}));
    token_ = (token_ * 97 + 13) % kVocabulary;
    frame_ = (frame_ + 1) % kStepFrames;
    return joined;
  }

  void writeOutputs(const fs::path& file) {
    restart();
    const auto joined = step();
    std::vector<float> values;
    append(values, *decoderOutput_);
    append(values, *h_);
    append(values, *c_);
    for (const char* name : {"token_id", "token_prob", "duration"})
      append(values, *joined->featureValue(name)->multiArrayValue());
    writeFloats(file, values);
  }

 private:
  using DT = platform::MLMultiArrayDataType;
  std::shared_ptr<MLModel> decoder_, joint_;
  std::vector<float> start_ =
      std::vector<float>(2 * kLayers * kHidden + kStepFrames * kEncoderWidth);
  std::vector<std::shared_ptr<MLMultiArray>> frames_;
  std::shared_ptr<MLMultiArray> targets_ = MLMultiArray::make({1, 1}, DT::int32);
  std::shared_ptr<MLMultiArray> length_ = MLMultiArray::make({1}, DT::int32);
  std::shared_ptr<MLMultiArray> h_ = MLMultiArray::make({kLayers, 1, kHidden}, DT::float32);
  std::shared_ptr<MLMultiArray> c_ = MLMultiArray::make({kLayers, 1, kHidden}, DT::float32);
  std::shared_ptr<MLMultiArray> decoderOutput_;
  platform::MLPredictionOptions options_;
  std::int32_t token_ = 7;
  std::int64_t frame_ = 0;
};

void write(const fs::path& folder, forge::WeightForm form) {
  forge::BenchmarkSetOptions options;
  options.conformer = true;
  options.weights = form;
  forge::BenchmarkSet::build(forge::Layout::v2(), options).write(folder);
  std::mt19937 generator(3);
  std::uniform_real_distribution<float> uniform(-1, 1);
  std::vector<float> mel(kChannels * kFrames);
  for (auto& v : mel) v = uniform(generator);
  std::ofstream(folder / "mel.f32", std::ios::binary)
      .write(reinterpret_cast<const char*>(mel.data()), mel.size() * sizeof(float));
  std::cout << (encoderFolder(folder) / "coremldata.bin").string() << "\n";
}

void serve(const fs::path& folder, forge::WeightForm form) {
  const auto input = features(folder);
  const auto limit = form == forge::WeightForm::blob ? MLModel::kDefaultMemoryLimit
                                                     : forge::BenchmarkSet::memoryLimit;
  const auto t0 = Clock::now();
  const auto encoder = MLModel::load(encoderFolder(folder), {}, limit);
  std::cout << "loaded " << std::chrono::duration<double>(Clock::now() - t0).count() << std::endl;
  Stepper stepper(folder, limit);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command;
    int n = 0;
    words >> command >> n;
    if (command == "output") {
      const auto start = Clock::now();
      const auto output = encoder->prediction(*input);
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      const auto array = output->featureValue("encoder")->multiArrayValue();
      std::vector<float> values(static_cast<std::size_t>(array->count()));
      for (std::int64_t i = 0; i < array->count(); ++i)
        values[static_cast<std::size_t>(i)] = static_cast<float>(array->value(i));
      std::ofstream(folder / "encoder.f32", std::ios::binary)
          .write(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float));
      std::cout << "ok " << seconds << std::endl;
    } else if (command == "step") {
      stepper.writeOutputs(folder / "step.f32");
      std::cout << "ok" << std::endl;
    } else if (command == "steps") {
      const auto start = Clock::now();
      for (int i = 0; i < n; ++i) stepper.step();
      std::cout << std::chrono::duration<double>(Clock::now() - start).count() / n << std::endl;
    } else if (command == "threads") {
      platform::setRuntimeThreadCount(n);
      std::cout << "ok" << std::endl;
    } else if (command == "run") {
      std::ostringstream times;
      for (int i = 0; i < n; ++i) {
        const auto start = Clock::now();
        const auto out = encoder->prediction(*input);
        times << (i ? " " : "") << std::chrono::duration<double>(Clock::now() - start).count();
      }
      std::cout << times.str() << std::endl;
    } else {
      return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string verb = argc == 4 ? argv[1] : "", form = argc == 4 ? argv[3] : "";
  if ((verb != "write" && verb != "serve") || (form != "made" && form != "blob")) {
    std::cerr << "usage: peer_encoder write|serve <folder> made|blob\n";
    return 2;
  }
  const auto weights = form == "blob" ? forge::WeightForm::blob : forge::WeightForm::made;
  try {
    if (verb == "write") {
      write(argv[2], weights);
    } else {
      serve(argv[2], weights);
    }
  } catch (const std::exception& e) {
    std::cerr << "peer_encoder: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
