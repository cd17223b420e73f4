#pragma once
// The ops a model runs once at load rather than in each prediction, and the values they
// leave: those of a kind that cannot fail on their data whose inputs are all constants or
// values of such ops, in order, as long as running them fits the budget they are chosen
// within. Of their values, those that later ops or the outputs read are kept; run (run()),
// they are constants like any other for the predictions.
// Thread safety: a plan is a value; run() runs on one thread (and the runtime's threads).

#include "platform/coreml/compute/HugePageBlock.hpp"
#include "platform/coreml/file/ModelGraph.hpp"

#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <vector>

namespace platform {

class MappedFile;
class ProductPlans;

struct OpsRunAtLoad {
  // The kept values, made by running the ops.
  struct Values {
    HugePageBlock memory;
    std::vector<const void*> pointers;  // by value id; null for a value not kept
  };

  // The ops whose inputs are all constants or values of such ops, each while running those
  // chosen takes at most `budget` bytes (their values and scratch; with `readThroughFile`,
  // the weights from the file they read, into blocks of their own while the op runs). A
  // budget of 0 chooses none.
  static OpsRunAtLoad choose(const ModelGraph& graph, std::uint64_t budget, bool readThroughFile);

  // Runs the ops, reading the constants at `constants` (by constant index), into the kept
  // values and passing blocks of their own; the weights from `file`'s mapping are read
  // through the file (null: memory a caller handed in, read in place). Their products keep
  // their plans in `products`. Throws platform::Error before an op once a stop is requested
  // on `stopToken`, or when the file cannot be read.
  Values run(const ModelGraph& graph, const std::vector<const void*>& constants,
             const MappedFile* file, ProductPlans& products,
             const std::stop_token& stopToken) const;

  std::vector<bool> atLoad;      // by node
  std::vector<bool> madeAtLoad;  // by value id
  std::vector<bool> kept;        // by value id: made at load and read by a prediction
  std::uint64_t keptBytes = 0;
  // Bytes running them takes: their values and the widest op's scratch and reads; 0 when
  // none runs.
  std::uint64_t bytes = 0;
};

}  // namespace platform
