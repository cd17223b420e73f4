#pragma once
// How the recognizer writes shapes in its messages: "[1, 640, 1]" as a list, and
// "1x640x1" (the shapeString of an array). Stateless helpers.

#include "platform/coreml/MLMultiArray.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace korvane {

inline std::string shapeList(const std::vector<std::int64_t>& shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) text += ", ";
    text += std::to_string(shape[i]);
  }
  return text + "]";
}

inline std::string shapeString(const platform::MLMultiArray& array) {
  std::string text;
  for (std::size_t i = 0; i < array.shape().size(); ++i) {
    if (i) text += "x";
    text += std::to_string(array.shape()[i]);
  }
  return text;
}

}  // namespace korvane
