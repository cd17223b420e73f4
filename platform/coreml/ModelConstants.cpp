#include "platform/coreml/ModelConstants.hpp"

#include "platform/coreml/AvailableMemory.hpp"
#include "platform/coreml/MatrixProduct.hpp"
#include "platform/coreml/ParallelFor.hpp"
#include "platform/coreml/SplitMix64.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <sys/mman.h>
#include <tuple>
#include <unistd.h>

namespace platform {

void ModelConstants::make(const ModelGraph& graph, const std::uint8_t* blobArea) {
  const auto& constants = graph.constants();
  std::vector<std::size_t> offsets(constants.size(), 0);
  std::size_t total = 0;
  for (std::size_t i = 0; i < constants.size(); ++i) {
    if (constants[i].data.kind == ModelFile::ConstantKind::blob) continue;
    offsets[i] = total;
    total += HugePageBlock::alignUp(constants[i].data.type.byteCount());
  }
  constantMemory_ = HugePageBlock::require(total);
  constantPointers_.resize(constants.size());
  for (std::size_t i = 0; i < constants.size(); ++i) {
    const auto& c = constants[i].data;
    if (c.kind == ModelFile::ConstantKind::blob) {
      constantPointers_[i] = blobArea + c.blobOffset;
      continue;
    }
    void* out = constantMemory_.get() + offsets[i];
    constantPointers_[i] = out;
    const auto type = c.type.dataType;
    const std::int64_t count = c.type.count();
    switch (c.kind) {
      case ModelFile::ConstantKind::uniform: {
        SplitMix64 generator(c.seed);
        const bool integer = type == MLMultiArrayDataType::int32;
        if (type == MLMultiArrayDataType::float32) {
          // Large weights are made in stretches on the runtime's threads; weights to be
          // packed are made in their panels (MatrixProduct.hpp) at once, a row at a time.
          auto* values = static_cast<float*>(out);
          const std::int64_t depth = packedDepth_[i];
          parallelFor(count, 1 << 16, [&](std::int64_t begin, std::int64_t end) {
            auto stretch = SplitMix64::skipped(c.seed, static_cast<std::uint64_t>(begin));
            if (depth == 0) {
              for (std::int64_t j = begin; j < end; ++j)
                values[j] = static_cast<float>(stretch.nextUniform(c.low, c.high));
              return;
            }
            for (std::int64_t j = begin; j < end;) {
              const std::int64_t row = j / depth, rowEnd = std::min(end, (row + 1) * depth);
              float* column =
                  values + (row / kPanelColumns) * kPanelColumns * depth + row % kPanelColumns;
              for (std::int64_t q = j - row * depth; j < rowEnd; ++j, ++q)
                column[q * kPanelColumns] = static_cast<float>(stretch.nextUniform(c.low, c.high));
            }
          });
          break;
        }
        for (std::int64_t j = 0; j < count; ++j) {
          const double v = generator.nextUniform(c.low, c.high);
          storeElement(type, out, j, integer ? std::floor(v) : v);
        }
        break;
      }
      case ModelFile::ConstantKind::fill:
      case ModelFile::ConstantKind::sparse:
        if (type == MLMultiArrayDataType::float32) {
          std::fill_n(static_cast<float*>(out), count, static_cast<float>(c.value));
        } else {
          for (std::int64_t j = 0; j < count; ++j) storeElement(type, out, j, c.value);
        }
        for (const auto& [index, value] : c.entries)
          storeElement(type, out, static_cast<std::int64_t>(index), value);
        break;
      case ModelFile::ConstantKind::blob:
        break;
    }
  }
}

void ModelConstants::choosePackedWeights(const ModelGraph& graph) {
  const auto& nodes = graph.nodes();
  const auto& constants = graph.constants();
  const std::size_t valueCount = graph.valueCount();
  // A weight is packed when every op that reads it takes it packed, at the same extents,
  // an op run in a prediction reads it, and it is not an output. A made weight is packed
  // where it is made; one from the file is copied packed into memory of the model's own,
  // which packWeights counts apart. A weight only ops run at load read is read as it is.
  std::vector<std::optional<ModelOp::PackableWeight>> offers(nodes.size()), wanted(valueCount);
  std::vector<bool> refused(valueCount, false), otherReader(valueCount, false),
      linearWeight(valueCount, false);
  readInPrediction_.assign(valueCount, false);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    offers[i] = nodes[i].kernel->packableWeight();
    const auto& offer = offers[i];
    for (std::size_t j = 0; j < nodes[i].inputs.size(); ++j) {
      const auto v = nodes[i].inputs[j];
      if (!atLoad_[i]) readInPrediction_[v] = true;
      if (nodes[i].name == "linear" && j == 1) {
        linearWeight[v] = true;
      } else {
        otherReader[v] = true;
      }
      if (!offer || offer->input != j ||
          (wanted[v] && (wanted[v]->n != offer->n || wanted[v]->k != offer->k))) {
        refused[v] = true;
        continue;
      }
      wanted[v] = offer;
    }
  }
  for (const auto& output : graph.outputs()) {
    otherReader[output.value] = true;
    readInPrediction_[output.value] = true;
  }
  packedDepth_.assign(constants.size(), 0);
  std::size_t readElsewhere = 0, takenAsStored = 0, readAtLoad = 0;
  for (std::size_t i = 0; i < constants.size(); ++i) {
    const auto v = constants[i].value;
    const bool blob = constants[i].data.kind == ModelFile::ConstantKind::blob;
    const auto& type = graph.type(v);
    const bool fits = wanted[v] && type.dataType == MLMultiArrayDataType::float32 &&
                      type.shape == std::vector<std::int64_t>{wanted[v]->n, wanted[v]->k};
    if (fits && !refused[v] && !otherReader[v] && readInPrediction_[v]) {
      packedDepth_[i] = wanted[v]->k;
      continue;
    }
    // Why a weight from the file that linear layers read stays in the mapping.
    if (!blob || !linearWeight[v]) continue;
    if (!readInPrediction_[v]) {
      ++readAtLoad;
    } else if (otherReader[v]) {
      ++readElsewhere;
    } else {
      ++takenAsStored;
    }
  }
  if (readElsewhere) {
    notes_.push_back(std::to_string(readElsewhere) +
                     " weights from the file stay in the mapping: ops other than linear "
                     "layers read them");
  }
  if (takenAsStored) {
    notes_.push_back(
        std::to_string(takenAsStored) + " weights from the file stay in the mapping: " +
        (panelKernelsRun() ? std::string("their products are too small for packed weights, or of "
                                         "a shape the panels do not take")
                           : "packing does not pay for their products on this processor (" +
                                 std::string(productInstructionSet()) + ")"));
  }
  if (readAtLoad) {
    notes_.push_back(std::to_string(readAtLoad) +
                     " weights from the file stay in the mapping: only ops run at load read them");
  }
  keepOverlappingInMapping(graph);
}

void ModelConstants::keepOverlappingInMapping(const ModelGraph& graph) {
  // The weights to be copied, by their range of the blob area. Those naming the very same
  // range at the same depth share one copy; a range that overlaps another without being the
  // same would need bytes of its own, so both stay in the mapping. The copies then never
  // take more than the blob area.
  const auto& constants = graph.constants();
  struct Range {
    std::uint64_t offset, length;
    std::int64_t depth;
    std::size_t constant;
  };
  std::vector<Range> ranges;
  for (std::size_t i = 0; i < constants.size(); ++i) {
    const auto& c = constants[i].data;
    if (packedDepth_[i] == 0 || c.kind != ModelFile::ConstantKind::blob) continue;
    ranges.push_back({c.blobOffset, c.blobLength, packedDepth_[i], i});
  }
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) {
    return std::tie(a.offset, a.length, a.depth) < std::tie(b.offset, b.length, b.depth);
  });
  auto same = [](const Range& a, const Range& b) {
    return a.offset == b.offset && a.length == b.length && a.depth == b.depth;
  };
  // Runs of the same range: one overlaps an earlier run when it starts before the furthest
  // end so far, a later one when the next run starts before its end.
  std::vector<bool> overlaps(ranges.size(), false);
  std::uint64_t reach = 0;
  for (std::size_t first = 0; first < ranges.size();) {
    std::size_t last = first + 1;
    while (last < ranges.size() && same(ranges[first], ranges[last])) ++last;
    const std::uint64_t end = ranges[first].offset + ranges[first].length;
    const bool overlap = (first > 0 && ranges[first].offset < reach) ||
                         (last < ranges.size() && ranges[last].offset < end);
    for (std::size_t j = first; j < last; ++j) overlaps[j] = overlap;
    reach = std::max(reach, end);
    first = last;
  }
  std::size_t count = 0;
  for (std::size_t j = 0; j < ranges.size(); ++j) {
    if (!overlaps[j]) continue;
    packedDepth_[ranges[j].constant] = 0;
    ++count;
  }
  if (count) {
    notes_.push_back(std::to_string(count) +
                     " weights from the file stay in the mapping: their bytes partly overlap "
                     "another weight's");
  }
}

void ModelConstants::packWeights(ModelGraph& graph, const FileWeights& fileWeights) {
  const auto& nodes = graph.nodes();
  const auto& constants = graph.constants();
  // The weights from the file are copied packed into one block of their own, one copy for
  // each range of the blob area however many weights name it, of exactly the bytes the
  // range takes in the file: the file backs as much, so it is not counted towards the
  // memory limit. They stay in the mapping, as stored, for a load that only checks the
  // file, when the copies would not leave the machine its margin of available memory, or
  // when there is no memory for them.
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::size_t> copyOf;  // range -> offset
  std::size_t copies = 0, count = 0;
  for (std::size_t i = 0; i < constants.size(); ++i) {
    const auto& c = constants[i].data;
    if (packedDepth_[i] == 0 || c.kind != ModelFile::ConstantKind::blob) continue;
    ++count;
    const auto [at, fresh] = copyOf.try_emplace({c.blobOffset, c.blobLength}, copies);
    if (fresh) copies += HugePageBlock::alignUp(c.type.byteCount());
  }
  std::string unpacked;
  if (copies > 0 && !fileWeights.copyPacked) {
    unpacked = "the load only checks the file";
  } else if (const auto available = copies > 0 ? AvailableMemory::bytes() : std::nullopt;
             available && copies + AvailableMemory::kMargin > *available) {
    unpacked = "their packed copies (" + std::to_string(copies) + " bytes) would leave less than " +
               std::to_string(AvailableMemory::kMargin >> 20) + " MiB of the memory available (" +
               std::to_string(*available) + " bytes)";
  } else if (copies > 0 && !(blobCopies_ = HugePageBlock::allocate(copies))) {
    unpacked = "no memory for their packed copies (" + std::to_string(copies) + " bytes)";
  }
  if (!unpacked.empty()) {
    for (std::size_t i = 0; i < constants.size(); ++i) {
      if (constants[i].data.kind == ModelFile::ConstantKind::blob) packedDepth_[i] = 0;
    }
    notes_.push_back(std::to_string(count) +
                     " weights from the file stay in the mapping: " + unpacked);
  } else if (copies > 0) {
    std::vector<bool> made(copies / HugePageBlock::kAlignment + 1, false);
    for (std::size_t i = 0; i < constants.size(); ++i) {
      const auto& c = constants[i].data;
      if (packedDepth_[i] == 0 || c.kind != ModelFile::ConstantKind::blob) continue;
      const std::size_t offset = copyOf.at({c.blobOffset, c.blobLength});
      auto* to = blobCopies_.get() + offset;
      if (!made[offset / HugePageBlock::kAlignment]) {
        const std::int64_t k = packedDepth_[i];
        packPanels(static_cast<const float*>(constantPointers_[i]), c.type.count() / k, k,
                   reinterpret_cast<float*>(to));
        made[offset / HugePageBlock::kAlignment] = true;
      }
      constantPointers_[i] = to;
    }
    packedBlobBytes_ = copies;
  }
  std::vector<bool> packed(graph.valueCount(), false);
  for (std::size_t i = 0; i < constants.size(); ++i) {
    const std::int64_t k = packedDepth_[i];
    if (k == 0) continue;
    const auto& c = constants[i].data;
    const std::int64_t n = c.type.count() / k;
    if (c.kind != ModelFile::ConstantKind::uniform && c.kind != ModelFile::ConstantKind::blob) {
      // Uniform weights were made in panels already, the file's copied so.
      auto* w = static_cast<float*>(const_cast<void*>(constantPointers_[i]));
      packPanels(w, n, k, w);
    }
    packed[constants[i].value] = true;
    ++weightsPacked_;
  }
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const auto offer = nodes[i].kernel->packableWeight();
    if (offer && packed[nodes[i].inputs[offer->input]])
      graph.replaceKernel(i, nodes[i].kernel->withPackedWeight());
  }
}

void ModelConstants::releaseFilePages(const ModelGraph& graph, const std::uint8_t* blobArea,
                                      std::size_t blobAreaLength) {
  // The whole pages of the blob area that weights no prediction reads from the mapping
  // cover (the packed ones, and those only ops run at load read), and no other weight:
  // nothing reads them again, so they leave the process. Should one be read after all, the
  // kernel reads it in again from the file.
  const auto& constants = graph.constants();
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  if (blobAreaLength == 0 || page == 0) return;
  const auto start = reinterpret_cast<std::uintptr_t>(blobArea);
  const std::uintptr_t first = (start + page - 1) / page * page;
  const std::uintptr_t last = (start + blobAreaLength) / page * page;
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> released, read;
  for (std::size_t i = 0; i < constants.size(); ++i) {
    const auto& c = constants[i].data;
    if (c.kind != ModelFile::ConstantKind::blob || c.blobLength == 0) continue;
    const std::uintptr_t from = start + c.blobOffset, to = from + c.blobLength;
    if (packedDepth_[i] > 0 || !readInPrediction_[constants[i].value]) {
      released.emplace_back(std::max(first, from / page * page),
                            std::min(last, (to + page - 1) / page * page));
    } else {
      read.emplace_back(from / page * page, (to + page - 1) / page * page);
    }
  }
  std::sort(released.begin(), released.end());
  std::sort(read.begin(), read.end());
  // Each stretch of released pages less the pages a weight still read touches.
  std::size_t next = 0;
  std::uintptr_t done = first;
  for (auto [from, to] : released) {
    from = std::max(from, done);
    while (from < to) {
      while (next < read.size() && read[next].second <= from) ++next;
      if (next < read.size() && read[next].first <= from) {
        from = read[next].second;
        continue;
      }
      const std::uintptr_t until = next < read.size() ? std::min(to, read[next].first) : to;
      // Declined (memory the kernel will not release): the pages merely stay.
      ::madvise(reinterpret_cast<void*>(from), until - from, MADV_DONTNEED);
      from = until;
    }
    done = std::max(done, to);
  }
}

std::uint64_t ModelConstants::markRunAtLoad(const ModelGraph& graph, std::uint64_t budget) {
  // Only ops whose result depends on nothing but their inputs and that cannot fail on
  // their data: an op that can (an index out of range, an injected failure) keeps failing
  // in the prediction, as it would without this.
  static const std::set<std::string> kinds = {"linear",   "matmul", "transpose", "reshape",
                                              "identity", "slice",  "concat",    "pad",
                                              "add",      "sub",    "mul"};
  const auto& nodes = graph.nodes();
  const std::size_t valueCount = graph.valueCount();
  atLoad_.assign(nodes.size(), false);
  madeAtLoad_.assign(valueCount, false);
  kept_.assign(valueCount, false);
  keptBytes_ = 0;
  std::uint64_t bytes = 0, scratch = 0;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const auto& node = nodes[i];
    if (node.inputs.empty() || !kinds.count(node.name)) continue;
    const bool constant = std::all_of(node.inputs.begin(), node.inputs.end(), [&](std::uint32_t v) {
      return graph.origin(v) == ModelGraph::Origin::constant || madeAtLoad_[v];
    });
    if (!constant) continue;
    std::uint64_t made = 0;
    for (auto v : node.outputs) made += HugePageBlock::alignUp(graph.type(v).byteCount());
    const std::uint64_t widest =
        std::max<std::uint64_t>(scratch, HugePageBlock::alignUp(node.scratchBytes));
    if (bytes + made + widest > budget) continue;
    atLoad_[i] = true;
    for (auto v : node.outputs) madeAtLoad_[v] = true;
    bytes += made;
    scratch = widest;
  }
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (atLoad_[i]) continue;
    for (auto v : nodes[i].inputs) kept_[v] = madeAtLoad_[v];
  }
  for (const auto& output : graph.outputs()) kept_[output.value] = madeAtLoad_[output.value];
  for (std::uint32_t v = 0; v < valueCount; ++v) {
    if (kept_[v]) keptBytes_ += HugePageBlock::alignUp(graph.type(v).byteCount());
  }
  return bytes ? bytes + scratch : 0;
}

void ModelConstants::runAtLoad(const ModelGraph& graph, ProductPlans& products) {
  const auto& nodes = graph.nodes();
  const std::size_t valueCount = graph.valueCount();
  keptPointers_.assign(valueCount, nullptr);
  if (keptBytes_ == 0) return;
  keptMemory_ = HugePageBlock::require(keptBytes_);
  std::size_t offset = 0;
  for (std::uint32_t v = 0; v < valueCount; ++v) {
    if (!kept_[v]) continue;
    keptPointers_[v] = keptMemory_.get() + offset;
    offset += HugePageBlock::alignUp(graph.type(v).byteCount());
  }
  // The values only other ops of the load read live until their last such reader.
  std::vector<std::size_t> lastReader(valueCount, 0);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (!atLoad_[i]) continue;
    for (auto v : nodes[i].inputs) lastReader[v] = i;
  }
  std::map<std::uint32_t, HugePageBlock> passing;
  auto pointer = [&](std::uint32_t v) -> void* {
    if (graph.origin(v) == ModelGraph::Origin::constant)
      return const_cast<void*>(constantPointers_[graph.originIndex(v)]);
    if (kept_[v]) return const_cast<void*>(keptPointers_[v]);
    return passing.at(v).get();
  };
  std::vector<const void*> inputs;
  std::vector<void*> outputs;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (!atLoad_[i]) continue;
    const auto& node = nodes[i];
    for (auto v : node.outputs) {
      if (!kept_[v]) {
        passing[v] = HugePageBlock::require(graph.type(v).byteCount());
      }
    }
    inputs.clear();
    outputs.clear();
    for (auto v : node.inputs) inputs.push_back(pointer(v));
    for (auto v : node.outputs) outputs.push_back(pointer(v));
    HugePageBlock scratch;
    if (node.scratchBytes) scratch = HugePageBlock::require(node.scratchBytes);
    node.kernel->run(OpRun{inputs.data(), outputs.data(), scratch.get(), 0, products});
    for (auto v : node.inputs) {
      if (lastReader[v] == i) passing.erase(v);
    }
  }
}

}  // namespace platform
