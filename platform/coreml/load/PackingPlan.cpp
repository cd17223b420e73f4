#include "platform/coreml/load/PackingPlan.hpp"

#include "platform/coreml/compute/HugePageBlock.hpp"
#include "platform/coreml/compute/MatrixProduct.hpp"
#include "platform/coreml/load/LoadSteps.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <tuple>

namespace platform {
namespace {

// Who reads each value (by value id), as the packing needs to know.
struct Readers {
  // The packed extents the ops that read the value take it at, and whether one reads it
  // unpacked or at other extents.
  std::vector<std::optional<ModelOp::PackableWeight>> wanted;
  std::vector<bool> refused;
  // Read other than as a linear layer's weight (or an output); read as one.
  std::vector<bool> otherReader;
  std::vector<bool> linearWeight;
  // Read by an op of a prediction, or an output.
  std::vector<bool> readInPrediction;
};

Readers readersOf(const ModelGraph& graph, const std::vector<bool>& atLoad) {
  const auto& nodes = graph.nodes();
  const std::size_t valueCount = graph.valueCount();
  Readers r;
  r.wanted.resize(valueCount);
  r.refused.assign(valueCount, false);
  r.otherReader.assign(valueCount, false);
  r.linearWeight.assign(valueCount, false);
  r.readInPrediction.assign(valueCount, false);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const auto offer = nodes[i].kernel->packableWeight();
    for (std::size_t j = 0; j < nodes[i].inputs.size(); ++j) {
      const auto v = nodes[i].inputs[j];
      if (!atLoad[i]) r.readInPrediction[v] = true;
      if (nodes[i].name == "linear" && j == 1) {
        r.linearWeight[v] = true;
      } else {
        r.otherReader[v] = true;
      }
      if (!offer || offer->input != j ||
          (r.wanted[v] && (r.wanted[v]->n != offer->n || r.wanted[v]->k != offer->k))) {
        r.refused[v] = true;
        continue;
      }
      r.wanted[v] = offer;
    }
  }
  for (const auto& output : graph.outputs()) {
    r.otherReader[output.value] = true;
    r.readInPrediction[output.value] = true;
  }
  return r;
}

// The packing decision: a weight is packed when every op that reads it takes it packed, at
// the same extents, an op run in a prediction reads it, and it is not an output. A made
// weight is packed where it is made; one from the file is copied packed into memory of the
// model's own, which the copies count apart. A weight only ops run at load read is read as
// it is. Returns the depth of each constant (0: not packed), and notes why weights from the
// file that linear layers read are not packed.
std::vector<std::int64_t> choosePackedWeights(const ModelGraph& graph, const Readers& r,
                                              LoadNotes& notes) {
  const auto& constants = graph.constants();
  std::vector<std::int64_t> depth(constants.size(), 0);
  std::size_t readElsewhere = 0, takenAsStored = 0, readAtLoad = 0, packedAsRead = 0;
  for (std::size_t i = 0; i < constants.size(); ++i) {
    const auto v = constants[i].value;
    const bool blob = constants[i].data.kind == ModelFile::ConstantKind::blob;
    const auto& type = graph.type(v);
    const bool fits = r.wanted[v] && type.dataType == MLMultiArrayDataType::float32 &&
                      type.shape == std::vector<std::int64_t>{r.wanted[v]->n, r.wanted[v]->k};
    if (fits && !r.refused[v] && !r.otherReader[v] && r.readInPrediction[v]) {
      // A copy of a weight from the file costs the load and the memory more than it saves
      // where the kernel packs the weights it reads as it goes.
      if (blob && !packedCopiesPay()) {
        ++packedAsRead;
        continue;
      }
      depth[i] = r.wanted[v]->k;
      continue;
    }
    // Why a weight from the file that linear layers read is not packed. Whether it is then
    // copied as stored or read in the mapping, the copy plan says once it has decided.
    if (!blob || !r.linearWeight[v]) continue;
    if (!r.readInPrediction[v]) {
      ++readAtLoad;
    } else if (r.otherReader[v]) {
      ++readElsewhere;
    } else {
      ++takenAsStored;
    }
  }
  if (readElsewhere) {
    notes.add(std::to_string(readElsewhere) +
              " weights from the file are not packed: ops other than linear "
              "layers read them");
  }
  if (takenAsStored) {
    notes.add(std::to_string(takenAsStored) + " weights from the file are not packed: " +
              (panelKernelsRun()
                   ? std::string("their products are too small for packed weights, or of "
                                 "a shape the panels do not take")
                   : "packing does not pay for their products on this processor (" +
                         std::string(productInstructionSet()) + ")"));
  }
  if (packedAsRead) {
    notes.add(std::to_string(packedAsRead) +
              " weights from the file are not packed: on this processor (" +
              std::string(productInstructionSet()) +
              ") their products pack them as they go, a strip at a time");
  }
  if (readAtLoad) {
    notes.add(std::to_string(readAtLoad) +
              " weights from the file stay in the mapping: only ops run at load read them");
  }
  return depth;
}

// Keys the packed copies of the file's weights: each weight to be copied is keyed on its
// bytes (offset, length) and its depth; those of one key share one copy. A weight naming
// the same bytes as another at another depth, or whose bytes partly overlap another's, would
// need bytes of its own, so it stays in the mapping and so does the other: the copies then
// never take more than the blob area.
void keyCopies(const ModelGraph& graph, PackingPlan& plan, LoadNotes& notes) {
  const auto& constants = graph.constants();
  struct Range {
    std::uint64_t offset, length;
    std::int64_t depth;
    std::size_t constant;
  };
  std::vector<Range> ranges;
  for (std::size_t i = 0; i < constants.size(); ++i) {
    const auto& c = constants[i].data;
    if (plan.depth[i] == 0 || c.kind != ModelFile::ConstantKind::blob) continue;
    ranges.push_back({c.blobOffset, c.blobLength, plan.depth[i], i});
  }
  auto key = [](const Range& r) { return std::tie(r.offset, r.length, r.depth); };
  std::sort(ranges.begin(), ranges.end(),
            [&](const Range& a, const Range& b) { return key(a) < key(b); });
  auto sameBytes = [](const Range& a, const Range& b) {
    return a.offset == b.offset && a.length == b.length;
  };
  // Runs of one key: one overlaps an earlier run when it starts before the furthest end so
  // far, a later one when the next run starts before its end.
  enum class Clash { none, otherDepth, partly };
  std::vector<Clash> clash(ranges.size(), Clash::none);
  std::uint64_t reach = 0;
  for (std::size_t first = 0; first < ranges.size();) {
    std::size_t last = first + 1;
    while (last < ranges.size() && key(ranges[first]) == key(ranges[last])) ++last;
    const std::uint64_t end = ranges[first].offset + ranges[first].length;
    const bool overlap = (first > 0 && ranges[first].offset < reach) ||
                         (last < ranges.size() && ranges[last].offset < end);
    const bool otherDepth = (first > 0 && sameBytes(ranges[first - 1], ranges[first])) ||
                            (last < ranges.size() && sameBytes(ranges[last], ranges[first]));
    for (std::size_t j = first; j < last; ++j)
      clash[j] = otherDepth ? Clash::otherDepth : overlap ? Clash::partly : Clash::none;
    reach = std::max(reach, end);
    first = last;
  }
  plan.copyAt.assign(constants.size(), PackingPlan::kNoCopy);
  plan.copyBytes = 0;
  std::size_t otherDepth = 0, partly = 0;
  for (std::size_t j = 0; j < ranges.size(); ++j) {
    const std::size_t i = ranges[j].constant;
    if (clash[j] != Clash::none) {
      plan.depth[i] = 0;
      ++(clash[j] == Clash::otherDepth ? otherDepth : partly);
      continue;
    }
    if (j > 0 && clash[j - 1] == Clash::none && key(ranges[j - 1]) == key(ranges[j])) {
      plan.copyAt[i] = plan.copyAt[ranges[j - 1].constant];
      continue;
    }
    plan.copyAt[i] = plan.copyBytes;
    plan.copyBytes += HugePageBlock::alignUp(constants[i].data.type.byteCount());
  }
  if (otherDepth) {
    notes.add(std::to_string(otherDepth) +
              " weights from the file are not packed: they name the same bytes as "
              "another weight read at another depth");
  }
  if (partly) {
    notes.add(std::to_string(partly) +
              " weights from the file are not packed: their bytes partly overlap "
              "another weight's");
  }
}

}  // namespace

PackingPlan PackingPlan::choose(const ModelGraph& graph, const std::vector<bool>& atLoad,
                                LoadNotes& notes) {
  Readers readers = readersOf(graph, atLoad);
  PackingPlan plan;
  plan.depth = choosePackedWeights(graph, readers, notes);
  plan.readInPrediction = std::move(readers.readInPrediction);
  keyCopies(graph, plan, notes);
  return plan;
}

void PackingPlan::unpackFileWeights(const ModelGraph& graph) {
  const auto& constants = graph.constants();
  for (std::size_t i = 0; i < constants.size(); ++i) {
    if (constants[i].data.kind == ModelFile::ConstantKind::blob) depth[i] = 0;
  }
  copyAt.assign(constants.size(), kNoCopy);
  copyBytes = 0;
}

std::size_t PackingPlan::weightsCopied() const {
  return static_cast<std::size_t>(
      std::count_if(copyAt.begin(), copyAt.end(), [](std::size_t at) { return at != kNoCopy; }));
}

std::size_t PackingPlan::apply(ModelGraph& graph, const std::vector<const void*>& constants,
                               const std::stop_token& stopToken) const {
  const auto& nodes = graph.nodes();
  const auto& weights = graph.constants();
  std::vector<bool> packed(graph.valueCount(), false);
  std::size_t count = 0;
  for (std::size_t i = 0; i < weights.size(); ++i) {
    const std::int64_t k = depth[i];
    if (k == 0) continue;
    failWhenLoadStopped(stopToken);
    const auto& c = weights[i].data;
    const std::int64_t n = c.type.count() / k;
    if (c.kind != ModelFile::ConstantKind::uniform && c.kind != ModelFile::ConstantKind::blob) {
      // Uniform weights were made in panels already, the file's copied so.
      auto* w = static_cast<float*>(const_cast<void*>(constants[i]));
      packPanels(w, n, k, w);
    }
    packed[weights[i].value] = true;
    ++count;
  }
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const auto offer = nodes[i].kernel->packableWeight();
    if (offer && packed[nodes[i].inputs[offer->input]])
      graph.replaceKernel(i, nodes[i].kernel->withPackedWeight());
  }
  return count;
}

}  // namespace platform
