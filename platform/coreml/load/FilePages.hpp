#pragma once
// The pages of a file's mapping that leave the process once the load is done, and their
// release. Every whole page of the blob area but those of the weights predictions still read
// there is mapped anew as inaccessible memory, so no read brings the file's pages back (a
// page cache in large folios would map back a whole folio for one read). At most
// kMostMappedStretches stretches of the file stay mapped (the largest); the pages of the
// weights in the others are copied in place, at the same addresses, so the mappings stay few
// and a read still brings back no page of the file but a weight's.
// The page ranges are free functions over addresses as integers; releaseFilePages acts on
// the process's mappings.
// Thread safety: free functions; releaseFilePages must run while nothing reads the pages.

#include "platform/coreml/load/LoadNotes.hpp"

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace platform {

class MappedFile;

// The addresses [first, second).
using PageRange = std::pair<std::uintptr_t, std::uintptr_t>;

// At most this many stretches of the file stay mapped among the released pages: each is a
// mapping of its own, and a file of many weights read in place must not use up the process's
// count of mappings.
inline constexpr std::size_t kMostMappedStretches = 256;

// The system's page size.
std::uintptr_t systemPageSize();

// The pages of `pageSize` bytes that [from, from + length) touches.
PageRange touchedPages(std::uintptr_t from, std::uint64_t length, std::uintptr_t pageSize);
// The whole pages of `pageSize` bytes within [from, from + length); empty (first >= second)
// when there is none.
PageRange wholePages(std::uintptr_t from, std::uint64_t length, std::uintptr_t pageSize);

// Sorts page ranges and joins those that touch, so that they are disjoint.
void joinRanges(std::vector<PageRange>& ranges);
// The ranges cut to [from, to), the empty ones left out, sorted and joined.
std::vector<PageRange> joinedWithin(const std::vector<PageRange>& ranges, std::uintptr_t from,
                                    std::uintptr_t to);
// The stretches of [from, to) that no range of `kept` (joined) touches, in order.
std::vector<PageRange> stretchesNotKept(std::uintptr_t from, std::uintptr_t to,
                                        const std::vector<PageRange>& kept);
// Which of `ranges` are among the `most` largest (the earlier among equals); all when there
// are no more than `most`.
std::vector<bool> largestRanges(const std::vector<PageRange>& ranges, std::size_t most);
// Whether `at` lies in one of `ranges` (joined).
bool inRanges(const std::vector<PageRange>& ranges, std::uintptr_t at);

// Of the pages of the blob area that predictions read in place (joined), those that stay
// mapped to the file and those copied where they are.
struct PagePlan {
  std::vector<PageRange> mapped, copied;  // sorted
  std::uint64_t copyBytes = 0;
};
// Past `most` ranges, the largest stay mapped and, where copies may be made, the others are
// copied: every stretch between those that stay is then mapped anew, as inaccessible memory
// or holding the copies, and no read brings back a page of the file but a weight's. Where no
// copy may be made, every range stays.
PagePlan planPages(const std::vector<PageRange>& read, bool mayCopy,
                   std::size_t most = kMostMappedStretches);

// Hands the kernel back the pages of the blob area [blobArea, blobArea + blobAreaLength) of
// `file`'s mapping that no prediction reads, and makes them inaccessible. `readInPlace` holds
// the pages each weight predictions read in the mapping touches (empty for the others). Where
// `mayCopy` (the load's copies were granted), the pages of the weights past the
// kMostMappedStretches largest stretches are copied in place, read through `file`, and a
// note says so; where not, the largest stretches are mapped anew and the others only
// dropped. Throws platform::Error when the file cannot be read.
void releaseFilePages(const MappedFile& file, const std::uint8_t* blobArea,
                      std::size_t blobAreaLength, const std::vector<PageRange>& readInPlace,
                      bool mayCopy, LoadNotes& notes);

}  // namespace platform
