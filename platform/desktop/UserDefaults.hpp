#pragma once
// The per-user store of the application's choices: a map from key to a value that is a
// Boolean, an integer, a double, a text or bytes. Every write is durable when it returns
// (a new process sees it). Readers apply their own defaults: an absent key reads as
// false, 0, 0.0 or nothing, and nothing is ever written on a reader's behalf.
//
// A backend stores and returns DefaultsValue; the typed accessors here convert between
// kinds the same way for every backend, so that a value read back from a text file (where
// every kind is text) reads as it was written:
//   boolean: true for true, a non-zero number, or a text "true"/"yes" (any case) or a
//            non-zero number; false otherwise;
//   integer: a Boolean as 0/1, a double truncated toward zero (saturating), a text that is
//            an integer or a decimal number, "true"/"false"; 0 otherwise;
//   doubleValue: likewise, with decimals;
//   string: a text as it is, a number in its shortest decimal form, a Boolean as "1"/"0";
//           nothing for bytes or an absent key;
//   data: bytes only.
// A reader that must tell a value of its key's kind from anything else (a hand-edited
// file) asks booleanValue or integerValue, which answer nothing for a value of another
// kind instead of converting it:
//   booleanValue: a Boolean; an integer or double 0 or 1; a text "true"/"false"/"yes"/
//                 "no"/"1"/"0" (any case, spaces around ignored);
//   integerValue: an integer; a double, or a text in decimal (exponent allowed), with no
//                 fraction, saturating at the 64-bit bounds; never a Boolean or a text
//                 that spells one, NaN or an infinity.
// Thread safety: every operation may be called from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform {

using Bytes = std::vector<std::uint8_t>;
using DefaultsValue = std::variant<bool, std::int64_t, double, std::string, Bytes>;

class UserDefaults {
 public:
  virtual ~UserDefaults() = default;

  // The stored value, or nothing when the key is absent.
  virtual std::optional<DefaultsValue> value(std::string_view key) const = 0;
  // Stores value under key, durably, before returning.
  virtual void setValue(std::string_view key, const DefaultsValue& value) = 0;
  // Removes key, durably; removing an absent key does nothing.
  virtual void remove(std::string_view key) = 0;

  bool contains(std::string_view key) const { return value(key).has_value(); }
  bool boolean(std::string_view key) const;
  std::int64_t integer(std::string_view key) const;
  double doubleValue(std::string_view key) const;
  std::optional<std::string> string(std::string_view key) const;
  std::optional<Bytes> data(std::string_view key) const;
  // The value when it is of that kind (above); nothing when absent or of another kind.
  std::optional<bool> booleanValue(std::string_view key) const;
  std::optional<std::int64_t> integerValue(std::string_view key) const;

  // Distinct names, so that a text literal never lands in the Boolean setter.
  void setBool(std::string_view key, bool v) { setValue(key, DefaultsValue{v}); }
  void setInteger(std::string_view key, std::int64_t v) { setValue(key, DefaultsValue{v}); }
  void setDouble(std::string_view key, double v) { setValue(key, DefaultsValue{v}); }
  void setString(std::string_view key, std::string_view v) {
    setValue(key, DefaultsValue{std::string(v)});
  }
  void setData(std::string_view key, const Bytes& v) { setValue(key, DefaultsValue{v}); }

  // The conversions above, on a value rather than a key.
  static bool toBool(const DefaultsValue& v);
  static std::int64_t toInteger(const DefaultsValue& v);
  static double toDouble(const DefaultsValue& v);
  static std::optional<std::string> toString(const DefaultsValue& v);
  static std::optional<bool> asBoolean(const DefaultsValue& v);
  static std::optional<std::int64_t> asInteger(const DefaultsValue& v);
};

}  // namespace platform
