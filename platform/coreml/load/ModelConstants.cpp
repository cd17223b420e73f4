#include "platform/coreml/load/ModelConstants.hpp"

#include "platform/base/Error.hpp"
#include "platform/coreml/compute/AvailableMemory.hpp"
#include "platform/coreml/file/MappedFile.hpp"
#include "platform/coreml/compute/MatrixProduct.hpp"
#include "platform/coreml/compute/ParallelFor.hpp"
#include "platform/coreml/file/SplitMix64.hpp"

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

void ModelConstants::failWhenStopped() const {
  if (stopToken_.stop_requested())
    throw Error("com.apple.CoreML", Error::kStopped, "the load was stopped");
}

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
    failWhenStopped();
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
            const std::int64_t strip = panelStripColumns();
            for (std::int64_t j = begin; j < end;) {
              const std::int64_t row = j / depth, rowEnd = std::min(end, (row + 1) * depth);
              float* column = values + (row / strip) * strip * depth + row % strip;
              for (std::int64_t q = j - row * depth; j < rowEnd; ++j, ++q)
                column[q * strip] = static_cast<float>(stretch.nextUniform(c.low, c.high));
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
    // Why a weight from the file that linear layers read is not packed. Whether it is then
    // copied as stored or read in the mapping, planCopies says once it has decided.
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
                     " weights from the file are not packed: ops other than linear "
                     "layers read them");
  }
  if (takenAsStored) {
    notes_.push_back(std::to_string(takenAsStored) + " weights from the file are not packed: " +
                     (panelKernelsRun()
                          ? std::string("their products are too small for packed weights, or of "
                                        "a shape the panels do not take")
                          : "packing does not pay for their products on this processor (" +
                                std::string(productInstructionSet()) + ")"));
  }
  if (readAtLoad) {
    notes_.push_back(std::to_string(readAtLoad) +
                     " weights from the file stay in the mapping: only ops run at load read them");
  }
  assignCopies(graph);
}

namespace {

using PageRange = std::pair<std::uintptr_t, std::uintptr_t>;

std::uintptr_t pageSize() {
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

// The pages [from, to) touches.
PageRange touchedPages(const void* data, std::uint64_t length) {
  const auto page = pageSize();
  const auto from = reinterpret_cast<std::uintptr_t>(data);
  return {from / page * page, (from + length + page - 1) / page * page};
}

// The whole pages of [data, data + length).
PageRange wholePages(const void* data, std::uint64_t length) {
  const auto page = pageSize();
  const auto from = reinterpret_cast<std::uintptr_t>(data);
  return {(from + page - 1) / page * page, (from + length) / page * page};
}

// Sorts page ranges and joins those that touch, so that they are disjoint.
void joinRanges(std::vector<PageRange>& ranges) {
  std::sort(ranges.begin(), ranges.end());
  std::size_t out = 0;
  for (const auto& range : ranges) {
    if (out > 0 && range.first <= ranges[out - 1].second) {
      ranges[out - 1].second = std::max(ranges[out - 1].second, range.second);
    } else {
      ranges[out++] = range;
    }
  }
  ranges.resize(out);
}

// Calls release(from, to) for each stretch of the whole pages in [from, to) that no range of
// `kept` (joined) touches.
template <typename Release>
void forPagesNotKept(std::uintptr_t from, std::uintptr_t to, const std::vector<PageRange>& kept,
                     Release&& release) {
  auto next = std::upper_bound(kept.begin(), kept.end(), from,
                               [](std::uintptr_t at, const PageRange& r) { return at < r.first; });
  // The range starting at or before `from` may still reach past it.
  if (next != kept.begin()) --next;
  while (from < to) {
    while (next != kept.end() && next->second <= from) ++next;
    if (next != kept.end() && next->first <= from) {
      from = next->second;
      continue;
    }
    const std::uintptr_t until = next != kept.end() ? std::min(to, next->first) : to;
    release(from, until);
    from = until;
  }
}

// Drops the process's pages in [from, to) of the file's mapping; they come back from the
// file should anything read them.
void dropPages(std::uintptr_t from, std::uintptr_t to) {
  // Declined (memory the kernel will not release): the pages merely stay.
  ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

// Where bytes of the file's mapping are in the file.
std::uint64_t fileOffset(const MappedFile& file, const void* data) {
  return static_cast<std::uint64_t>(static_cast<const std::uint8_t*>(data) - file.data());
}

// At most this many stretches of the file stay mapped among the released pages: each is a
// mapping of its own, and a file of many weights read in place must not use up the process's
// count of mappings.
constexpr std::size_t kMostMappedStretches = 256;

// Of the pages of the blob area that predictions read in place (joined), those that stay
// mapped to the file and those copied where they are.
struct PagePlan {
  std::vector<PageRange> mapped, copied;  // sorted
  std::uint64_t copyBytes = 0;
};

// Past kMostMappedStretches ranges, the largest stay mapped and, where copies may be made,
// the others are copied: every stretch between those that stay is then mapped anew, as
// inaccessible memory or holding the copies, and no read brings back a page of the file but
// a weight's. Where no copy may be made, every range stays.
PagePlan planPages(const std::vector<PageRange>& read, bool mayCopy) {
  PagePlan plan;
  if (read.size() <= kMostMappedStretches || !mayCopy) {
    plan.mapped = read;
    return plan;
  }
  std::vector<std::size_t> order(read.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  auto size = [&](std::size_t i) { return read[i].second - read[i].first; };
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return size(a) > size(b); });
  std::vector<bool> stays(read.size(), false);
  for (std::size_t j = 0; j < kMostMappedStretches; ++j) stays[order[j]] = true;
  for (std::size_t i = 0; i < read.size(); ++i) {
    (stays[i] ? plan.mapped : plan.copied).push_back(read[i]);
    if (!stays[i]) plan.copyBytes += size(i);
  }
  return plan;
}

// "a (n bytes)", "a (n bytes) and b (m bytes)", ... of the parts with bytes.
std::string describeCopies(const std::vector<std::pair<const char*, std::uint64_t>>& parts) {
  std::vector<std::string> named;
  for (const auto& [name, bytes] : parts) {
    if (bytes > 0) named.push_back(std::string(name) + " (" + std::to_string(bytes) + " bytes)");
  }
  std::string text;
  for (std::size_t i = 0; i < named.size(); ++i) {
    if (i > 0) text += i + 1 == named.size() ? " and " : ", ";
    text += named[i];
  }
  return text;
}

}  // namespace

std::vector<PageRange> ModelConstants::pagesReadInPlace(const ModelGraph& graph,
                                                        std::uintptr_t from,
                                                        std::uintptr_t to) const {
  std::vector<PageRange> read;
  for (std::size_t i = 0; i < graph.constants().size(); ++i) {
    const auto pages = pagesReadInPlace(graph, i, from, to);
    if (pages.first < pages.second) read.push_back(pages);
  }
  joinRanges(read);
  return read;
}

PageRange ModelConstants::pagesReadInPlace(const ModelGraph& graph, std::size_t constant,
                                           std::uintptr_t from, std::uintptr_t to) const {
  const auto& c = graph.constants()[constant];
  if (c.data.kind != ModelFile::ConstantKind::blob || c.data.blobLength == 0 ||
      copyAt_[constant] != kNoCopy || inPlaceAt_[constant] != kNoCopy ||
      !readInPrediction_[c.value])
    return {};
  const auto pages = touchedPages(constantPointers_[constant], c.data.blobLength);
  return {std::max(pages.first, from), std::min(pages.second, to)};
}

void ModelConstants::assignCopies(const ModelGraph& graph) {
  // Each weight to be copied is keyed on its bytes (offset, length) and its depth; those of
  // one key share one copy. A weight naming the same bytes as another at another depth, or
  // whose bytes partly overlap another's, would need bytes of its own, so it stays in the
  // mapping and so does the other: the copies then never take more than the blob area.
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
  copyAt_.assign(constants.size(), kNoCopy);
  inPlaceAt_.assign(constants.size(), kNoCopy);
  copyBytes_ = 0;
  std::size_t otherDepth = 0, partly = 0;
  for (std::size_t j = 0; j < ranges.size(); ++j) {
    const std::size_t i = ranges[j].constant;
    if (clash[j] != Clash::none) {
      packedDepth_[i] = 0;
      ++(clash[j] == Clash::otherDepth ? otherDepth : partly);
      continue;
    }
    if (j > 0 && clash[j - 1] == Clash::none && key(ranges[j - 1]) == key(ranges[j])) {
      copyAt_[i] = copyAt_[ranges[j - 1].constant];
      continue;
    }
    copyAt_[i] = copyBytes_;
    copyBytes_ += HugePageBlock::alignUp(constants[i].data.type.byteCount());
  }
  if (otherDepth) {
    notes_.push_back(std::to_string(otherDepth) +
                     " weights from the file are not packed: they name the same bytes as "
                     "another weight read at another depth");
  }
  if (partly) {
    notes_.push_back(std::to_string(partly) +
                     " weights from the file are not packed: their bytes partly overlap "
                     "another weight's");
  }
}

void ModelConstants::planCopies(const ModelGraph& graph, const FileWeights& fileWeights,
                                std::uint64_t inPlaceBudget, const std::uint8_t* blobArea,
                                std::size_t blobAreaLength) {
  // Every copy of the file's weights is judged here, and claimed at once: the packed ones
  // (assignCopies' keys), those of the weights predictions read as stored (in the limit,
  // smallest first, one for each range of the file however many weights name it) and those
  // by page of the weights still read in place (releaseFilePages). When the machine has no
  // room for them all, none is made: copying some would still bring the rest in as file
  // pages, beside memory that cannot be reclaimed.
  const auto& constants = graph.constants();
  inPlaceAt_.assign(constants.size(), kNoCopy);
  inPlaceCopyBytes_ = 0;
  pageCopyBytes_ = 0;
  copying_ = false;
  std::size_t weights = 0;
  for (std::size_t i = 0; i < constants.size(); ++i) weights += copyAt_[i] != kNoCopy;
  if (!fileWeights.copyPacked) {
    if (copyBytes_ > 0) keepInMapping(constants, weights, "the load only checks the file");
    return;
  }
  if (fileWeights.file) {
    struct Stored {
      std::uint64_t length, offset;
      std::size_t constant;
    };
    std::vector<Stored> stored;
    for (std::size_t i = 0; i < constants.size(); ++i) {
      const auto& c = constants[i].data;
      if (c.kind == ModelFile::ConstantKind::blob && copyAt_[i] == kNoCopy && c.blobLength > 0 &&
          readInPrediction_[constants[i].value])
        stored.push_back({c.blobLength, c.blobOffset, i});
    }
    auto key = [](const Stored& s) { return std::tie(s.length, s.offset); };
    std::sort(stored.begin(), stored.end(), [&](const Stored& a, const Stored& b) {
      return std::tie(a.length, a.offset, a.constant) < std::tie(b.length, b.offset, b.constant);
    });
    std::size_t left = 0;
    std::uint64_t leftBytes = 0;
    for (std::size_t first = 0; first < stored.size();) {
      std::size_t last = first + 1;
      while (last < stored.size() && key(stored[last]) == key(stored[first])) ++last;
      const auto size = HugePageBlock::alignUp(stored[first].length);
      if (left == 0 && inPlaceCopyBytes_ + size <= inPlaceBudget) {
        for (std::size_t j = first; j < last; ++j)
          inPlaceAt_[stored[j].constant] = inPlaceCopyBytes_;
        inPlaceCopyBytes_ += size;
        weights += last - first;
      } else {
        left += last - first;
        leftBytes += stored[first].length;
      }
      first = last;
    }
    if (left > 0) {
      notes_.push_back(std::to_string(left) +
                       " weights from the file are read in the mapping: their copies (" +
                       std::to_string(leftBytes) + " bytes) do not fit the memory limit");
    }
    const auto [from, to] = wholePages(blobArea, blobAreaLength);
    if (from < to) pageCopyBytes_ = planPages(pagesReadInPlace(graph, from, to), true).copyBytes;
  }
  const std::uint64_t copies = copyBytes_ + inPlaceCopyBytes_ + pageCopyBytes_;
  if (copies == 0) return;
  claim_ = AvailableMemory::claim(copies);
  if (!claim_.granted()) {
    const auto what = describeCopies({{"packed copies", copyBytes_},
                                      {"copies as stored", inPlaceCopyBytes_},
                                      {"copies by page", pageCopyBytes_}});
    keepInMapping(constants, weights,
                  "their " + what + " would leave less than " +
                      std::to_string(AvailableMemory::kMargin >> 20) +
                      " MiB of the memory available (" + std::to_string(claim_.room().value_or(0)) +
                      " bytes)");
    return;
  }
  copying_ = true;
}

void ModelConstants::keepInMapping(const std::vector<ModelGraph::Constant>& constants,
                                   std::size_t weights, const std::string& why) {
  for (std::size_t i = 0; i < constants.size(); ++i) {
    if (constants[i].data.kind == ModelFile::ConstantKind::blob) packedDepth_[i] = 0;
  }
  copyAt_.assign(constants.size(), kNoCopy);
  inPlaceAt_.assign(constants.size(), kNoCopy);
  copyBytes_ = 0;
  inPlaceCopyBytes_ = 0;
  pageCopyBytes_ = 0;
  copying_ = false;
  claim_ = AvailableMemory::Claim();
  notes_.push_back(std::to_string(weights) + " weights from the file stay in the mapping: " + why);
}

void ModelConstants::packWeights(ModelGraph& graph, const FileWeights& fileWeights) {
  const auto& nodes = graph.nodes();
  const auto& constants = graph.constants();
  // The weights from the file are copied packed into one block of their own, one copy for
  // each key of assignCopies, of exactly the bytes the range takes in the file: the file
  // backs as much, so it is not counted towards the memory limit. They stay in the mapping,
  // as stored, when planCopies made no copy, or when there is no memory for them.
  const std::size_t copies = copyBytes_;
  if (copies > 0 && !(blobCopies_ = HugePageBlock::allocate(copies))) {
    std::size_t weights = 0;
    for (std::size_t i = 0; i < constants.size(); ++i)
      weights += copyAt_[i] != kNoCopy || inPlaceAt_[i] != kNoCopy;
    keepInMapping(constants, weights,
                  "no memory for their packed copies (" + std::to_string(copies) + " bytes)");
  } else if (copies > 0) {
    std::vector<bool> made(copies / HugePageBlock::kAlignment + 1, false);
    for (std::size_t i = 0; i < constants.size(); ++i) {
      const auto& c = constants[i].data;
      if (copyAt_[i] == kNoCopy) continue;
      failWhenStopped();
      auto* to = blobCopies_.get() + copyAt_[i];
      if (!made[copyAt_[i] / HugePageBlock::kAlignment]) {
        const std::int64_t k = packedDepth_[i];
        auto* copy = reinterpret_cast<float*>(to);
        if (fileWeights.file) {
          // Read through the file, a panel's rows at a time: mapped, a page cache in small
          // folios would come in a page per fault and stay until dropped.
          const MappedFile& file = *fileWeights.file;
          const std::uint64_t at = fileOffset(file, constantPointers_[i]);
          packPanelsFrom(
              [&](std::int64_t row, float* rows) {
                file.read(at + static_cast<std::uint64_t>(row * k) * sizeof(float), rows,
                          static_cast<std::size_t>(kPanelColumns * k) * sizeof(float));
              },
              c.type.count() / k, k, copy);
        } else {
          packPanels(static_cast<const float*>(constantPointers_[i]), c.type.count() / k, k, copy);
        }
        made[copyAt_[i] / HugePageBlock::kAlignment] = true;
      }
      constantPointers_[i] = to;
    }
    packedBlobBytes_ = copies;
  }
  std::vector<bool> packed(graph.valueCount(), false);
  for (std::size_t i = 0; i < constants.size(); ++i) {
    const std::int64_t k = packedDepth_[i];
    if (k == 0) continue;
    failWhenStopped();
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
  // Caller's memory: no other copy follows.
  if (!fileWeights.file) claim_ = AvailableMemory::Claim();
}

void ModelConstants::copyWeightsReadInPlace(const ModelGraph& graph, const MappedFile& file) {
  // The weights from the file that predictions read as stored are copied into memory of
  // the model's own, as planCopies chose: what predictions read of the mapping could
  // otherwise map back pages the load released (a page cache in large folios maps a whole
  // folio on one read).
  const auto& constants = graph.constants();
  if (!copying_ || inPlaceCopyBytes_ == 0) return;
  if (!(inPlaceCopies_ = HugePageBlock::allocate(inPlaceCopyBytes_))) {
    std::size_t weights = 0;
    for (std::size_t i = 0; i < constants.size(); ++i) weights += inPlaceAt_[i] != kNoCopy;
    notes_.push_back(std::to_string(weights) +
                     " weights from the file stay in the mapping: no memory for their copies (" +
                     std::to_string(inPlaceCopyBytes_) + " bytes)");
    inPlaceAt_.assign(constants.size(), kNoCopy);
    inPlaceCopyBytes_ = 0;
    pageCopyBytes_ = 0;
    copying_ = false;
    return;
  }
  std::vector<bool> made(inPlaceCopyBytes_ / HugePageBlock::kAlignment + 1, false);
  std::size_t weights = 0;
  for (std::size_t i = 0; i < constants.size(); ++i) {
    if (inPlaceAt_[i] == kNoCopy) continue;
    auto* to = inPlaceCopies_.get() + inPlaceAt_[i];
    if (!made[inPlaceAt_[i] / HugePageBlock::kAlignment]) {
      file.read(fileOffset(file, constantPointers_[i]), to, constants[i].data.blobLength);
      made[inPlaceAt_[i] / HugePageBlock::kAlignment] = true;
    }
    constantPointers_[i] = to;
    ++weights;
  }
  notes_.push_back(std::to_string(weights) + " weights from the file are copied as stored (" +
                   std::to_string(inPlaceCopyBytes_) + " bytes): predictions read them there");
}

void ModelConstants::releaseFilePages(const ModelGraph& graph, const MappedFile& file,
                                      const std::uint8_t* blobArea, std::size_t blobAreaLength) {
  // Every whole page of the blob area but those of the weights predictions still read from
  // the mapping leaves the process, for good: the stretches are mapped anew as inaccessible
  // memory, so no read can bring the file's pages back (a page cache in large folios would
  // map back a whole folio for one read). Past kMostMappedStretches weights' stretches, the
  // pages of the smaller ones are copied where they are, into the stretches mapped anew.
  // Where no copy may be made, the largest stretches are mapped anew and the others only
  // dropped.
  const auto& constants = graph.constants();
  const auto [first, last] = wholePages(blobArea, blobAreaLength);
  pageCopyBytes_ = 0;
  if (first >= last) {
    claim_ = AvailableMemory::Claim();
    return;
  }
  const auto plan = planPages(pagesReadInPlace(graph, first, last), copying_);
  std::vector<PageRange> stretches;
  forPagesNotKept(first, last, plan.mapped, [&](std::uintptr_t from, std::uintptr_t to) {
    stretches.emplace_back(from, to);
  });
  std::vector<bool> anew(stretches.size(), true);
  if (stretches.size() > kMostMappedStretches + 1) {
    std::vector<std::size_t> order(stretches.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    auto size = [&](std::size_t i) { return stretches[i].second - stretches[i].first; };
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return size(a) > size(b); });
    for (std::size_t j = kMostMappedStretches + 1; j < order.size(); ++j) anew[order[j]] = false;
  }
  std::vector<PageRange> copied;
  auto next = plan.copied.begin();
  for (std::size_t j = 0; j < stretches.size(); ++j) {
    const auto [from, to] = stretches[j];
    const auto begin = next;
    while (next != plan.copied.end() && next->first < to) ++next;
    void* at = reinterpret_cast<void*>(from);
    const bool holds = begin != next;
    if (!anew[j] ||
        ::mmap(at, to - from, holds ? PROT_READ | PROT_WRITE : PROT_NONE,
               MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0) == MAP_FAILED) {
      dropPages(from, to);
      continue;
    }
    if (!holds) continue;
    // A huge page would take the pages between the weights' too.
    ::madvise(at, to - from, MADV_NOHUGEPAGE);
    for (auto range = begin; range != next; ++range) {
      file.read(fileOffset(file, reinterpret_cast<const void*>(range->first)),
                reinterpret_cast<void*>(range->first), range->second - range->first);
      pageCopyBytes_ += range->second - range->first;
      copied.push_back(*range);
    }
    ::mprotect(at, to - from, PROT_READ);
  }
  claim_ = AvailableMemory::Claim();
  if (copied.empty()) return;
  std::size_t weights = 0;
  for (std::size_t i = 0; i < constants.size(); ++i) {
    const auto pages = pagesReadInPlace(graph, i, first, last);
    if (pages.first >= pages.second) continue;
    const auto range =
        std::upper_bound(copied.begin(), copied.end(), pages.first,
                         [](std::uintptr_t a, const PageRange& r) { return a < r.first; });
    weights += range != copied.begin() && pages.first < std::prev(range)->second;
  }
  notes_.push_back(std::to_string(weights) + " weights from the file read in place are copied (" +
                   std::to_string(pageCopyBytes_) + " bytes of their pages), so that at most " +
                   std::to_string(kMostMappedStretches) + " stretches of the file stay mapped");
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
    // Weights from a file the runtime mapped are read into blocks of their own while the op
    // runs (runAtLoad), beside its scratch.
    std::uint64_t transient = HugePageBlock::alignUp(node.scratchBytes);
    for (auto v : node.inputs) {
      if (file_ && graph.origin(v) == ModelGraph::Origin::constant &&
          graph.constants()[graph.originIndex(v)].data.kind == ModelFile::ConstantKind::blob)
        transient += HugePageBlock::alignUp(graph.type(v).byteCount());
    }
    const std::uint64_t widest = std::max<std::uint64_t>(scratch, transient);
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
  // Weights from the file are read through it, not the mapping: a file cut short since it
  // was opened then fails the load with an error rather than the process with a fault. One
  // area serves the ops' reads in turn (an encoder's layers each read megabytes here), so
  // its pages are faulted in once rather than once an op. It is made anew where keeping it
  // beside an op's scratch would pass the widest op's reads and scratch, which the plan
  // counted (markRunAtLoad).
  auto inFile = [&](std::uint32_t v) -> const std::uint8_t* {
    if (!file_ || graph.origin(v) != ModelGraph::Origin::constant) return nullptr;
    const auto* at = static_cast<const std::uint8_t*>(constantPointers_[graph.originIndex(v)]);
    return at >= file_->data() && at < file_->data() + file_->size() ? at : nullptr;
  };
  HugePageBlock readArea;
  std::size_t readCapacity = 0, readUsed = 0, widest = 0;
  std::map<std::uint32_t, std::uint8_t*> read;
  auto pointer = [&](std::uint32_t v) -> void* {
    if (const auto* at = inFile(v)) {
      auto& into = read[v];
      if (!into) {
        const auto bytes = graph.type(v).byteCount();
        into = readArea.get() + readUsed;
        readUsed += HugePageBlock::alignUp(bytes);
        // In pieces on the runtime's threads, as the op itself runs: on one thread the copy
        // out of the page cache takes a good part of the op's time.
        constexpr std::size_t kPiece = std::size_t{1} << 20;
        const auto offset = fileOffset(*file_, at);
        parallelForCatching(static_cast<std::int64_t>((bytes + kPiece - 1) / kPiece), 1,
                            [&](std::int64_t begin, std::int64_t end) {
                              const auto from = static_cast<std::size_t>(begin) * kPiece;
                              const auto to =
                                  std::min(bytes, static_cast<std::size_t>(end) * kPiece);
                              file_->read(offset + from, into + from, to - from);
                            });
      }
      return into;
    }
    if (graph.origin(v) == ModelGraph::Origin::constant)
      return const_cast<void*>(constantPointers_[graph.originIndex(v)]);
    if (kept_[v]) return const_cast<void*>(keptPointers_[v]);
    return passing.at(v).get();
  };
  std::vector<const void*> inputs;
  std::vector<void*> outputs;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (!atLoad_[i]) continue;
    failWhenStopped();
    const auto& node = nodes[i];
    for (auto v : node.outputs) {
      if (!kept_[v]) {
        passing[v] = HugePageBlock::require(graph.type(v).byteCount());
      }
    }
    std::size_t reads = 0;
    for (std::size_t j = 0; j < node.inputs.size(); ++j) {
      const auto v = node.inputs[j];
      const auto begin = node.inputs.begin();
      if (inFile(v) && std::find(begin, begin + j, v) == begin + j)
        reads += HugePageBlock::alignUp(graph.type(v).byteCount());
    }
    const std::size_t scratchBytes = HugePageBlock::alignUp(node.scratchBytes);
    widest = std::max(widest, reads + scratchBytes);
    if (reads > readCapacity || readCapacity + scratchBytes > widest) {
      readArea = HugePageBlock();
      if (reads) readArea = HugePageBlock::require(reads);
      readCapacity = reads;
    }
    readUsed = 0;
    inputs.clear();
    outputs.clear();
    for (auto v : node.inputs) inputs.push_back(pointer(v));
    for (auto v : node.outputs) outputs.push_back(pointer(v));
    HugePageBlock scratch;
    if (node.scratchBytes) scratch = HugePageBlock::require(node.scratchBytes);
    node.kernel->run(OpRun{inputs.data(), outputs.data(), scratch.get(), 0, products});
    read.clear();
    for (auto v : node.inputs) {
      if (lastReader[v] == i) passing.erase(v);
    }
  }
}

}  // namespace platform
