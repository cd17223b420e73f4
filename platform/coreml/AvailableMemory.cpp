#include "platform/coreml/AvailableMemory.hpp"

#include <charconv>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <utility>

namespace platform {
namespace {

std::mutex gMutex;
AvailableMemory::Reading gReading;  // guarded by gMutex; empty: /proc/meminfo

std::optional<std::uint64_t> readMeminfo() {
  std::ifstream in("/proc/meminfo");
  if (!in) return std::nullopt;
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return AvailableMemory::fromMeminfo(text);
}

}  // namespace

std::optional<std::uint64_t> AvailableMemory::bytes() {
  Reading reading;
  {
    std::lock_guard lock(gMutex);
    reading = gReading;
  }
  return reading ? reading() : readMeminfo();
}

AvailableMemory::Reading AvailableMemory::install(Reading reading) {
  std::lock_guard lock(gMutex);
  return std::exchange(gReading, std::move(reading));
}

std::optional<std::uint64_t> AvailableMemory::fromMeminfo(std::string_view text) {
  constexpr std::string_view kKey = "MemAvailable:";
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (line.substr(0, kKey.size()) != kKey) continue;
    line.remove_prefix(kKey.size());
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    std::uint64_t kib = 0;
    const auto [rest, error] = std::from_chars(line.data(), line.data() + line.size(), kib);
    if (error != std::errc() || rest == line.data()) return std::nullopt;
    // The kernel writes the line in kB (KiB).
    if (kib > UINT64_MAX / 1024) return std::nullopt;
    return kib * 1024;
  }
  return std::nullopt;
}

}  // namespace platform
