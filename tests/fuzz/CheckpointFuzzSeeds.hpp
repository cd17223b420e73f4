#pragma once
// The seed corpus of the checkpoint readers' fuzz target: the real fixture, and small .nemo
// files that between them use both archive forms, the tar's pax, global and GNU headers and
// ustar prefix, every storage type, a storage shared by two keys, views that are not
// row-major, the byteorder entry and the pickle with and without its BUILD.

#include "tests/support/NemoWriter.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace fuzzseeds {

inline std::string smallCheckpoint(bool metadata) {
  namespace nemo = testsupport::nemo;
  const auto tensor = [](std::string key, std::string type, std::vector<std::int64_t> shape,
                         std::vector<std::int64_t> stride, std::string storage,
                         std::int64_t elements, std::int64_t offset = 0) {
    return nemo::Tensor{.key = std::move(key),
                        .storageKey = std::move(storage),
                        .storageElements = elements,
                        .shape = std::move(shape),
                        .stride = std::move(stride),
                        .offset = offset,
                        .storageType = std::move(type)};
  };
  const std::vector<nemo::Tensor> tensors = {
      tensor("w", "FloatStorage", {2, 3}, {3, 1}, "0", 6),
      tensor("w.t", "FloatStorage", {3, 2}, {1, 3}, "0", 6),
      tensor("w.column", "FloatStorage", {2}, {3}, "0", 6, 1),
      tensor("h", "HalfStorage", {2}, {1}, "1", 2),
      tensor("b", "BFloat16Storage", {1, 2}, {2, 1}, "2", 2),
      tensor("d", "DoubleStorage", {2}, {1}, "3", 2),
      tensor("steps", "LongStorage", {}, {}, "4", 1),
      tensor("i", "IntStorage", {2}, {1}, "5", 2),
  };
  const std::map<std::string, std::string> storages = {
      {"0", nemo::rawBytes(std::vector<float>{0, 1, 2, 3, 4, 5})},
      {"1", nemo::rawBytes(std::vector<std::uint16_t>{0x3C00, 0x8001})},
      {"2", nemo::rawBytes(std::vector<std::uint16_t>{0x3F80, 0xC040})},
      {"3", nemo::rawBytes(std::vector<double>{0.5, -1e300})},
      {"4", nemo::rawBytes(std::vector<std::int64_t>{1000})},
      {"5", nemo::rawBytes(std::vector<std::int32_t>{-1, 7})},
  };
  std::vector<nemo::ZipEntry> extra;
  if (!metadata) extra.push_back({"weights/byteorder", "little"});
  return nemo::checkpointZip(nemo::stateDictPickle(tensors, {.metadata = metadata}), storages,
                             "weights", std::move(extra));
}

// Name and bytes of each seed; `fixture` is the real fixture's bytes.
inline std::vector<std::pair<std::string, std::string>> checkpoints(std::string fixture) {
  namespace nemo = testsupport::nemo;
  const std::string small = nemo::nemoArchive(smallCheckpoint(true));
  const std::string headers = nemo::tar({
      {.name = "././@GlobalHead", .data = nemo::paxRecord("comment", "g"), .type = 'g'},
      {.name = "././@LongLink", .data = "./" + std::string(110, 'n') + '\0', .type = 'L'},
      {.name = "./n", .data = "long"},
      {.name = "model_config.yaml", .data = "x: 1\n", .prefix = "."},
      {.name = "./weights",
       .data = smallCheckpoint(false),
       .pax = nemo::paxRecord("path", "./model_weights.ckpt")},
  });
  return {{"fixture.nemo", std::move(fixture)},
          {"small.nemo", small},
          {"small-gzip.nemo", nemo::gzip(small)},
          {"headers.nemo", headers}};
}

}  // namespace fuzzseeds
