/*
 * Makes a uniquely named temporary folder that is deleted with all its contents when the TempDir
 * goes, installs a map-backed environment for a scope and puts back the previous one afterwards,
 * and reads, writes and snapshots files. A test can call folderContents before and after an action
 * and compare the two maps to check a folder was left as it was.
 */
#include "tests/support/TempDir.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace testsupport {

TempDir::TempDir() {
  // mkdtemp fills in the trailing XXXXXX in place, so the pattern must be a writable buffer;
  // afterwards it holds the created folder's name.
  std::string pattern = (std::filesystem::temp_directory_path() / "dictello-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Errors go into an error_code so the destructor never throws, including when the folder is
  // already gone.
  std::filesystem::remove_all(path_, ignored);
}

// setCurrent returns the environment it replaces; keeping it lets the destructor restore it.
ScopedEnvironment::ScopedEnvironment(std::map<std::string, std::string> values)
    : previous_(platform::Environment::setCurrent(
          std::make_shared<platform::MapEnvironment>(std::move(values)))) {}

ScopedEnvironment::~ScopedEnvironment() {
  platform::Environment::setCurrent(previous_);
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeFile(const std::filesystem::path& path, const std::string& contents) {
  // Parent folders are created first, so a path under a new subfolder can be written; trunc
  // replaces any earlier contents.
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
}

std::map<std::string, std::string> folderContents(const std::filesystem::path& folder) {
  std::map<std::string, std::string> entries;
  if (!std::filesystem::exists(folder)) return entries;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    // Keys are relative paths such as "a/b.txt"; the sorted map lets two snapshots be compared
    // with ==.
    const std::string name = std::filesystem::relative(entry.path(), folder).string();
    entries[name] = entry.is_regular_file() ? readFile(entry.path()) : "<folder>";
  }
  return entries;
}

}  // namespace testsupport
