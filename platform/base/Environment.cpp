/*
 * Chooses which Environment answers variable lookups. A mutex guards a single installed pointer.
 * current() returns that pointer when it is set, else a ProcessEnvironment made on first use,
 * which reads getenv. setCurrent swaps the installed pointer and hands back the old one, and
 * MapEnvironment answers from its own map.
 */
#include "platform/base/Environment.hpp"

#include <cstdlib>
#include <mutex>

namespace platform {
namespace {

std::mutex& environmentMutex() {
  // Heap-allocated and never deleted, so the mutex and the pointers stay usable even during static
  // destruction.
  static auto* mutex = new std::mutex;
  return *mutex;
}

std::shared_ptr<const Environment>& installed() {
  static auto* env = new std::shared_ptr<const Environment>;
  return *env;
}

std::shared_ptr<const Environment> processEnvironment() {
  static auto* env = new std::shared_ptr<const Environment>(std::make_shared<ProcessEnvironment>());
  return *env;
}

}  // namespace

std::shared_ptr<const Environment> Environment::current() {
  std::lock_guard lock(environmentMutex());
  if (installed()) return installed();
  return processEnvironment();
}

std::shared_ptr<const Environment> Environment::setCurrent(std::shared_ptr<const Environment> env) {
  std::lock_guard lock(environmentMutex());
  // Returning the previous value lets a caller restore it. Passing nullptr makes current() fall
  // back to the process environment.
  auto previous = installed();
  installed() = std::move(env);
  return previous;
}

std::optional<std::string> ProcessEnvironment::get(const std::string& name) const {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> MapEnvironment::get(const std::string& name) const {
  auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> environmentValue(const std::string& name) {
  return Environment::current()->get(name);
}

}  // namespace platform
