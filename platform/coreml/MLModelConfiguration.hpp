#pragma once
// How a model is to be run. On this CPU runtime the compute settings are kept and readable
// but change nothing: every model runs on the CPU.

namespace platform {

enum class MLComputeUnits { cpuOnly = 0, cpuAndGPU = 1, all = 2, cpuAndNeuralEngine = 3 };

struct MLModelConfiguration {
  MLComputeUnits computeUnits = MLComputeUnits::all;
  bool allowLowPrecisionAccumulationOnGPU = false;
  // A load only to prove the file usable (its memory limit included): the model predicts
  // as any other, but reads the file's weights in place and makes no packed copies of them.
  bool checkOnly = false;

  friend bool operator==(const MLModelConfiguration&, const MLModelConfiguration&) = default;
};

}  // namespace platform
