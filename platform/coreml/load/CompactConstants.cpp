/*
 * Makes the fill, uniform and sparse constants at load in one huge-page block and keeps one
 * pointer per constant. Blob constants point into the caller's blob area, which must outlive those
 * pointers. A first pass lays out offsets, each size rounded by alignUp. A second pass writes the
 * values and checks the stop token before each constant.
 */
#include "platform/coreml/load/CompactConstants.hpp"

#include "platform/coreml/compute/MatrixProduct.hpp"
#include "platform/coreml/compute/ParallelFor.hpp"
#include "platform/coreml/file/SplitMix64.hpp"
#include "platform/coreml/load/LoadSteps.hpp"

#include <algorithm>
#include <cmath>

namespace platform {

CompactConstants CompactConstants::make(const ModelGraph& graph,
                                        const std::vector<std::int64_t>& packedDepth,
                                        const std::uint8_t* blobArea,
                                        const std::stop_token& stopToken) {
  const auto& constants = graph.constants();
  std::vector<std::size_t> offsets(constants.size(), 0);
  std::size_t total = 0;
  for (std::size_t i = 0; i < constants.size(); ++i) {
    if (constants[i].data.kind == ModelFile::ConstantKind::blob) continue;
    offsets[i] = total;
    total += HugePageBlock::alignUp(constants[i].data.type.byteCount());
  }
  CompactConstants made;
  made.memory = HugePageBlock::require(total);
  made.pointers.resize(constants.size());
  for (std::size_t i = 0; i < constants.size(); ++i) {
    failWhenLoadStopped(stopToken);
    const auto& c = constants[i].data;
    if (c.kind == ModelFile::ConstantKind::blob) {
      made.pointers[i] = blobArea + c.blobOffset;
      continue;
    }
    void* out = made.memory.get() + offsets[i];
    made.pointers[i] = out;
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
          // A nonzero depth means the weight is written straight into panel layout with depth
          // elements per row; 0 means plain order.
          const std::int64_t depth = packedDepth[i];
          parallelFor(count, 1 << 16, [&](std::int64_t begin, std::int64_t end) {
            // skipped() gives the state after begin draws, so each stretch yields the same values
            // as one sequential run, however the range is split.
            auto stretch = SplitMix64::skipped(c.seed, static_cast<std::uint64_t>(begin));
            if (depth == 0) {
              for (std::int64_t j = begin; j < end; ++j)
                values[j] = static_cast<float>(stretch.nextUniform(c.low, c.high));
              return;
            }
            const std::int64_t strip = panelStripColumns();
            for (std::int64_t j = begin; j < end;) {
              // Element j is at depth position q of row j / depth. Rows are grouped into strips of
              // `strip` columns, and within a strip (row, q) sits at q * strip + row % strip. With
              // strip 8 and depth 4, j = 37 is row 9, q 1, stored at 32 + 1 + 8 = 41.
              const std::int64_t row = j / depth, rowEnd = std::min(end, (row + 1) * depth);
              float* column = values + (row / strip) * strip * depth + row % strip;
              for (std::int64_t q = j - row * depth; j < rowEnd; ++j, ++q)
                column[q * strip] = static_cast<float>(stretch.nextUniform(c.low, c.high));
            }
          });
          break;
        }
        // Other element types are made one after another from one generator, and int32 values are
        // floored.
        for (std::int64_t j = 0; j < count; ++j) {
          const double v = generator.nextUniform(c.low, c.high);
          storeElement(type, out, j, integer ? std::floor(v) : v);
        }
        break;
      }
      case ModelFile::ConstantKind::fill:
      case ModelFile::ConstantKind::sparse:
        // A sparse constant first writes its background value everywhere, then its entries
        // overwrite it at their linear indices.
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
  return made;
}

}  // namespace platform
