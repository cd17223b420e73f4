// The main of every test program: broken pipes are errors to handle, not signals; and a
// program started outside scripts/test-session (by hand, from a debugger) still never
// sees the real home: it gets a temporary HOME and XDG_* folders of its own, removed at
// its end. A test program that it starts again (a new instance of the application) keeps
// that home, so that parent and child see the same files; the parent removes it.
#include <gtest/gtest.h>

#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

// The home a test program made, for the programs it starts; a child keeps the home only
// while HOME is still that one.
constexpr const char* kMadeHomeVariable = "DICTELLO_TEST_HOME";

std::string privateHome() {
  if (std::getenv("DICTELLO_SESSION_DIR")) return {};
  const char* made = std::getenv(kMadeHomeVariable);
  const char* current = std::getenv("HOME");
  if (made && current && std::string(made) == current) return {};
  std::string folder = (std::filesystem::temp_directory_path() / "dictello-home-XXXXXX").string();
  if (!mkdtemp(folder.data())) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  const std::filesystem::path home = std::filesystem::path(folder) / "home";
  const std::pair<const char*, std::filesystem::path> variables[] = {
      {"HOME", home},
      {"XDG_CONFIG_HOME", home / ".config"},
      {"XDG_DATA_HOME", home / ".local/share"},
      {"XDG_CACHE_HOME", home / ".cache"},
      {"XDG_STATE_HOME", home / ".local/state"},
      {"XDG_RUNTIME_DIR", std::filesystem::path(folder) / "runtime"},
  };
  for (const auto& [name, path] : variables) {
    std::filesystem::create_directories(path);
    setenv(name, path.c_str(), 1);
  }
  setenv(kMadeHomeVariable, home.c_str(), 1);
  std::filesystem::permissions(std::filesystem::path(folder) / "runtime",
                               std::filesystem::perms::owner_all);
  return folder;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::setlocale(LC_ALL, "C");
  const std::string home = privateHome();
  testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  if (!home.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
  }
  return result;
}
