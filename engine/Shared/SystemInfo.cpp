/*
 * Gathers host facts from os-release, uname, /proc and /sys files and sysconf into HostFacts, then
 * turns them into one summary line through small text parsers. readHostFacts does all the reading
 * and summary(facts) only the formatting, so the formatting can be fed any facts. logOnce goes
 * through the shared reporter, whose atomic flag lets one call per process write the line.
 */
#include "engine/Shared/SystemInfo.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <sys/utsname.h>
#include <unistd.h>
#include <vector>

namespace korvane {

namespace SystemInfo {

namespace {

// Longer host files are cut at 64 KiB.
constexpr std::size_t kMaxHostFileBytes = 64 * 1024;

std::optional<std::string> readHostFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // The buffer is filled as far as the file goes, then shrunk to the bytes actually read, so a
  // readable empty file gives an empty but present string.
  std::string contents(kMaxHostFileBytes, '\0');
  in.read(contents.data(), static_cast<std::streamsize>(contents.size()));
  contents.resize(static_cast<std::size_t>(in.gcount()));
  return contents;
}

// Control characters become spaces, runs of spaces collapse, ends are trimmed.
std::string cleaned(const std::string& text) {
  std::string out;
  for (char c : text) {
    const bool space =
        std::isspace(static_cast<unsigned char>(c)) || std::iscntrl(static_cast<unsigned char>(c));
    if (space) {
      // Example: "  Intel\t(R)\n" becomes "Intel (R)".
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Absent, blank or control-only text all come out as nothing, so callers fall back the same way
// for each.
std::optional<std::string> nonEmpty(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string value = cleaned(*text);
  if (value.empty()) return std::nullopt;
  return value;
}

// The value of the first "key : value" line of /proc/cpuinfo or /proc/meminfo style text.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::optional<std::string> colonField(const std::string& text, const std::string& key) {
  for (const std::string& line : lines(text)) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    // The key side is cleaned, so "model name\t: X" matches "model name"; the value is returned
    // raw, leading space included.
    if (cleaned(line.substr(0, colon)) == key) return line.substr(colon + 1);
  }
  return std::nullopt;
}

// A value of /etc/os-release, with its shell-style quotes and escapes removed.
std::optional<std::string> osReleaseField(const std::string& text, const std::string& key) {
  for (const std::string& line : lines(text)) {
    // Only a line starting with exactly the key and "=" matches, so "NAME" does not match a
    // PRETTY_NAME line.
    if (line.compare(0, key.size() + 1, key + "=") != 0) continue;
    std::string raw = line.substr(key.size() + 1);
    std::string value;
    char quote = 0;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      const char c = raw[i];
      if (quote == 0 && (c == '"' || c == '\'')) {
        quote = c;
      } else if (c == quote) {
        quote = 0;
      } else if (c == '\\' && quote != '\'' && i + 1 < raw.size()) {
        value += raw[++i];
      } else {
        value += c;
      }
    }
    return value;
  }
  return std::nullopt;
}

std::string operatingSystemVersion(const HostFacts& facts) {
  std::optional<std::string> distribution;
  if (facts.osRelease) {
    // Falls back from PRETTY_NAME to NAME plus VERSION_ID, then to NAME alone.
    distribution = nonEmpty(osReleaseField(*facts.osRelease, "PRETTY_NAME"));
    if (!distribution) {
      auto name = nonEmpty(osReleaseField(*facts.osRelease, "NAME"));
      auto version = nonEmpty(osReleaseField(*facts.osRelease, "VERSION_ID"));
      if (name && version)
        distribution = *name + " " + *version;
      else
        distribution = name;
    }
  }
  const auto kernel = nonEmpty(facts.kernelRelease);
  if (distribution && kernel) return *distribution + " (kernel " + *kernel + ")";
  if (distribution) return *distribution;
  if (kernel) return "kernel " + *kernel;
  return "unknown version";
}

std::string chip(const HostFacts& facts) {
  if (facts.cpuinfo) {
    // The first "model name" line wins, so the first processor entry of cpuinfo names the chip.
    if (auto brand = nonEmpty(colonField(*facts.cpuinfo, "model name"))) return *brand;
  }
  if (auto model = nonEmpty(facts.hardwareModel)) return *model;
  return "UnknownChip";
}

std::int64_t physicalMemory(const HostFacts& facts) {
  if (facts.meminfo) {
    if (auto total = colonField(*facts.meminfo, "MemTotal")) {
      long long kibibytes = 0;
      // MemTotal is in kibibytes: " 16318400 kB" becomes 16,710,041,600 bytes. A missing,
      // unparsable or non-positive value falls back to pages times page size.
      if (std::sscanf(total->c_str(), " %lld kB", &kibibytes) == 1 && kibibytes > 0) {
        return static_cast<std::int64_t>(kibibytes) * 1024;
      }
    }
  }
  return facts.physicalMemoryPages * facts.pageSize;
}

// Fixed at compile time from the compiler's target macros, so it names the build's architecture
// rather than probing the running host.
constexpr const char* kArchitecture =
#if defined(__x86_64__)
    "x86_64";
#elif defined(__aarch64__)
    "aarch64";
#elif defined(__i386__)
    "i386";
#elif defined(__arm__)
    "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    "riscv64";
#elif defined(__powerpc64__)
    "ppc64";
#else
    "unknown";
#endif

}  // namespace

HostFacts readHostFacts() {
  HostFacts facts;
  facts.osRelease = readHostFile("/etc/os-release");
  if (!facts.osRelease) facts.osRelease = readHostFile("/usr/lib/os-release");
  utsname names{};
  if (uname(&names) == 0) facts.kernelRelease = std::string(names.release);
  facts.cpuinfo = readHostFile("/proc/cpuinfo");
  // The firmware product name is kept only if it has visible text. Otherwise the device-tree model
  // is stored raw, and chip() cleans it later, turning control characters into trimmed spaces.
  facts.hardwareModel = nonEmpty(readHostFile("/sys/class/dmi/id/product_name"));
  if (!facts.hardwareModel) facts.hardwareModel = readHostFile("/proc/device-tree/model");
  facts.meminfo = readHostFile("/proc/meminfo");
  // sysconf's results are stored as returned; summary clamps the two processor counts at zero.
  facts.activeProcessorCount = sysconf(_SC_NPROCESSORS_ONLN);
  facts.processorCount = sysconf(_SC_NPROCESSORS_CONF);
  facts.physicalMemoryPages = sysconf(_SC_PHYS_PAGES);
  facts.pageSize = sysconf(_SC_PAGESIZE);
  return facts;
}

std::string summary(const HostFacts& facts) {
  std::string line = "Linux";
  line += " ";
  line += operatingSystemVersion(facts);
  line += ", arch=";
  line += kArchitecture;
  line += ", chip=";
  line += chip(facts);
  line += ", cores=";
  line += std::to_string(std::max(0L, facts.activeProcessorCount));
  line += "/";
  line += std::to_string(std::max(0L, facts.processorCount));
  line += ", mem=";
  line += formatBinaryByteCount(physicalMemory(facts));
  line += ", rosetta=";
  line += "false";  // no binary translation layer on this platform
  return line;
}

std::string summary() {
  return summary(readHostFacts());
}

std::string formatBinaryByteCount(std::int64_t bytes) {
  if (bytes <= 0) return "Zero KB";
  if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  static const char* const units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
  static const int fractionDigits[] = {0, 1, 2, 2, 2, 2};
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  // Divides by 1,024 until below 1,024 or at EB, the largest unit: 1,572,864 bytes is 1536 KB,
  // then 1.5 MB.
  while (value >= 1024.0 && unit + 1 < std::size(units)) {
    value /= 1024.0;
    ++unit;
  }
  // to_chars writes "." whatever the locale.
  char text[64];
  // Precision grows with the unit: whole KB, one digit for MB, two from GB up.
  const auto written = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed,
                                     fractionDigits[unit]);
  std::string number(text, written.ptr);
  // Zeros after the point and a bare point are dropped: exactly 2 GB formats as "2.00", then "2".
  if (number.find('.') != std::string::npos) {
    while (number.back() == '0') number.pop_back();
    if (number.back() == '.') number.pop_back();
  }
  return number + " " + units[unit];
}

void logOnce(const AppLogger& logger) {
  SystemInfoReporter::shared().logIfNeeded(logger);
}

}  // namespace SystemInfo

SystemInfoReporter& SystemInfoReporter::shared() {
  // Allocated and never deleted, so calls made while other statics are being destroyed still find
  // it.
  static SystemInfoReporter* reporter = new SystemInfoReporter();
  return *reporter;
}

void SystemInfoReporter::logIfNeeded(const AppLogger& logger) {
  // exchange returns the old flag, so only the first caller sees false. The flag is set before the
  // write, so other callers may return before the line appears.
  if (didLog_.exchange(true)) return;
  logger.info("Host environment: " + SystemInfo::summary());
}

}  // namespace korvane
