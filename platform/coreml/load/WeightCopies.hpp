#pragma once
// The copies of the file's weights that a copy plan (CopyPlan.hpp) holds, in blocks of the
// model's own: the packed ones, one for each key of the packing plan, of exactly the bytes
// the range takes in the file (the file backs as much, so they are not counted towards the
// memory limit); and those predictions read as stored, one for each range of the file. From
// a mapping the runtime made, both are read through the file, so none of their pages comes
// into the process and the load holds each weight once.
// Owns the blocks; the constants' pointers it moves onto them are the caller's.
// Thread safety: made on one thread (and the runtime's threads); immutable afterwards.

#include "platform/coreml/compute/HugePageBlock.hpp"
#include "platform/coreml/file/ModelGraph.hpp"
#include "platform/coreml/load/CopyPlan.hpp"
#include "platform/coreml/load/LoadNotes.hpp"

#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <vector>

namespace platform {

class MappedFile;

class WeightCopies {
 public:
  // Makes the packed copies `plan` holds of the weights at `constants` (by constant index),
  // read through `file` (null: memory a caller handed in, read in place), and points those
  // weights at them. When there is no memory for them, the plan keeps every weight from the
  // file in the mapping, and notes so. Throws platform::Error before a weight once a stop is
  // requested on `stopToken`, or when the file cannot be read.
  void makePacked(CopyPlan& plan, const ModelGraph& graph, std::vector<const void*>& constants,
                  const MappedFile* file, const std::stop_token& stopToken, LoadNotes& notes);
  // Makes the copies as stored `plan` holds, read through `file`, points those weights at
  // them and notes so; when there is no memory for them, the plan gives them (and its copies
  // by page) up, and notes so. What predictions read of the mapping could otherwise map back
  // pages the load released (a page cache in large folios maps a whole folio on one read).
  // Throws platform::Error when the file cannot be read.
  void makeAsStored(CopyPlan& plan, const ModelGraph& graph, std::vector<const void*>& constants,
                    const MappedFile& file, LoadNotes& notes);

  // Bytes of the packed copies made.
  std::size_t packedBytes() const noexcept { return packedBytes_; }

 private:
  HugePageBlock packed_;
  std::size_t packedBytes_ = 0;
  HugePageBlock asStored_;
};

}  // namespace platform
