#pragma once
// The error an import of a checkpoint ends with: one line that names what is wrong with the
// file (a field and its value, a key, a member) or with the destination. An immutable value.

#include "platform/base/Error.hpp"

#include <string>

namespace korvane::import {

class ImportError : public platform::Error {
 public:
  explicit ImportError(std::string description)
      : platform::Error("Korvane.ImportError", 1, std::move(description)) {}
};

}  // namespace korvane::import
