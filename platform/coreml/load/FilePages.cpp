#include "platform/coreml/load/FilePages.hpp"

#include "platform/coreml/file/MappedFile.hpp"
#include "platform/coreml/load/LoadSteps.hpp"

#include <algorithm>
#include <iterator>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace platform {

std::uintptr_t systemPageSize() {
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

PageRange touchedPages(std::uintptr_t from, std::uint64_t length, std::uintptr_t pageSize) {
  return {from / pageSize * pageSize, (from + length + pageSize - 1) / pageSize * pageSize};
}

PageRange wholePages(std::uintptr_t from, std::uint64_t length, std::uintptr_t pageSize) {
  return {(from + pageSize - 1) / pageSize * pageSize, (from + length) / pageSize * pageSize};
}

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

std::vector<PageRange> joinedWithin(const std::vector<PageRange>& ranges, std::uintptr_t from,
                                    std::uintptr_t to) {
  std::vector<PageRange> within;
  for (const auto& range : ranges) {
    const PageRange cut{std::max(range.first, from), std::min(range.second, to)};
    if (cut.first < cut.second) within.push_back(cut);
  }
  joinRanges(within);
  return within;
}

std::vector<PageRange> stretchesNotKept(std::uintptr_t from, std::uintptr_t to,
                                        const std::vector<PageRange>& kept) {
  std::vector<PageRange> stretches;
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
    stretches.emplace_back(from, until);
    from = until;
  }
  return stretches;
}

std::vector<bool> largestRanges(const std::vector<PageRange>& ranges, std::size_t most) {
  if (ranges.size() <= most) return std::vector<bool>(ranges.size(), true);
  std::vector<std::size_t> order(ranges.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  auto size = [&](std::size_t i) { return ranges[i].second - ranges[i].first; };
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return size(a) > size(b); });
  std::vector<bool> largest(ranges.size(), false);
  for (std::size_t j = 0; j < most; ++j) largest[order[j]] = true;
  return largest;
}

bool inRanges(const std::vector<PageRange>& ranges, std::uintptr_t at) {
  const auto range =
      std::upper_bound(ranges.begin(), ranges.end(), at,
                       [](std::uintptr_t a, const PageRange& r) { return a < r.first; });
  return range != ranges.begin() && at < std::prev(range)->second;
}

PagePlan planPages(const std::vector<PageRange>& read, bool mayCopy, std::size_t most) {
  PagePlan plan;
  if (read.size() <= most || !mayCopy) {
    plan.mapped = read;
    return plan;
  }
  const auto stays = largestRanges(read, most);
  for (std::size_t i = 0; i < read.size(); ++i) {
    (stays[i] ? plan.mapped : plan.copied).push_back(read[i]);
    if (!stays[i]) plan.copyBytes += read[i].second - read[i].first;
  }
  return plan;
}

namespace {

// Drops the process's pages in [from, to) of the file's mapping; they come back from the
// file should anything read them.
void dropPages(std::uintptr_t from, std::uintptr_t to) {
  // Declined (memory the kernel will not release): the pages merely stay.
  ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

}  // namespace

void releaseFilePages(const MappedFile& file, const std::uint8_t* blobArea,
                      std::size_t blobAreaLength, const std::vector<PageRange>& readInPlace,
                      bool mayCopy, LoadNotes& notes) {
  // Every whole page of the blob area but those of the weights predictions still read from
  // the mapping leaves the process, for good: the stretches are mapped anew as inaccessible
  // memory, so no read can bring the file's pages back (a page cache in large folios would
  // map back a whole folio for one read). Past kMostMappedStretches weights' stretches, the
  // pages of the smaller ones are copied where they are, into the stretches mapped anew.
  // Where no copy may be made, the largest stretches are mapped anew and the others only
  // dropped.
  const auto [first, last] =
      wholePages(reinterpret_cast<std::uintptr_t>(blobArea), blobAreaLength, systemPageSize());
  if (first >= last) return;
  const auto plan = planPages(joinedWithin(readInPlace, first, last), mayCopy);
  const auto stretches = stretchesNotKept(first, last, plan.mapped);
  const auto anew = largestRanges(stretches, kMostMappedStretches + 1);
  std::vector<PageRange> copied;
  std::uint64_t copyBytes = 0;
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
      copyBytes += range->second - range->first;
      copied.push_back(*range);
    }
    ::mprotect(at, to - from, PROT_READ);
  }
  if (copied.empty()) return;
  std::size_t weights = 0;
  for (const auto& pages : readInPlace) {
    const PageRange cut{std::max(pages.first, first), std::min(pages.second, last)};
    if (cut.first < cut.second) weights += inRanges(copied, cut.first);
  }
  notes.add(std::to_string(weights) + " weights from the file read in place are copied (" +
            std::to_string(copyBytes) + " bytes of their pages), so that at most " +
            std::to_string(kMostMappedStretches) + " stretches of the file stay mapped");
}

}  // namespace platform
