#pragma once
// The process's memory as the kernel counts it, for benchmarks that report what a step took.

#include <fstream>
#include <string>

namespace benchsupport {

constexpr double kMiB = 1024.0 * 1024.0;

// A field of /proc/self/status in MiB ("VmRSS", "VmHWM", "RssAnon", "RssFile"); 0 when missing.
inline double statusMegabytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024;
  }
  return 0;
}

// Starts VmHWM afresh from the resident memory now.
inline void resetPeakResidentMemory() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

}  // namespace benchsupport
