/*
 * Turns JSON text into a JsonValue tree by recursive descent, with one position that only moves
 * forward through the text. ParseJson makes a reader for a single use; Value picks a method by the
 * next character, and Object and Array call Value again for what they hold. A failure travels up
 * as false and the half-filled tree is dropped, so the caller gets a whole value or nullopt.
 */
#include "tools/publish/common/json_reader.h"

#include <charconv>
#include <cstdlib>

namespace vellumtide::publish {

namespace {

// Value, Object and Array call one another, so this bounds the recursion and the stack that nested
// input can use. The outermost value has depth 0; a value inside 64 arrays would have depth 64 and
// is refused.
constexpr int kMaxDepth = 64;

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  std::optional<JsonValue> Document() {
    JsonValue value;
    if (!Value(value, 0)) return std::nullopt;
    SkipBlanks();
    // Anything but blanks after the value fails the parse, so "1 2" gives nullopt rather than 1.
    if (pos_ != text_.size()) return std::nullopt;
    return value;
  }

 private:
  void SkipBlanks() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' ||
            text_[pos_] == '\r')) {
      ++pos_;
    }
  }
  bool Take(char c) {
    SkipBlanks();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool Word(std::string_view word) {
    // Only the letters are compared: "truex" matches and leaves "x", which then fails in the
    // caller as neither a comma, a closing bracket nor the end.
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool Value(JsonValue& v, int depth) {
    if (depth >= kMaxDepth) return false;
    SkipBlanks();
    if (pos_ >= text_.size()) return false;
    const char c = text_[pos_];
    if (c == '{') return Object(v, depth);
    if (c == '[') return Array(v, depth);
    if (c == '"') {
      v.kind = JsonValue::kString;
      return String(v.text);
    }
    if (Word("true") || Word("false")) {
      v.kind = JsonValue::kBool;
      v.boolean = c == 't';
      return true;
    }
    // Nothing to set: each caller passes a fresh value, whose kind starts as kNull.
    if (Word("null")) return true;
    return Number(v);
  }

  bool Object(JsonValue& v, int depth) {
    v.kind = JsonValue::kObject;
    ++pos_;
    if (Take('}')) return true;
    do {
      std::string key;
      SkipBlanks();
      // Checked on every round, so a comma must be followed by another key: {"a":1,} fails here at
      // the brace.
      if (pos_ >= text_.size() || text_[pos_] != '"' || !String(key) ||
          !Take(':')) {
        return false;
      }
      JsonValue member;
      if (!Value(member, depth + 1)) return false;
      // Both lists grow only once the member has parsed, which keeps keys[i] the name of items[i].
      // A repeated key is stored again, not merged.
      v.keys.push_back(std::move(key));
      v.items.push_back(std::move(member));
    } while (Take(','));
    return Take('}');
  }

  bool Array(JsonValue& v, int depth) {
    v.kind = JsonValue::kArray;
    ++pos_;
    if (Take(']')) return true;
    do {
      JsonValue item;
      if (!Value(item, depth + 1)) return false;
      v.items.push_back(std::move(item));
    } while (Take(','));
    return Take(']');
  }

  // Takes the longest run of characters a number may hold, then lets strtod judge it: "1-2" is one
  // run, but strtod stops after "1", so it is refused. An empty run means that no value starts
  // here, as at the bracket of "[1,]".
  bool Number(JsonValue& v) {
    const std::size_t start = pos_;
    while (pos_ < text_.size() &&
           std::string_view("+-0123456789.eE").find(text_[pos_]) !=
               std::string_view::npos) {
      ++pos_;
    }
    const std::string_view digits = text_.substr(start, pos_ - start);
    if (digits.empty()) return false;
    // strtod needs a terminating zero, which a view into the middle of the text does not have.
    const std::string copy(digits);
    char* end = nullptr;
    v.number = std::strtod(copy.c_str(), &end);
    if (end != copy.c_str() + copy.size()) return false;
    v.kind = JsonValue::kNumber;
    std::int64_t whole = 0;
    const auto [ptr, ec] =
        std::from_chars(digits.data(), digits.data() + digits.size(), whole);
    // Set only when the whole run is an integer that fits 64 bits: "42" fills both fields, while
    // "1e3" stops at the "e" and leaves just the double 1000.
    if (ec == std::errc() && ptr == digits.data() + digits.size()) {
      v.integer = whole;
    }
    return true;
  }

  bool Hex4(std::uint32_t& out) {
    if (pos_ + 4 > text_.size()) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[pos_++];
      out <<= 4;
      if (c >= '0' && c <= '9') {
        out |= static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        out |= static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        out |= static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }

  // Writes one to four bytes, the first telling the length and the rest carrying six bits each:
  // 0xE9 becomes C3 A9, and 0x20AC becomes E2 82 AC.
  static void PutUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | cp >> 6);
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | cp >> 12);
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | cp >> 18);
      out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  bool String(std::string& out) {
    ++pos_;  // the opening quote
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == '"') return true;
      // Without the cast, bytes of 0x80 and up would be negative where char is signed, and UTF-8
      // text would be refused as control characters.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= text_.size()) return false;
      const char e = text_[pos_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!Hex4(cp)) return false;
          // A high surrogate counts only with a low one right behind it: D83D and DE00 give
          // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. Either half alone is refused.
          if (cp >= 0xD800 && cp < 0xDC00) {
            std::uint32_t low = 0;
            if (!Word("\\u") || !Hex4(low) || low < 0xDC00 || low >= 0xE000) {
              return false;
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            return false;
          }
          PutUtf8(out, cp);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

const JsonValue* JsonValue::Find(std::string_view key) const {
  if (kind != kObject) return nullptr;
  // A linear search, so the first of several equal keys wins.
  for (std::size_t i = 0; i < keys.size() && i < items.size(); ++i) {
    if (keys[i] == key) return &items[i];
  }
  return nullptr;
}

std::optional<JsonValue> ParseJson(std::string_view text) {
  return Reader(text).Document();
}

}  // namespace vellumtide::publish
