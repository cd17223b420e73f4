/*
 * Decides, for a model graph's file-backed weights, which get copies of their own: it takes the
 * packing plan's copies, adds copies as stored under a byte budget, and measures the pages still
 * read in place that releaseFilePages would copy. All three totals are then claimed from
 * AvailableMemory as one request. When copying is off, or the claim is refused, keepInMapping
 * undoes the packing and every copy and adds a note. weightsCopied and pagesReadInPlace read the
 * finished plan's asStoredAt and packing.copyAt per constant index.
 */
#include "platform/coreml/load/CopyPlan.hpp"

#include "platform/coreml/compute/HugePageBlock.hpp"

#include <algorithm>
#include <tuple>
#include <utility>

namespace platform {
namespace {

// "a (n bytes)", "a (n bytes) and b (m bytes)", ... of the parts with bytes.
std::string describeCopies(const std::vector<std::pair<const char*, std::uint64_t>>& parts) {
  // Parts with zero bytes are left out. For {5, 0, 7} bytes the text is "packed copies (5 bytes)
  // and copies by page (7 bytes)": at i = 1, i + 1 equals named.size(), so " and " is used rather
  // than ", ".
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

CopyPlan CopyPlan::choose(PackingPlan packing, const ModelGraph& graph, bool copyPacked,
                          const MappedFile* file, std::uint64_t asStoredBudget,
                          const std::vector<const void*>& constants, const std::uint8_t* blobArea,
                          std::size_t blobAreaLength, LoadNotes& notes) {
  // Every copy of the file's weights is judged here, and claimed at once: the packed ones
  // (the packing plan's keys), those of the weights predictions read as stored (in the
  // limit, smallest first, one for each range of the file however many weights name it) and
  // those by page of the weights still read in place (releaseFilePages). When the machine
  // has no room for them all, none is made: copying some would still bring the rest in as
  // file pages, beside memory that cannot be reclaimed.
  const auto& weights = graph.constants();
  CopyPlan plan;
  plan.packing = std::move(packing);
  plan.asStoredAt.assign(weights.size(), kNoCopy);
  // With no packed copies there is nothing to undo, and no note is added.
  if (!copyPacked) {
    if (plan.packing.copyBytes > 0)
      plan.keepInMapping(graph, plan.weightsCopied(), "the load only checks the file", notes);
    return plan;
  }
  if (file) {
    struct Stored {
      std::uint64_t length, offset;
      std::size_t constant;
    };
    std::vector<Stored> stored;
    for (std::size_t i = 0; i < weights.size(); ++i) {
      const auto& c = weights[i].data;
      // A candidate is a non-empty blob constant that predictions read and that is not already
      // packed.
      if (c.kind == ModelFile::ConstantKind::blob && plan.packing.copyAt[i] == kNoCopy &&
          c.blobLength > 0 && plan.packing.readInPrediction[weights[i].value])
        stored.push_back({c.blobLength, c.blobOffset, i});
    }
    auto key = [](const Stored& s) { return std::tie(s.length, s.offset); };
    // Sorting by length, then offset, puts weights naming the same file range next to each other
    // and the shortest first; the constant index fixes the order among duplicates.
    std::sort(stored.begin(), stored.end(), [&](const Stored& a, const Stored& b) {
      return std::tie(a.length, a.offset, a.constant) < std::tie(b.length, b.offset, b.constant);
    });
    std::size_t left = 0;
    std::uint64_t leftBytes = 0;
    for (std::size_t first = 0; first < stored.size();) {
      std::size_t last = first + 1;
      while (last < stored.size() && key(stored[last]) == key(stored[first])) ++last;
      const auto size = HugePageBlock::alignUp(stored[first].length);
      // After the first group that misses the budget, left is nonzero, so every later group is
      // skipped too, even one whose aligned size would still fit.
      if (left == 0 && plan.asStoredBytes + size <= asStoredBudget) {
        for (std::size_t j = first; j < last; ++j)
          plan.asStoredAt[stored[j].constant] = plan.asStoredBytes;
        plan.asStoredBytes += size;
      } else {
        left += last - first;
        // The note counts each range's unaligned length once, while the budget uses aligned sizes.
        leftBytes += stored[first].length;
      }
      first = last;
    }
    if (left > 0) {
      notes.add(std::to_string(left) +
                " weights from the file are read in the mapping: their copies (" +
                std::to_string(leftBytes) + " bytes) do not fit the memory limit");
    }
    const auto [from, to] =
        wholePages(reinterpret_cast<std::uintptr_t>(blobArea), blobAreaLength, systemPageSize());
    if (from < to) {
      plan.pageCopyBytes =
          planPages(joinedWithin(plan.pagesReadInPlace(graph, constants), from, to), true)
              .copyBytes;
    }
  }
  const std::uint64_t copies = plan.packing.copyBytes + plan.asStoredBytes + plan.pageCopyBytes;
  if (copies == 0) return plan;
  // The claim is made only when some copy exists; otherwise copying stays false with no claim.
  plan.claim = AvailableMemory::claim(copies);
  if (!plan.claim.granted()) {
    const auto what = describeCopies({{"packed copies", plan.packing.copyBytes},
                                      {"copies as stored", plan.asStoredBytes},
                                      {"copies by page", plan.pageCopyBytes}});
    // When the claim reports no room, the message shows 0 bytes.
    const auto room = plan.claim.room().value_or(0);
    plan.keepInMapping(graph, plan.weightsCopied(),
                       "their " + what + " would leave less than " +
                           std::to_string(AvailableMemory::kMargin >> 20) +
                           " MiB of the memory available (" + std::to_string(room) + " bytes)",
                       notes);
    return plan;
  }
  plan.copying = true;
  return plan;
}

void CopyPlan::keepInMapping(const ModelGraph& graph, std::size_t weights, const std::string& why,
                             LoadNotes& notes) {
  packing.unpackFileWeights(graph);
  dropCopiesAsStored(graph);
  // A default claim replaces the refused or granted one.
  claim = AvailableMemory::Claim();
  notes.add(std::to_string(weights) + " weights from the file stay in the mapping: " + why);
}

void CopyPlan::dropCopiesAsStored(const ModelGraph& graph) {
  asStoredAt.assign(graph.constants().size(), kNoCopy);
  asStoredBytes = 0;
  pageCopyBytes = 0;
  copying = false;
}

std::size_t CopyPlan::weightsCopied() const {
  std::size_t weights = 0;
  for (std::size_t i = 0; i < asStoredAt.size(); ++i)
    weights += packing.copyAt[i] != kNoCopy || asStoredAt[i] != kNoCopy;
  return weights;
}

std::size_t CopyPlan::weightsCopiedAsStored() const {
  return static_cast<std::size_t>(std::count_if(asStoredAt.begin(), asStoredAt.end(),
                                                [](std::size_t at) { return at != kNoCopy; }));
}

std::vector<PageRange> CopyPlan::pagesReadInPlace(const ModelGraph& graph,
                                                  const std::vector<const void*>& constants) const {
  const auto& weights = graph.constants();
  std::vector<PageRange> pages(weights.size());
  for (std::size_t i = 0; i < weights.size(); ++i) {
    const auto& c = weights[i];
    // These are the same conditions as the candidates in choose, so only weights read from the
    // mapping uncopied get pages.
    if (c.data.kind != ModelFile::ConstantKind::blob || c.data.blobLength == 0 ||
        packing.copyAt[i] != kNoCopy || asStoredAt[i] != kNoCopy ||
        !packing.readInPrediction[c.value])
      continue;
    // Any other entry keeps the empty pair {0, 0}.
    pages[i] = touchedPages(reinterpret_cast<std::uintptr_t>(constants[i]), c.data.blobLength,
                            systemPageSize());
  }
  return pages;
}

}  // namespace platform
