#pragma once
// User defaults kept in memory, for tests: a map of typed values and a count of writes.
// Thread safety: every operation may be called from any thread.

#include "platform/desktop/UserDefaults.hpp"

#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace platform {

class InMemoryUserDefaults final : public UserDefaults {
 public:
  std::optional<DefaultsValue> value(std::string_view key) const override;
  void setValue(std::string_view key, const DefaultsValue& value) override;
  void remove(std::string_view key) override;

  // Writes and removals so far.
  std::size_t writeCount() const;
  std::map<std::string, DefaultsValue> snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, DefaultsValue, std::less<>> values_;  // guarded by mutex_
  std::size_t writes_ = 0;                                    // guarded by mutex_
};

}  // namespace platform
