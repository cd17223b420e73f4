#pragma once
// The process environment as the project reads it. Code never calls getenv directly:
// it asks Environment::current(), which tests replace with an in-memory map
// (ScopedEnvironment in tests/support), so no test depends on the host or calls setenv.
// A variable that is present with an empty value is present.
// Thread safety: current() and setCurrent() may be called from any thread.

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace platform {

class Environment {
 public:
  virtual ~Environment() = default;
  // The value of the variable, or nothing when it is absent.
  virtual std::optional<std::string> get(const std::string& name) const = 0;

  // The environment in force: the process's own unless a test installed another.
  static std::shared_ptr<const Environment> current();
  // Installs an environment (nullptr restores the process's). Returns the previous one.
  static std::shared_ptr<const Environment> setCurrent(std::shared_ptr<const Environment> env);
};

// Reads the real process environment.
class ProcessEnvironment final : public Environment {
 public:
  std::optional<std::string> get(const std::string& name) const override;
};

// A fixed set of variables, for tests.
class MapEnvironment final : public Environment {
 public:
  MapEnvironment() = default;
  explicit MapEnvironment(std::map<std::string, std::string> values) : values_(std::move(values)) {}
  std::optional<std::string> get(const std::string& name) const override;

 private:
  std::map<std::string, std::string> values_;
};

// Shorthand for Environment::current()->get(name).
std::optional<std::string> environmentValue(const std::string& name);

}  // namespace platform
