// What the trust library's signed text files share: their lines, fields,
// numbers and times, and the signature of a text's SHA-256.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "trust/ed25519.h"

namespace vellumtide {

// 1..2147483647 in plain decimal digits, no sign, no leading zero.
std::optional<std::int32_t> ParseSignedVersion(std::string_view text);

// Seconds since 1970 UTC of "YYYY-MM-DDTHH:MM:SSZ" (years 1970 to 9999).
std::optional<std::int64_t> ParseUtcTime(std::string_view text);

// The text after "word " when line starts with it.
std::optional<std::string_view> FieldAfter(std::string_view line,
                                           std::string_view word);

// The lines of the text one after the other, with their numbers.
class LineReader {
 public:
  explicit LineReader(std::string_view text) : text_(text) {}
  bool AtEnd() const { return pos_ == text_.size(); }
  std::size_t offset() const { return pos_; }
  int number() const { return number_; }
  // The next line without its LF, or an error when it is unterminated or
  // holds a byte other than printable ASCII.
  std::optional<std::string_view> Next(std::string& error) {
    ++number_;
    const std::size_t end = text_.find('\n', pos_);
    if (end == std::string_view::npos) {
      error = Where() + "does not end in LF";
      return std::nullopt;
    }
    const std::string_view line = text_.substr(pos_, end - pos_);
    for (char c : line) {
      if (c < 0x20 || c > 0x7E) {
        error = Where() + "holds a byte that is not printable ASCII";
        return std::nullopt;
      }
    }
    pos_ = end + 1;
    return line;
  }
  std::string Where() const { return "line " + std::to_string(number_) + ": "; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  int number_ = 0;
};

// The signature of text: key's Ed25519 signature of its 32-byte SHA-256.
// Raises as SignEd25519 does.
Ed25519Signature SignTextDigest(const Ed25519KeyPair& key,
                                std::string_view text);
// Whether signature is key's signature of text in that form. Never raises
// for bad input.
bool TextDigestSignatureHolds(const Ed25519PublicKey& key,
                              std::string_view text,
                              const Ed25519Signature& signature);

}  // namespace vellumtide
