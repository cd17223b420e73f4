#pragma once
// printf-style formatting of the application's messages, type-checked and independent of
// the locale: "%.1f" of 0.25 gives "0.2" and of 0.3 gives "0.3" whatever the user's locale.
// Placeholders: "%@" and "%s" (a text), "%d", "%i", "%ld", "%lld", "%u" (an integer),
// "%f" and "%.Nf" (a floating-point number with N decimals, 6 when N is not given) and
// "%%". An argument of another kind than its placeholder is converted (a number for "%@"
// is written in decimal); a placeholder without an argument writes nothing, and surplus
// arguments are ignored. Percent signs inside arguments are copied as they stand.
// Pure functions; safe from any thread.

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

namespace dictello {

// One argument of a format, borrowed for the length of the call.
class FormatArgument {
 public:
  FormatArgument(std::string_view text) : value_(text) {}
  FormatArgument(const std::string& text) : value_(std::string_view(text)) {}
  FormatArgument(const char* text) : value_(std::string_view(text ? text : "")) {}
  template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>) FormatArgument(I number)
      : value_(static_cast<std::int64_t>(number)) {}
  FormatArgument(double number) : value_(number) {}
  FormatArgument(float number) : value_(static_cast<double>(number)) {}

  const std::variant<std::string_view, std::int64_t, double>& value() const { return value_; }

 private:
  std::variant<std::string_view, std::int64_t, double> value_;
};

struct StringFormat {
  static std::string formatArguments(std::string_view format,
                                     std::initializer_list<FormatArgument> arguments);

  template <class... Args>
  static std::string format(std::string_view format, const Args&... args) {
    return formatArguments(format, {FormatArgument(args)...});
  }
};

}  // namespace dictello
