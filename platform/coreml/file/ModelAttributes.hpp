#pragma once
// Attributes of one operation of a model graph: named integers, floats, integer lists and
// texts (FORMAT.md, "attribute"). Values; safe to share between threads once made.

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace platform {

using ModelAttribute = std::variant<std::int64_t, double, std::vector<std::int64_t>, std::string>;
using ModelAttributes = std::map<std::string, ModelAttribute>;

}  // namespace platform
