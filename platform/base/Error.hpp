#pragma once
// The error value every layer of the project throws: a domain, a code and a fixed,
// human-readable description, in the manner of the desktop platforms' error objects.
// Engine and application error enumerations derive from it and keep their own cases;
// platform errors (files, network, model runtime) are plain Errors of their domain.
// Errors are immutable values and may be shared between threads.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

namespace platform {

class Error : public std::exception {
 public:
  Error(std::string domain, std::int64_t code, std::string description);
  ~Error() override = default;
  Error(const Error&) = default;
  Error& operator=(const Error&) = default;

  // The code of an error whose operation ended because a stop was requested on its token,
  // not because it failed (the model runtime's loads and predictions), in any domain.
  static constexpr std::int64_t kStopped = 3072;

  const std::string& domain() const noexcept { return domain_; }
  std::int64_t code() const noexcept { return code_; }
  bool isStop() const noexcept { return code_ == kStopped; }
  // The text shown to a user or written to a log.
  const std::string& localizedDescription() const noexcept { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

  friend bool operator==(const Error& a, const Error& b) {
    return a.domain_ == b.domain_ && a.code_ == b.code_ && a.description_ == b.description_;
  }

 private:
  std::string domain_;
  std::int64_t code_;
  std::string description_;
};

// A shared, type-erased error, for errors carried inside other errors.
using ErrorRef = std::shared_ptr<const Error>;

// The description of any exception: an Error's description, else what().
std::string describe(const std::exception& e);
// The description of the exception in flight; call only inside a catch block.
std::string describeCurrentException();
// The exception in flight as an Error (non-Errors become domain "std"); call only inside a catch.
ErrorRef currentExceptionAsError();

// File-system failures: domain "NSCocoaErrorDomain"-like "File", code the errno value.
// The description names the operation and the path, e.g.
// "Could not create the folder “/x/y”: Permission denied".
Error fileError(const std::string& operation, const std::filesystem::path& path,
                std::error_code code);
Error fileError(const std::string& operation, const std::filesystem::filesystem_error& e);

}  // namespace platform
