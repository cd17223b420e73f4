#pragma once
// Whether some process or thread is blocked waiting for an flock on a file, read from
// /proc/locks (a waiter's line carries "->" and the file's inode).

#include "tests/support/TempDir.hpp"

#include <filesystem>
#include <sstream>
#include <string>
#include <sys/stat.h>

namespace testsupport {

inline bool someoneWaitsFor(const std::filesystem::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return false;
  const std::string inode = ":" + std::to_string(info.st_ino) + " ";
  std::istringstream locks(readFile("/proc/locks"));
  for (std::string line; std::getline(locks, line);) {
    if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) return true;
  }
  return false;
}

}  // namespace testsupport
