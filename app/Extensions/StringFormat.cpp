/*
 * Expands a format by scanning it left to right and copying plain bytes. At each recognised
 * placeholder it takes the next argument in order and renders it with asText, asInteger or
 * asFixed, chosen by the conversion letter. All numbers are written with std::to_chars, which
 * never consults the locale. Text given to a numeric placeholder is copied as it stands.
 */
#include "app/Extensions/StringFormat.hpp"

#include <charconv>
#include <cmath>
#include <vector>

namespace dictello {
namespace {

std::string fixed(double value, int precision) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // 309 integer digits at most, plus sign, point and the decimals.
  std::vector<char> buffer(330 + static_cast<std::size_t>(precision));
  auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                              std::chars_format::fixed, precision);
  return std::string(buffer.data(), result.ptr);
}

std::string integer(std::int64_t value) {
  // INT64_MIN needs 20 characters (19 digits and a sign), which fit in 24.
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

std::string asText(const FormatArgument& argument) {
  const auto& v = argument.value();
  if (auto text = std::get_if<std::string_view>(&v)) return std::string(*text);
  if (auto number = std::get_if<std::int64_t>(&v)) return integer(*number);
  double d = std::get<double>(v);
  char buffer[32];
  // This is the shortest form that reads back to the same double, in fixed or scientific notation,
  // whichever is shorter: 0.1 gives "0.1", and 1e20 gives "1e+20".
  auto result = std::to_chars(buffer, buffer + sizeof buffer, d);
  return std::string(buffer, result.ptr);
}

std::string asInteger(const FormatArgument& argument) {
  const auto& v = argument.value();
  if (auto number = std::get_if<std::int64_t>(&v)) return integer(*number);
  if (auto d = std::get_if<double>(&v)) {
    if (!std::isfinite(*d)) return fixed(*d, 0);
    // Beyond about ±9.2e18 the cast to int64 would overflow, so such values are truncated and
    // written in fixed notation: 1e19 gives "10000000000000000000".
    if (*d >= 9.2e18 || *d <= -9.2e18) return fixed(std::trunc(*d), 0);
    // The cast truncates toward zero: 2.9 gives "2", and -2.9 gives "-2".
    return integer(static_cast<std::int64_t>(*d));
  }
  return std::string(std::get<std::string_view>(v));
}

std::string asFixed(const FormatArgument& argument, int precision) {
  const auto& v = argument.value();
  if (auto d = std::get_if<double>(&v)) return fixed(*d, precision);
  if (auto number = std::get_if<std::int64_t>(&v)) {
    // Integers above 2^53 in magnitude may round when converted to double.
    return fixed(static_cast<double>(*number), precision);
  }
  return std::string(std::get<std::string_view>(v));
}

}  // namespace

std::string StringFormat::formatArguments(std::string_view format,
                                          std::initializer_list<FormatArgument> arguments) {
  std::string out;
  out.reserve(format.size() + 16);
  auto next = arguments.begin();
  auto take = [&]() -> const FormatArgument* {
    if (next == arguments.end()) return nullptr;
    return &*next++;
  };
  std::size_t i = 0;
  while (i < format.size()) {
    char c = format[i];
    // A '%' that is the last byte is copied as plain text.
    if (c != '%' || i + 1 >= format.size()) {
      out.push_back(c);
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    if (format[j] == '%') {
      out.push_back('%');
      i = j + 1;
      continue;
    }
    int precision = -1;
    if (format[j] == '.') {
      precision = 0;
      ++j;
      while (j < format.size() && format[j] >= '0' && format[j] <= '9') {
        // The cap at 100 bounds the buffer in fixed and keeps a long run of digits from
        // overflowing int: "%.500f" writes 100 decimals. "%.f" gives precision 0.
        precision = std::min(precision * 10 + (format[j] - '0'), 100);
        ++j;
      }
    }
    while (j < format.size() && format[j] == 'l') ++j;
    if (j >= format.size()) {
      // A format that ends inside a placeholder, such as "50%.2", has its tail copied literally.
      out.append(format.substr(i));
      break;
    }
    char conversion = format[j];
    const FormatArgument* argument = nullptr;
    switch (conversion) {
      case '@':
      case 's':
        // When the arguments are used up, take returns nullptr and the placeholder writes nothing.
        if ((argument = take())) out += asText(*argument);
        break;
      case 'd':
      case 'i':
      case 'u':
        if ((argument = take())) out += asInteger(*argument);
        break;
      case 'f':
        if ((argument = take())) out += asFixed(*argument, precision < 0 ? 6 : precision);
        break;
      default:
        // Not a placeholder we know: copied as it stands.
        out.append(format.substr(i, j + 1 - i));
        break;
    }
    i = j + 1;
  }
  return out;
}

}  // namespace dictello
