// The runtime's side of the peer comparison (compare.js): the conformer benchmark set's
// encoder on one 15-second window of fixed pseudo-random features, the set's weights made at
// load ("made") or stored in the file as a real set's are ("blob").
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
//                                 seconds on one line), "quit"; each answered with one line

#include "engine/ASR/AsrManager.hpp"
#include "engine/ModelNames.hpp"
#include "platform/coreml/BlasThreads.hpp"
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

std::shared_ptr<platform::MLFeatureProvider> features(const fs::path& folder) {
  auto mel = MLMultiArray::make({1, kChannels, kFrames}, platform::MLMultiArrayDataType::float32);
  std::ifstream in(folder / "mel.f32", std::ios::binary);
  in.read(reinterpret_cast<char*>(mel->data<float>()), kChannels * kFrames * sizeof(float));
  if (!in) throw std::runtime_error("cannot read " + (folder / "mel.f32").string());
  return AsrManager::createFeatureProvider(
      {{"mel", mel}, {"mel_length", AsrManager::createScalarArray(kFrames)}});
}

fs::path encoderFolder(const fs::path& folder) {
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.path().filename() == korvane::ModelNames::ASR::encoderFile) return entry.path();
  }
  throw std::runtime_error("no encoder under " + folder.string());
}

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
  const auto t0 = Clock::now();
  const auto encoder =
      MLModel::load(encoderFolder(folder), {},
                    form == forge::WeightForm::blob ? MLModel::kDefaultMemoryLimit
                                                    : forge::BenchmarkSet::memoryLimit);
  std::cout << "loaded " << std::chrono::duration<double>(Clock::now() - t0).count() << std::endl;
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
