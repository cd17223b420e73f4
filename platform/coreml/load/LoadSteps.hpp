#pragma once
// What the steps of the load (ModelConstants.hpp) share: the error of a stopped load, and
// where bytes of a file's mapping are in the file.
// Thread safety: free functions over their arguments.

#include "platform/base/Error.hpp"
#include "platform/coreml/file/MappedFile.hpp"

#include <cstdint>
#include <stop_token>

namespace platform {

// Throws platform::Error (domain "com.apple.CoreML", Error::kStopped) once a stop is
// requested on `stopToken`.
inline void failWhenLoadStopped(const std::stop_token& stopToken) {
  if (stopToken.stop_requested())
    throw Error("com.apple.CoreML", Error::kStopped, "the load was stopped");
}

// Where bytes of the file's mapping are in the file.
inline std::uint64_t fileOffset(const MappedFile& file, const void* data) {
  return static_cast<std::uint64_t>(static_cast<const std::uint8_t*>(data) - file.data());
}

}  // namespace platform
