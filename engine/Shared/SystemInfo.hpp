#pragma once
// A one-line description of the host the engine runs on, so that the log shows under
// which system, processor, core count and memory a model was loaded:
//   Linux Debian GNU/Linux 12 (bookworm) (kernel 6.1.0-18-amd64), arch=x86_64,
//   chip=AMD EPYC 7763, cores=8/8, mem=15.56 GB, rosetta=false
// SystemInfo holds no state; SystemInfoReporter writes the line once per process.
// Thread safety: everything here may be called from any thread.

#include "engine/Shared/AppLogger.hpp"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

namespace korvane {

namespace SystemInfo {

// The raw facts the line is built from, as read from the host. A fact that could not be
// read is absent (or zero for the counts).
struct HostFacts {
  std::optional<std::string> osRelease;      // contents of /etc/os-release
  std::optional<std::string> kernelRelease;  // uname's release, e.g. "6.1.0-18-amd64"
  std::optional<std::string> cpuinfo;        // contents of /proc/cpuinfo
  std::optional<std::string> hardwareModel;  // firmware's product or board name
  std::optional<std::string> meminfo;        // contents of /proc/meminfo
  long activeProcessorCount = 0;             // processors online
  long processorCount = 0;                   // processors configured
  std::int64_t physicalMemoryPages = 0;      // fallback when meminfo has no MemTotal
  std::int64_t pageSize = 0;
};

HostFacts readHostFacts();

// The host line of these facts. Never fails: a missing chip text is "UnknownChip".
std::string summary(const HostFacts& facts);
// The host line of this machine, read afresh.
std::string summary();

// A byte count in 1,024-based units: "512 bytes", "3 KB", "1.5 MB", "15.56 GB".
std::string formatBinaryByteCount(std::int64_t bytes);

// Writes "Host environment: " and the summary at info level through the logger, once
// per process (through SystemInfoReporter::shared()).
void logOnce(const AppLogger& logger);

}  // namespace SystemInfo

class SystemInfoReporter {
 public:
  SystemInfoReporter() = default;
  SystemInfoReporter(const SystemInfoReporter&) = delete;
  SystemInfoReporter& operator=(const SystemInfoReporter&) = delete;

  // Created on first use, never destroyed.
  static SystemInfoReporter& shared();

  // Writes the host line through the logger unless this reporter already wrote it; of
  // any number of concurrent callers exactly one writes.
  void logIfNeeded(const AppLogger& logger);

 private:
  std::atomic<bool> didLog_{false};
};

}  // namespace korvane
