#pragma once
// Which weights from the file are copied into memory of the model's own, and the one claim
// of memory that holds for all those copies: the packed ones (PackingPlan.hpp), those of the
// weights predictions read as stored (counted in the memory limit, smallest first, as long
// as they fit it, one copy for each range of the file however many weights name it, only
// from a mapping the runtime made), and those by page of the weights still read in place
// (FilePages.hpp). When they would leave less than AvailableMemory::kMargin of the memory
// available, or there is no memory for them, none is made and every weight from the file
// stays in the mapping, unpacked; a load that only checks the file copies nothing either.
// Thread safety: a plan is a value, made and changed on the loading thread.

#include "platform/coreml/compute/AvailableMemory.hpp"
#include "platform/coreml/file/ModelGraph.hpp"
#include "platform/coreml/load/FilePages.hpp"
#include "platform/coreml/load/LoadNotes.hpp"
#include "platform/coreml/load/PackingPlan.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

class MappedFile;

struct CopyPlan {
  static constexpr std::size_t kNoCopy = PackingPlan::kNoCopy;

  // Plans the copies of `graph`'s weights from the file beside `packing`: none when not
  // `copyPacked`; the copies as stored and by page only from `file`, the mapping the runtime
  // made (null: memory a caller handed in), the copies as stored within `asStoredBudget`
  // bytes. `constants` (by constant index) are where the constants are, made; the blob area
  // is [blobArea, blobArea + blobAreaLength). Claims all the copies at once; when the claim
  // is refused, plans none and notes why.
  static CopyPlan choose(PackingPlan packing, const ModelGraph& graph, bool copyPacked,
                         const MappedFile* file, std::uint64_t asStoredBudget,
                         const std::vector<const void*>& constants, const std::uint8_t* blobArea,
                         std::size_t blobAreaLength, LoadNotes& notes);

  // Leaves every weight from the file in the mapping, unpacked and uncopied, gives back the
  // claim, and notes that `weights` of them do so, and why.
  void keepInMapping(const ModelGraph& graph, std::size_t weights, const std::string& why,
                     LoadNotes& notes);
  // Gives up the copies as stored and by page; the packed ones stay.
  void dropCopiesAsStored(const ModelGraph& graph);
  // The weights from the file with a copy, packed or as stored; with a copy as stored.
  std::size_t weightsCopied() const;
  std::size_t weightsCopiedAsStored() const;
  // The pages each constant predictions read in the mapping touches (by constant index;
  // empty for one not read so), with the constants at `constants`.
  std::vector<PageRange> pagesReadInPlace(const ModelGraph& graph,
                                          const std::vector<const void*>& constants) const;

  PackingPlan packing;
  // By constant: where its copy as stored is among those copies, or kNoCopy.
  std::vector<std::size_t> asStoredAt;
  std::uint64_t asStoredBytes = 0;
  // Bytes of the pages of weights read in place to be copied where they are: not counted in
  // the limit, as the file backs them and no page of the blob area is copied twice.
  std::uint64_t pageCopyBytes = 0;
  // The copies planned are made: their claim was granted and nothing failed since. The claim
  // holds until they are.
  bool copying = false;
  AvailableMemory::Claim claim;
};

}  // namespace platform
