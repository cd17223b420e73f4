/*
 * Fills the model's own blocks with copies of weights from the file and points their entries in
 * `constants` at those copies. makePacked writes panel-packed copies at the offsets the packing
 * plan chose, reading through the file or from memory. makeAsStored copies blobs byte for byte.
 * Weights that share a key share one offset, so a `made` flag is kept for each aligned slot. When
 * allocation fails, both leave the weights in the mapping and tell the plan.
 */
#include "platform/coreml/load/WeightCopies.hpp"

#include "platform/coreml/compute/MatrixProduct.hpp"
#include "platform/coreml/file/MappedFile.hpp"
#include "platform/coreml/load/LoadSteps.hpp"

#include <string>

namespace platform {

void WeightCopies::makePacked(CopyPlan& plan, const ModelGraph& graph,
                              std::vector<const void*>& constants, const MappedFile* file,
                              const std::stop_token& stopToken, LoadNotes& notes) {
  // They stay in the mapping, as stored, when the plan made no copy, or when there is no
  // memory for them.
  const auto& weights = graph.constants();
  const auto& packing = plan.packing;
  const std::size_t copies = packing.copyBytes;
  if (copies == 0) return;
  // allocate, unlike require, yields an empty block here, so running out of memory falls back to
  // the mapping instead of failing the load.
  if (!(packed_ = HugePageBlock::allocate(copies))) {
    plan.keepInMapping(graph, plan.weightsCopied(),
                       "no memory for their packed copies (" + std::to_string(copies) + " bytes)",
                       notes);
    return;
  }
  // Every copy starts on its own alignment slot, since offsets are sums of aligned sizes, so
  // offset / kAlignment names one copy.
  std::vector<bool> made(copies / HugePageBlock::kAlignment + 1, false);
  for (std::size_t i = 0; i < weights.size(); ++i) {
    const auto& c = weights[i].data;
    if (packing.copyAt[i] == CopyPlan::kNoCopy) continue;
    failWhenLoadStopped(stopToken);
    auto* to = packed_.get() + packing.copyAt[i];
    // For two constants with copyAt 0, the first packs the slot and the second finds made[0]
    // already set and is only redirected.
    if (!made[packing.copyAt[i] / HugePageBlock::kAlignment]) {
      const std::int64_t k = packing.depth[i];
      auto* copy = reinterpret_cast<float*>(to);
      if (file) {
        // Read through the file, a panel's rows at a time: mapped, a page cache in small
        // folios would come in a page per fault and stay until dropped.
        const std::uint64_t at = fileOffset(*file, constants[i]);
        packPanelsFrom(
            [&](std::int64_t row, float* rows) {
              // For row 16 with k 512, this reads kPanelColumns * 512 floats starting 16 * 512 * 4
              // = 32768 bytes past the weight's offset.
              file->read(at + static_cast<std::uint64_t>(row * k) * sizeof(float), rows,
                         static_cast<std::size_t>(kPanelColumns * k) * sizeof(float));
            },
            c.type.count() / k, k, copy);
      } else {
        packPanels(static_cast<const float*>(constants[i]), c.type.count() / k, k, copy);
      }
      made[packing.copyAt[i] / HugePageBlock::kAlignment] = true;
    }
    // Every weight with a copy, shared or not, now reads the copy.
    constants[i] = to;
  }
  // This is set only once all copies are made, so an early return leaves it unchanged.
  packedBytes_ = copies;
}

void WeightCopies::makeAsStored(CopyPlan& plan, const ModelGraph& graph,
                                std::vector<const void*>& constants, const MappedFile& file,
                                LoadNotes& notes) {
  const auto& weights = graph.constants();
  if (!plan.copying || plan.asStoredBytes == 0) return;
  if (!(asStored_ = HugePageBlock::allocate(plan.asStoredBytes))) {
    notes.add(std::to_string(plan.weightsCopiedAsStored()) +
              " weights from the file stay in the mapping: no memory for their copies (" +
              std::to_string(plan.asStoredBytes) + " bytes)");
    plan.dropCopiesAsStored(graph);
    return;
  }
  std::vector<bool> made(plan.asStoredBytes / HugePageBlock::kAlignment + 1, false);
  std::size_t copied = 0;
  for (std::size_t i = 0; i < weights.size(); ++i) {
    const auto at = plan.asStoredAt[i];
    if (at == CopyPlan::kNoCopy) continue;
    auto* to = asStored_.get() + at;
    if (!made[at / HugePageBlock::kAlignment]) {
      // The file offset comes from the weight's pointer into the mapping.
      file.read(fileOffset(file, constants[i]), to, weights[i].data.blobLength);
      made[at / HugePageBlock::kAlignment] = true;
    }
    constants[i] = to;
    // Weights sharing a copy each count, so the note can name more weights than copies.
    ++copied;
  }
  notes.add(std::to_string(copied) + " weights from the file are copied as stored (" +
            std::to_string(plan.asStoredBytes) + " bytes): predictions read them there");
}

}  // namespace platform
