#pragma once
// User defaults in a settings file: QSettings in INI format, by default
// $XDG_CONFIG_HOME/Dictello/Dictello.conf ($HOME/.config when XDG_CONFIG_HOME is unset
// or not absolute). Every write and removal is synced to the file before it returns, so
// a new process (a relaunch) sees it. Values read back from the file come as text or
// bytes; UserDefaults' conversions read them as what was written.
// Owns its QSettings. Needs no QCoreApplication.
// Thread safety: every operation may be called from any thread (one lock over the file).

#include "platform/desktop/UserDefaults.hpp"

#include <filesystem>
#include <memory>
#include <mutex>

namespace platform {

class QtUserDefaults final : public UserDefaults {
 public:
  // The default file, from the environment.
  QtUserDefaults();
  explicit QtUserDefaults(const std::filesystem::path& file);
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
  std::filesystem::path file_;
  mutable std::mutex mutex_;
  std::unique_ptr<Store> store_;  // guarded by mutex_
};

}  // namespace platform
