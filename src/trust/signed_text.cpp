/*
 * Reads the strict fields of signed text files and signs or verifies their text. The parsers
 * answer nullopt for anything but the one accepted spelling. Signing and verifying both pass the
 * raw 32 digest bytes, not their hex form, to Ed25519, so the two must change together.
 */
#include "trust/signed_text.h"

#include <chrono>
#include <climits>

#include "trust/sha256.h"

namespace vellumtide {

namespace {

constexpr int kMinYear = 1970;

// The view points into digest and must not outlive it; both callers hold the digest in a local.
std::string_view DigestText(const Sha256Digest& digest) {
  return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

}  // namespace

std::optional<std::int32_t> ParseSignedVersion(std::string_view text) {
  // Ten digits fit easily in 64 bits, so the range can wait until after the loop: 2147483647
  // passes, 2147483648 does not. Refusing a leading 0 also rules out zero itself.
  if (text.empty() || text.size() > 10 || text[0] == '0') return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

std::optional<std::int64_t> ParseUtcTime(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SSZ
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != kShape.size()) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    // Once the shape holds, number() can read its digits unchecked.
    if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return std::nullopt;
  }
  auto number = [&](std::size_t at, std::size_t length) {
    int value = 0;
    for (std::size_t i = at; i < at + length; ++i)
      value = value * 10 + (text[i] - '0');
    return value;
  };
  using namespace std::chrono;
  const int y = number(0, 4);
  const year_month_day date{year{y}, month{static_cast<unsigned>(number(5, 2))},
                            day{static_cast<unsigned>(number(8, 2))}};
  const int hours = number(11, 2);
  const int minutes = number(14, 2);
  const int seconds = number(17, 2);
  // date.ok() knows month lengths and leap years: 2024-02-29 passes, 2023-02-29 does not. A leap
  // second written as 60 is refused.
  if (y < kMinYear || !date.ok() || hours > 23 || minutes > 59 ||
      seconds > 59) {
    return std::nullopt;
  }
  const std::int64_t dayCount = sys_days(date).time_since_epoch().count();
  return dayCount * 86400 + hours * 3600 + minutes * 60 + seconds;
}

std::optional<std::string_view> FieldAfter(std::string_view line,
                                           std::string_view word) {
  // The size test keeps the index in range. "keys x" does not match "key", while "key " with
  // nothing after the blank yields an empty field.
  if (line.size() <= word.size() || !line.starts_with(word) ||
      line[word.size()] != ' ') {
    return std::nullopt;
  }
  return line.substr(word.size() + 1);
}

Ed25519Signature SignTextDigest(const Ed25519KeyPair& key,
                                std::string_view text) {
  const Sha256Digest digest = Sha256(text.data(), text.size());
  return SignEd25519(key, DigestText(digest));
}

bool TextDigestSignatureHolds(const Ed25519PublicKey& key,
                              std::string_view text,
                              const Ed25519Signature& signature) {
  const Sha256Digest digest = Sha256(text.data(), text.size());
  return VerifyEd25519(key, DigestText(digest), signature);
}

}  // namespace vellumtide
