/*
 * Turns a signed list into its text form and back. Parsing takes the lines in a fixed order
 * through one LineReader and stops at the first one out of shape, returning the reason instead of
 * raising. Writing builds the text, signs what precedes the signature line and then parses the
 * result, so the parser's limits are the writer's too. Parsing does not check the signature:
 * SignatureHolds does that, given the parsed file and the same text.
 */
#include "trust/signature_file.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <unordered_set>

#include "trust/hex_text.h"
#include "trust/signed_text.h"
#include "trust/trust_error.h"

namespace vellumtide {

namespace {

constexpr std::size_t kDigestHexSize = 64;
// 9999-12-31T23:59:59Z
constexpr std::int64_t kLastTime = 253402300799;

// EscapeName and UnescapeName share this test, so they agree on which bytes stand unescaped; '%'
// is left out because it starts an escape.
bool PlainNameByte(unsigned char c) { return c > 0x20 && c < 0x7F && c != '%'; }

std::string EscapeName(const std::string& name) {
  static constexpr char kUpper[] = "0123456789ABCDEF";
  std::string text;
  // Taken as unsigned so that a byte from 0x80 up gives a table index of 8 to 15, not a negative
  // one: 0xE9 becomes "%E9".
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

// Lower-case digits are refused because EscapeName never writes them: "%C3" is read, "%c3" is not.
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
    // Both digits must lie inside text: with 5 bytes, a '%' at index 2 passes (4 < 5) and one at
    // index 3 is refused.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = UpperHexValue(text[i + 1]);
    const int low = UpperHexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    const auto byte = static_cast<unsigned char>(high << 4 | low);
    // An escape for a byte that needs none, such as "%41" for "A", is refused, so a name has
    // exactly one written form.
    if (PlainNameByte(byte)) return std::nullopt;
    name += static_cast<char>(byte);
    i += 2;
  }
  // The limit counts unescaped bytes: 1024 blanks take 3072 characters in the text and still pass.
  if (name.empty() || name.size() > kMaxSignedNameSize) return std::nullopt;
  return name;
}

bool ParseDigest(std::string_view text, Sha256Digest& digest) {
  const auto bytes = FromHex(text, digest.size());
  if (!bytes) return false;
  std::copy(bytes->begin(), bytes->end(), digest.begin());
  return true;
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
  // SignatureFile starts as kFileList, so only the patch magic has to set the kind. This line is
  // among the signed bytes, so the kind cannot be changed without breaking the signature.
  if (*line == kPatchSignatureMagic) {
    file.kind = SignatureKind::kPatchList;
  } else if (*line != kSignatureMagic) {
    return Refuse(reader.Where() + "expected \"" + kSignatureMagic +
                  "\" or \"" + kPatchSignatureMagic + "\"");
  }

  if (!(line = reader.Next(error))) return Refuse(error);
  const auto keyText = FieldAfter(*line, "key");
  const auto key = keyText ? ParsePublicKeyText(*keyText) : std::nullopt;
  if (!key) {
    return Refuse(reader.Where() + "expected \"key\" and 64 hex digits");
  }
  file.key = *key;

  if (!(line = reader.Next(error))) return Refuse(error);
  const auto versionText = FieldAfter(*line, "version");
  const auto version =
      versionText ? ParseSignedVersion(*versionText) : std::nullopt;
  if (!version) {
    return Refuse(reader.Where() +
                  "expected \"version\" and a number from 1 to 2147483647");
  }
  file.list.version = *version;

  // This line is either the optional expiry or already the list line. Another is read only after
  // an expiry, so line holds the candidate list line in both cases.
  if (!(line = reader.Next(error))) return Refuse(error);
  if (const auto expiresText = FieldAfter(*line, "expires")) {
    file.list.expires = ParseUtcTime(*expiresText);
    if (!file.list.expires) {
      return Refuse(reader.Where() +
                    "expected \"expires\" and a UTC time YYYY-MM-DDTHH:MM:SSZ");
    }
    if (!(line = reader.Next(error))) return Refuse(error);
  }

  const auto listText = FieldAfter(*line, "list");
  if (!listText || !ParseDigest(*listText, file.list.listSha256)) {
    return Refuse(reader.Where() + "expected \"list\" and 64 hex digits");
  }

  std::unordered_set<std::string> names;
  for (;;) {
    // Noted before Next moves the offset on. If the line is not a file line, the signed bytes end
    // here, just before it.
    const std::size_t lineStart = reader.offset();
    if (!(line = reader.Next(error))) return Refuse(error);
    const auto fileText = FieldAfter(*line, "file");
    if (!fileText) {
      file.signedSize = lineStart;
      break;
    }
    // Tested only once a further file line has been seen, so a list of exactly the maximum passes.
    if (file.list.files.size() == kMaxSignedFiles) {
      return Refuse(reader.Where() + "more than 5000 files");
    }
    SignedFile entry;
    // The least is 64 digits, a blank and one name byte, 66 in all. The size test comes first to
    // keep the index and both substr calls in range.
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
    // The set keeps its own copy, since the name is moved into the entry below.
    if (!names.insert(*name).second) {
      return Refuse(reader.Where() + "the name is listed twice");
    }
    entry.name = std::move(*name);
    file.list.files.push_back(std::move(entry));
  }
  if (file.list.files.empty()) {
    return Refuse(reader.Where() + "expected a \"file\" line");
  }

  // line is still the one that ended the file loop, so a line that is neither a file nor a
  // signature line is refused here.
  const auto signatureText = FieldAfter(*line, "signature");
  const auto signature = signatureText
                             ? FromHex(*signatureText, kEd25519SignatureSize)
                             : std::nullopt;
  if (!signature) {
    return Refuse(reader.Where() + "expected \"signature\" and 128 hex digits");
  }
  std::copy(signature->begin(), signature->end(), file.signature.begin());
  // Bytes after the signature line would not be covered by the signature, so none may follow.
  if (!reader.AtEnd()) {
    return Refuse("the signature file goes on after its signature line");
  }
  return {std::move(file), ""};
}

std::string WriteSignatureFile(const SignedList& list,
                               const Ed25519KeyPair& key, SignatureKind kind) {
  std::string text =
      std::string(kind == SignatureKind::kPatchList ? kPatchSignatureMagic
                                                    : kSignatureMagic) +
      "\n";
  text += "key " + PublicKeyText(key.publicKey()) + "\n";
  text += "version " + std::to_string(list.version) + "\n";
  if (list.expires) text += "expires " + FormatUtcTime(*list.expires) + "\n";
  text += "list " + Sha256Hex(list.listSha256) + "\n";
  for (const SignedFile& f : list.files) {
    text += "file " + Sha256Hex(f.sha256) + " " + EscapeName(f.name) + "\n";
  }
  // At this point text holds exactly the bytes the parser will count as signedSize; a line added
  // after signing would not be covered.
  const Ed25519Signature signature = SignTextDigest(key, text);
  text += "signature " + ToHex(signature.data(), signature.size()) + "\n";
  // Values are not tested before writing; this parse catches them. A version of 0, for example, is
  // written as "version 0" and refused by ParseSignedVersion.
  const SignatureFileParse check = ParseSignatureFile(text);
  if (!check.file) {
    throw ETrustError("cannot write the signature file: " + check.error);
  }
  // A field added to SignedList but not written and parsed here shows up as a difference once it
  // holds something other than its default.
  if (check.file->list != list || check.file->kind != kind) {
    throw ETrustError(
        "cannot write the signature file: it would not read "
        "back as written");
  }
  return text;
}

// The key the file names is not consulted: the caller decides which key counts. With a shorter
// text than the one parsed, substr would not stop at signedSize, or would cover fewer bytes.
bool SignatureHolds(const SignatureFile& file, std::string_view text,
                    const Ed25519PublicKey& key) {
  return TextDigestSignatureHolds(key, text.substr(0, file.signedSize),
                                  file.signature);
}

std::string FormatUtcTime(std::int64_t seconds) {
  // These bounds keep the year at four digits, so the result has the 20 characters ParseUtcTime
  // requires.
  if (seconds < 0 || seconds > kLastTime) {
    throw ETrustError("the time " + std::to_string(seconds) +
                      " is outside the years 1970 to 9999");
  }
  using namespace std::chrono;
  const sys_seconds time{std::chrono::seconds{seconds}};
  // Splits the time into whole days and the seconds left over. For 90061, dayStart is 1970-01-02
  // and inDay is 3661, which gives 1 hour, 1 minute and 1 second: "1970-01-02T01:01:01Z".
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
