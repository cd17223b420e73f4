#pragma once
// User defaults in a settings file: QSettings in INI format, by default
// $XDG_CONFIG_HOME/Dictello/Dictello.conf ($HOME/.config when XDG_CONFIG_HOME is unset
// or not absolute). Every write and removal is synced to the file before it returns, so
// a new process (a relaunch) sees it. Values read back from the file come as text or
// bytes; UserDefaults' conversions read them as what was written.
// A write that does not reach the file (a folder or file that cannot be written) is kept for
// the rest of the run; the first such write is reported to the log sink with the file's path.
// Owns its QSettings. Needs no QCoreApplication.
// Thread safety: every operation may be called from any thread (one lock over the file).

#include "platform/desktop/UserDefaults.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace platform {

class QtUserDefaults final : public UserDefaults {
 public:
  using LogSink = std::function<void(const std::string&)>;

  // The default file, from the environment. log receives the failed writes; may be empty.
  explicit QtUserDefaults(LogSink log = {});
  explicit QtUserDefaults(const std::filesystem::path& file, LogSink log = {});
  ~QtUserDefaults() override;
  QtUserDefaults(const QtUserDefaults&) = delete;
  QtUserDefaults& operator=(const QtUserDefaults&) = delete;

  std::optional<DefaultsValue> value(std::string_view key) const override;
  void setValue(std::string_view key, const DefaultsValue& value) override;
  void remove(std::string_view key) override;

  const std::filesystem::path& file() const { return file_; }
  // $XDG_CONFIG_HOME/Dictello/Dictello.conf, as the environment says now.
  static std::filesystem::path defaultFile();

 private:
  struct Store;
  // Syncs the file and logs a failure for this key; mutex_ held.
  void syncAfterChanging(std::string_view key);

  std::filesystem::path file_;
  LogSink log_;
  bool failureLogged_ = false;  // guarded by mutex_
  mutable std::mutex mutex_;
  std::unique_ptr<Store> store_;  // guarded by mutex_
};

}  // namespace platform
