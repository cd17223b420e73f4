/*
 * Builds and describes the project's Error values. describe prefers an Error's description over
 * what(). The two current-exception helpers rethrow the exception in flight to sort it by type.
 * fileError formats a file-system failure with its operation, path and system message under domain
 * "File", with the error_code's value as its code.
 */
#include "platform/base/Error.hpp"

#include <utility>

namespace platform {

Error::Error(std::string domain, std::int64_t code, std::string description)
    : domain_(std::move(domain)), code_(code), description_(std::move(description)) {}

std::string describe(const std::exception& e) {
  if (const auto* error = dynamic_cast<const Error*>(&e)) return error->localizedDescription();
  return e.what();
}

std::string describeCurrentException() {
  try {
    // Rethrowing needs an active exception; a bare throw with none in flight calls std::terminate.
    throw;
  } catch (const std::exception& e) {
    return describe(e);
  } catch (...) {
    return "unknown error";
  }
}

ErrorRef currentExceptionAsError() {
  try {
    throw;
  } catch (const Error& e) {
    return std::make_shared<const Error>(e);
  } catch (const std::exception& e) {
    // Non-Error exceptions become domain "std" with code 0 and their what() text.
    return std::make_shared<const Error>("std", 0, e.what());
  } catch (...) {
    return std::make_shared<const Error>("std", 0, "unknown error");
  }
}

Error fileError(const std::string& operation, const std::filesystem::path& path,
                std::error_code code) {
  return Error("File", code.value(),
               operation + " \xE2\x80\x9C" + path.string() + "\xE2\x80\x9D: " + code.message());
}

Error fileError(const std::string& operation, const std::filesystem::filesystem_error& e) {
  return fileError(operation, e.path1(), e.code());
}

}  // namespace platform
