/*
 * Each operation takes the mutex; the map's transparent comparator lets lookups use the
 * string_view key without building a string.
 */
#include "platform/desktop/fake/InMemoryUserDefaults.hpp"

namespace platform {

std::optional<DefaultsValue> InMemoryUserDefaults::value(std::string_view key) const {
  std::lock_guard lock(mutex_);
  const auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

void InMemoryUserDefaults::setValue(std::string_view key, const DefaultsValue& value) {
  std::lock_guard lock(mutex_);
  values_.insert_or_assign(std::string(key), value);
  ++writes_;
}

void InMemoryUserDefaults::remove(std::string_view key) {
  std::lock_guard lock(mutex_);
  const auto it = values_.find(key);
  if (it != values_.end()) values_.erase(it);
  // A removal is counted as a write even when the key was absent.
  ++writes_;
}

std::size_t InMemoryUserDefaults::writeCount() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

std::map<std::string, DefaultsValue> InMemoryUserDefaults::snapshot() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so the test can read it while other threads write.
  return {values_.begin(), values_.end()};
}

}  // namespace platform
