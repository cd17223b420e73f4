#include "platform/desktop/UserDefaults.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <type_traits>

namespace platform {
namespace {

// Lowercases ASCII only: bytes outside A to Z, UTF-8 included, pass through unchanged, so matching
// the English words ignores case only for ASCII letters.
std::string lowercase(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  });
  return out;
}

// Strips only space, tab, newline and carriage return from both ends; any other whitespace stays
// and makes the text fail to parse.
std::string_view trimmed(std::string_view text) {
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

// A text as a number: an integer, a decimal number, or "true"/"yes"/"false"/"no".
std::optional<double> textAsNumber(std::string_view raw, std::optional<std::int64_t>* exact) {
  // Boolean words are matched on the trimmed, lowercased text before any number parse, so " Yes "
  // gives 1.0 and leaves exact untouched.
  const std::string_view text = trimmed(raw);
  const std::string lower = lowercase(text);
  if (lower == "true" || lower == "yes") return 1.0;
  if (lower == "false" || lower == "no") return 0.0;
  if (text.empty()) return std::nullopt;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  // std::from_chars rejects a leading plus sign, so it is skipped here; a minus sign is left for
  // from_chars.
  if (*begin == '+') ++begin;
  std::int64_t whole = 0;
  // The integer parse counts only if it consumes the whole text: "42" fills exact with 42, while
  // "1e3" and "3.5" stop early and fall through, and "99999999999999999999" fails as out of range
  // and is read as a double instead.
  auto [intEnd, intError] = std::from_chars(begin, end, whole);
  if (intError == std::errc() && intEnd == end) {
    if (exact) *exact = whole;
    return static_cast<double>(whole);
  }
  double number = 0;
  // The double parse takes decimals, exponents and the words for infinity and NaN; anything left
  // over, such as "12px", makes the whole text nothing.
  auto [dblEnd, dblError] = std::from_chars(begin, end, number);
  if (dblError == std::errc() && dblEnd == end) return number;
  return std::nullopt;
}

// Both bounds are exactly -2^63 and 2^63 as doubles, so values at or past them are clamped before
// the cast, which is only defined inside them; e.g. 1e19 gives INT64_MAX, -7.9 gives -7, NaN gives
// 0.
std::int64_t saturatingTruncate(double v) {
  if (std::isnan(v)) return 0;
  constexpr double lo = static_cast<double>(std::numeric_limits<std::int64_t>::min());
  constexpr double hi = static_cast<double>(std::numeric_limits<std::int64_t>::max());
  if (v <= lo) return std::numeric_limits<std::int64_t>::min();
  if (v >= hi) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(v);
}

// An integral finite number as an integer, saturating; nothing for a fraction, NaN or an
// infinity.
std::optional<std::int64_t> integralNumber(double v) {
  // trunc(v) equal to v means no fractional part: 3.0 gives 3, 3.5 gives nothing, 1e300 saturates
  // to INT64_MAX.
  if (!std::isfinite(v) || std::trunc(v) != v) return std::nullopt;
  return saturatingTruncate(v);
}

}  // namespace

bool UserDefaults::toBool(const DefaultsValue& v) {
  return std::visit(
      [](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
          return x;
        } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, double>) {
          return x != 0;
        } else if constexpr (std::is_same_v<T, std::string>) {
          // A text is true only when it reads as a non-zero number: "2" and "yes" are true, "abc"
          // and "0.0" are false.
          const auto number = textAsNumber(x, nullptr);
          return number && *number != 0;
        } else {
          return false;
        }
      },
      v);
}

std::int64_t UserDefaults::toInteger(const DefaultsValue& v) {
  return std::visit(
      [](const auto& x) -> std::int64_t {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
          return x ? 1 : 0;
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return x;
        } else if constexpr (std::is_same_v<T, double>) {
          return saturatingTruncate(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          std::optional<std::int64_t> exact;
          const auto number = textAsNumber(x, &exact);
          // An exact integer from the text is returned as is, keeping digits a double would lose;
          // otherwise the double is truncated, so "3.9" gives 3, "-3.9" gives -3, "true" gives 1
          // and unreadable text gives 0.
          if (exact) return *exact;
          return number ? saturatingTruncate(*number) : 0;
        } else {
          return 0;
        }
      },
      v);
}

double UserDefaults::toDouble(const DefaultsValue& v) {
  return std::visit(
      [](const auto& x) -> double {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
          return x ? 1.0 : 0.0;
        } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, double>) {
          return static_cast<double>(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return textAsNumber(x, nullptr).value_or(0.0);
        } else {
          return 0.0;
        }
      },
      v);
}

std::optional<std::string> UserDefaults::toString(const DefaultsValue& v) {
  return std::visit(
      [](const auto& x) -> std::optional<std::string> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
          // Booleans become "1" or "0", which asBoolean and the lenient readers read back as the
          // same Boolean.
          return std::string(x ? "1" : "0");
        } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, double>) {
          char buffer[64];
          // std::to_chars without a format writes the shortest text that reads back to the same
          // value, e.g. 0.1 gives "0.1"; a conversion error gives nothing.
          auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, x);
          if (error != std::errc()) return std::nullopt;
          return std::string(buffer, end);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else {
          return std::nullopt;
        }
      },
      v);
}

std::optional<bool> UserDefaults::asBoolean(const DefaultsValue& v) {
  return std::visit(
      [](const auto& x) -> std::optional<bool> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
          return x;
        } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, double>) {
          // Only exactly 0 and 1 count; 2 or 0.5 are of another kind and give nothing.
          if (x == 0) return false;
          if (x == 1) return true;
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, std::string>) {
          // Unlike the lenient readers, only these six words qualify, so "2" or "1.0" give
          // nothing.
          const std::string text = lowercase(trimmed(x));
          if (text == "true" || text == "yes" || text == "1") return true;
          if (text == "false" || text == "no" || text == "0") return false;
          return std::nullopt;
        } else {
          return std::nullopt;
        }
      },
      v);
}

std::optional<std::int64_t> UserDefaults::asInteger(const DefaultsValue& v) {
  return std::visit(
      [](const auto& x) -> std::optional<std::int64_t> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::int64_t>) {
          return x;
        } else if constexpr (std::is_same_v<T, double>) {
          return integralNumber(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          const std::string lower = lowercase(trimmed(x));
          // Spelled Booleans are refused first because textAsNumber would turn them into 1.0 or
          // 0.0 and they would pass as integers.
          if (lower == "true" || lower == "yes" || lower == "false" || lower == "no") {
            return std::nullopt;
          }
          std::optional<std::int64_t> exact;
          const auto number = textAsNumber(x, &exact);
          if (exact) return exact;
          // Without an exact integer the double must be integral: "1e3" gives 1000, while "2.5"
          // and "nan" give nothing.
          return number ? integralNumber(*number) : std::nullopt;
        } else {
          // A Boolean lands here as well as bytes, so integerValue never converts one.
          return std::nullopt;
        }
      },
      v);
}

bool UserDefaults::boolean(std::string_view key) const {
  // The backend is asked once per read; an absent key yields the fixed default and nothing is
  // written to the store.
  const auto v = value(key);
  return v ? toBool(*v) : false;
}

std::int64_t UserDefaults::integer(std::string_view key) const {
  const auto v = value(key);
  return v ? toInteger(*v) : 0;
}

double UserDefaults::doubleValue(std::string_view key) const {
  const auto v = value(key);
  return v ? toDouble(*v) : 0.0;
}

std::optional<std::string> UserDefaults::string(std::string_view key) const {
  const auto v = value(key);
  return v ? toString(*v) : std::nullopt;
}

std::optional<bool> UserDefaults::booleanValue(std::string_view key) const {
  const auto v = value(key);
  return v ? asBoolean(*v) : std::nullopt;
}

std::optional<std::int64_t> UserDefaults::integerValue(std::string_view key) const {
  const auto v = value(key);
  return v ? asInteger(*v) : std::nullopt;
}

std::optional<Bytes> UserDefaults::data(std::string_view key) const {
  const auto v = value(key);
  if (!v) return std::nullopt;
  // Only a value stored as bytes qualifies; a text is never turned into bytes.
  if (const auto* bytes = std::get_if<Bytes>(&*v)) return *bytes;
  return std::nullopt;
}

}  // namespace platform
