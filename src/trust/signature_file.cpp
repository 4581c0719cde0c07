#include "trust/signature_file.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <unordered_set>

#include "trust/hex_text.h"
#include "trust/trust_error.h"

namespace vellumtide {

namespace {

constexpr std::size_t kDigestHexSize = 64;
constexpr int kMinYear = 1970;
// 9999-12-31T23:59:59Z
constexpr std::int64_t kLastTime = 253402300799;

bool PlainNameByte(unsigned char c) { return c > 0x20 && c < 0x7F && c != '%'; }

std::string EscapeName(const std::string& name) {
  static constexpr char kUpper[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned char c : name) {
    if (PlainNameByte(c)) {
      text += static_cast<char>(c);
    } else {
      text += '%';
      text += kUpper[c >> 4];
      text += kUpper[c & 0xF];
    }
  }
  return text;
}

int UpperHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The name of an escaped field, or nullopt unless it is in the one form
// EscapeName writes.
std::optional<std::string> UnescapeName(std::string_view text) {
  std::string name;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c != '%') {
      if (!PlainNameByte(c)) return std::nullopt;
      name += static_cast<char>(c);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = UpperHexValue(text[i + 1]);
    const int low = UpperHexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    const auto byte = static_cast<unsigned char>(high << 4 | low);
    if (PlainNameByte(byte)) return std::nullopt;
    name += static_cast<char>(byte);
    i += 2;
  }
  if (name.empty() || name.size() > kMaxSignedNameSize) return std::nullopt;
  return name;
}

// 1..2147483647 in plain decimal digits, no leading zero.
std::optional<std::int32_t> ParseVersion(std::string_view text) {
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
  if (y < kMinYear || !date.ok() || hours > 23 || minutes > 59 ||
      seconds > 59) {
    return std::nullopt;
  }
  const std::int64_t dayCount = sys_days(date).time_since_epoch().count();
  return dayCount * 86400 + hours * 3600 + minutes * 60 + seconds;
}

bool ParseDigest(std::string_view text, Sha256Digest& digest) {
  const auto bytes = FromHex(text, digest.size());
  if (!bytes) return false;
  std::copy(bytes->begin(), bytes->end(), digest.begin());
  return true;
}

// The text after "word " when line starts with it.
std::optional<std::string_view> After(std::string_view line,
                                      std::string_view word) {
  if (line.size() <= word.size() || !line.starts_with(word) ||
      line[word.size()] != ' ') {
    return std::nullopt;
  }
  return line.substr(word.size() + 1);
}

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

// What the signature signs: the digest of the text before its line.
Sha256Digest SignedDigest(std::string_view signedPart) {
  return Sha256(signedPart.data(), signedPart.size());
}

std::string_view DigestText(const Sha256Digest& digest) {
  return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

SignatureFileParse Refuse(std::string error) {
  return {std::nullopt, std::move(error)};
}

}  // namespace

SignatureFileParse ParseSignatureFile(std::string_view text) {
  if (text.empty()) return Refuse("the signature file is empty");
  if (text.size() > kMaxSignatureFileSize) {
    return Refuse("the signature file is larger than 8 MiB");
  }
  SignatureFile file;
  LineReader reader(text);
  std::string error;
  std::optional<std::string_view> line = reader.Next(error);
  if (!line) return Refuse(error);
  if (*line != kSignatureMagic) {
    return Refuse(reader.Where() + "expected \"" + kSignatureMagic + "\"");
  }

  if (!(line = reader.Next(error))) return Refuse(error);
  const auto keyText = After(*line, "key");
  const auto key = keyText ? ParsePublicKeyText(*keyText) : std::nullopt;
  if (!key) {
    return Refuse(reader.Where() + "expected \"key\" and 64 hex digits");
  }
  file.key = *key;

  if (!(line = reader.Next(error))) return Refuse(error);
  const auto versionText = After(*line, "version");
  const auto version = versionText ? ParseVersion(*versionText) : std::nullopt;
  if (!version) {
    return Refuse(reader.Where() +
                  "expected \"version\" and a number from 1 to 2147483647");
  }
  file.list.version = *version;

  if (!(line = reader.Next(error))) return Refuse(error);
  if (const auto expiresText = After(*line, "expires")) {
    file.list.expires = ParseUtcTime(*expiresText);
    if (!file.list.expires) {
      return Refuse(reader.Where() +
                    "expected \"expires\" and a UTC time YYYY-MM-DDTHH:MM:SSZ");
    }
    if (!(line = reader.Next(error))) return Refuse(error);
  }

  const auto listText = After(*line, "list");
  if (!listText || !ParseDigest(*listText, file.list.listSha256)) {
    return Refuse(reader.Where() + "expected \"list\" and 64 hex digits");
  }

  std::unordered_set<std::string> names;
  for (;;) {
    const std::size_t lineStart = reader.offset();
    if (!(line = reader.Next(error))) return Refuse(error);
    const auto fileText = After(*line, "file");
    if (!fileText) {
      file.signedSize = lineStart;
      break;
    }
    if (file.list.files.size() == kMaxSignedFiles) {
      return Refuse(reader.Where() + "more than 5000 files");
    }
    SignedFile entry;
    if (fileText->size() < kDigestHexSize + 2 ||
        (*fileText)[kDigestHexSize] != ' ' ||
        !ParseDigest(fileText->substr(0, kDigestHexSize), entry.sha256)) {
      return Refuse(reader.Where() +
                    "expected \"file\", 64 hex digits and a name");
    }
    auto name = UnescapeName(fileText->substr(kDigestHexSize + 1));
    if (!name) {
      return Refuse(reader.Where() +
                    "the name is not escaped as required, "
                    "empty or longer than 1024 bytes");
    }
    if (!names.insert(*name).second) {
      return Refuse(reader.Where() + "the name is listed twice");
    }
    entry.name = std::move(*name);
    file.list.files.push_back(std::move(entry));
  }
  if (file.list.files.empty()) {
    return Refuse(reader.Where() + "expected a \"file\" line");
  }

  const auto signatureText = After(*line, "signature");
  const auto signature = signatureText
                             ? FromHex(*signatureText, kEd25519SignatureSize)
                             : std::nullopt;
  if (!signature) {
    return Refuse(reader.Where() + "expected \"signature\" and 128 hex digits");
  }
  std::copy(signature->begin(), signature->end(), file.signature.begin());
  if (!reader.AtEnd()) {
    return Refuse("the signature file goes on after its signature line");
  }
  return {std::move(file), ""};
}

std::string WriteSignatureFile(const SignedList& list,
                               const Ed25519KeyPair& key) {
  std::string text = std::string(kSignatureMagic) + "\n";
  text += "key " + PublicKeyText(key.publicKey()) + "\n";
  text += "version " + std::to_string(list.version) + "\n";
  if (list.expires) text += "expires " + FormatUtcTime(*list.expires) + "\n";
  text += "list " + Sha256Hex(list.listSha256) + "\n";
  for (const SignedFile& f : list.files) {
    text += "file " + Sha256Hex(f.sha256) + " " + EscapeName(f.name) + "\n";
  }
  const Ed25519Signature signature =
      SignEd25519(key, DigestText(SignedDigest(text)));
  text += "signature " + ToHex(signature.data(), signature.size()) + "\n";
  const SignatureFileParse check = ParseSignatureFile(text);
  if (!check.file) {
    throw ETrustError("cannot write the signature file: " + check.error);
  }
  if (check.file->list != list) {
    throw ETrustError(
        "cannot write the signature file: it would not read "
        "back as written");
  }
  return text;
}

bool SignatureHolds(const SignatureFile& file, std::string_view text,
                    const Ed25519PublicKey& key) {
  const Sha256Digest digest = SignedDigest(text.substr(0, file.signedSize));
  return VerifyEd25519(key, DigestText(digest), file.signature);
}

std::string FormatUtcTime(std::int64_t seconds) {
  if (seconds < 0 || seconds > kLastTime) {
    throw ETrustError("the time " + std::to_string(seconds) +
                      " is outside the years 1970 to 9999");
  }
  using namespace std::chrono;
  const sys_seconds time{std::chrono::seconds{seconds}};
  const sys_days dayStart = floor<days>(time);
  const year_month_day date{dayStart};
  const std::int64_t inDay = (time - dayStart).count();
  char text[32];
  std::snprintf(
      text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ",
      static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
      static_cast<unsigned>(date.day()), static_cast<int>(inDay / 3600),
      static_cast<int>(inDay / 60 % 60), static_cast<int>(inDay % 60));
  return text;
}

}  // namespace vellumtide
