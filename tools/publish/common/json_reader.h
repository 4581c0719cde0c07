// A small reader of JSON text (RFC 8259), for what rclone prints: listings
// and its log lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellumtide::publish {

struct JsonValue {
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = kNull;
  bool boolean = false;
  // A number: as a whole number when it is one that fits, else only double.
  std::optional<std::int64_t> integer;
  double number = 0;
  std::string text;  // a string's value
  // An array's elements, or an object's member values, named by keys in
  // the same order (a pair holding this type would need it complete).
  std::vector<JsonValue> items;
  std::vector<std::string> keys;

  // The member called key of an object; null when there is none.
  const JsonValue* Find(std::string_view key) const;
};

// The value text holds (blanks around it allowed); nullopt when text is not
// one JSON value or nests deeper than 64 levels.
std::optional<JsonValue> ParseJson(std::string_view text);

}  // namespace vellumtide::publish
