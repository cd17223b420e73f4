#pragma once
// Test fixtures that every area uses: a temporary folder removed at the end of the test,
// and an environment of the test's own making installed for its lifetime.

#include "platform/base/Environment.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace testsupport {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& child) const { return path_ / child; }

 private:
  std::filesystem::path path_;
};

// Installs exactly the given variables as the environment; the host's are not seen.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(std::map<std::string, std::string> values = {});
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::shared_ptr<const platform::Environment> previous_;
};

std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& contents);
// Every entry below `folder` by its path relative to it, with each file's bytes ("<folder>"
// for a folder); empty when `folder` is not there. What "left as it was" compares.
std::map<std::string, std::string> folderContents(const std::filesystem::path& folder);

}  // namespace testsupport
