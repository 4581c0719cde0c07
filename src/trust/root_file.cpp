/*
 * Reads and writes root files: statement lines in a fixed order (version, expiry, threshold, root
 * keys, release keys), then signature lines that cover the statements and not one another.
 * ParseRootFile checks form alone and records where the statements end; CountRootSignatures uses
 * that size to check the signatures against a given set of keys. Both writers pass their text back
 * through ParseRootFile, so its rules hold for written files as well.
 */
#include "trust/root_file.h"

#include <algorithm>

#include "trust/hex_text.h"
#include "trust/signature_file.h"
#include "trust/signed_text.h"
#include "trust/trust_error.h"

namespace vellumtide {

namespace {

RootFileParse Refuse(std::string error) {
  return {std::nullopt, std::move(error)};
}

bool Contains(const std::vector<Ed25519PublicKey>& keys,
              const Ed25519PublicKey& key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Reads the run of "word KEY" lines that starts at line (1 to most of
// them, none twice) into keys; leaves line at the first line after the run.
// "" or why not.
std::string ReadKeyLines(LineReader& reader,
                         std::optional<std::string_view>& line,
                         std::string_view word, std::size_t most,
                         std::vector<Ed25519PublicKey>& keys) {
  std::string error;
  for (;;) {
    // The first line with another word ends the run and stays in line for the caller, so the
    // "root" run hands the first "release" line to the next one.
    const auto text = FieldAfter(*line, word);
    if (!text) break;
    const auto key = ParsePublicKeyText(*text);
    if (!key) {
      return reader.Where() + "expected \"" + std::string(word) +
             "\" and 64 hex digits";
    }
    if (Contains(keys, *key)) return reader.Where() + "the key is listed twice";
    if (keys.size() == most) {
      return reader.Where() + "more than " + std::to_string(most) + " " +
             std::string(word) + " keys";
    }
    keys.push_back(*key);
    // A run may not end the file: failing to get another line is an error here, since a signature
    // line has to follow.
    if (!(line = reader.Next(error))) return error;
  }
  if (keys.empty()) {
    return reader.Where() + "expected a \"" + std::string(word) + "\" line";
  }
  return "";
}

}  // namespace

RootFileParse ParseRootFile(std::string_view text) {
  if (text.empty()) return Refuse("the root file is empty");
  if (text.size() > kMaxRootFileSize) {
    return Refuse("the root file is larger than 16 KiB");
  }
  RootFile file;
  RootStatements& s = file.statements;
  LineReader reader(text);
  std::string error;
  std::optional<std::string_view> line = reader.Next(error);
  if (!line) return Refuse(error);
  if (*line != kRootMagic) {
    return Refuse(reader.Where() + "expected \"" + kRootMagic + "\"");
  }

  if (!(line = reader.Next(error))) return Refuse(error);
  const auto versionText = FieldAfter(*line, "version");
  const auto version =
      versionText ? ParseSignedVersion(*versionText) : std::nullopt;
  if (!version) {
    return Refuse(reader.Where() +
                  "expected \"version\" and a number from 1 to 2147483647");
  }
  s.version = *version;

  if (!(line = reader.Next(error))) return Refuse(error);
  const auto expiresText = FieldAfter(*line, "expires");
  const auto expires = expiresText ? ParseUtcTime(*expiresText) : std::nullopt;
  if (!expires) {
    return Refuse(reader.Where() +
                  "expected \"expires\" and a UTC time YYYY-MM-DDTHH:MM:SSZ");
  }
  s.expires = *expires;

  if (!(line = reader.Next(error))) return Refuse(error);
  const auto thresholdText = FieldAfter(*line, "threshold");
  const auto threshold =
      thresholdText ? ParseSignedVersion(*thresholdText) : std::nullopt;
  if (!threshold || static_cast<std::size_t>(*threshold) > kMaxRootKeys) {
    return Refuse(reader.Where() +
                  "expected \"threshold\" and a number from 1 to 16");
  }
  s.threshold = static_cast<std::size_t>(*threshold);
  // Kept because the number of keys is known only after the root lines, when the reader has moved
  // on.
  const int thresholdLine = reader.number();

  if (!(line = reader.Next(error))) return Refuse(error);
  error = ReadKeyLines(reader, line, "root", kMaxRootKeys, s.rootKeys);
  if (!error.empty()) return Refuse(error);
  // A threshold of 3 with 2 root keys could not be met by any set of signatures.
  if (s.threshold > s.rootKeys.size()) {
    return Refuse("line " + std::to_string(thresholdLine) +
                  ": the threshold is above the number of root keys");
  }
  error = ReadKeyLines(reader, line, "release", kMaxReleaseKeys, s.releaseKeys);
  if (!error.empty()) return Refuse(error);

  // line already holds the first line after the keys, and the offset lies past it and its newline.
  // With 300 bytes of statements and a signature line of 203 characters the offset is 504, and 504
  // - 203 - 1 = 300. If the line is no signature, the loop refuses the file and the size goes
  // unused.
  file.signedSize = reader.offset() - line->size() - 1;
  for (;;) {
    const auto signatureText = FieldAfter(*line, "signature");
    // The size is tested first, which keeps [64] and both substr calls in range: the key at 0 to
    // 63, a blank at 64, the signature at 65 to 192.
    const auto key = signatureText && signatureText->size() == 64 + 1 + 128 &&
                             (*signatureText)[64] == ' '
                         ? ParsePublicKeyText(signatureText->substr(0, 64))
                         : std::nullopt;
    const auto signature =
        key ? FromHex(signatureText->substr(65), kEd25519SignatureSize)
            : std::nullopt;
    if (!signature) {
      return Refuse(reader.Where() +
                    "expected \"signature\", 64 and 128 hex digits");
    }
    RootSignature entry;
    entry.key = *key;
    std::copy(signature->begin(), signature->end(), entry.signature.begin());
    // Compared by key alone, whatever the signature: CountRootSignatures counts entries, so a
    // repeated key would let one signer fill a threshold.
    for (const RootSignature& earlier : file.signatures) {
      if (earlier.key == entry.key) {
        return Refuse(reader.Where() + "the key has signed already");
      }
    }
    if (file.signatures.size() == kMaxRootSignatures) {
      return Refuse(reader.Where() + "more than 32 signatures");
    }
    file.signatures.push_back(entry);
    if (reader.AtEnd()) break;
    if (!(line = reader.Next(error))) return Refuse(error);
  }
  return {std::move(file), ""};
}

std::string WriteRootStatements(const RootStatements& s) {
  std::string text = std::string(kRootMagic) + "\n";
  text += "version " + std::to_string(s.version) + "\n";
  text += "expires " + FormatUtcTime(s.expires) + "\n";
  text += "threshold " + std::to_string(s.threshold) + "\n";
  for (const auto& key : s.rootKeys)
    text += "root " + PublicKeyText(key) + "\n";
  for (const auto& key : s.releaseKeys) {
    text += "release " + PublicKeyText(key) + "\n";
  }
  // Checked as a reader would, with a placeholder signature line.
  const RootFileParse check =
      ParseRootFile(text + "signature " + std::string(64, '0') + " " +
                    std::string(128, '0') + "\n");
  // The parser applies the limits, so too many keys, a repeated key or a threshold above the key
  // count ends here. It does not verify signatures, which is why a placeholder will do.
  if (!check.file) throw ETrustError("cannot write the root: " + check.error);
  if (check.file->statements != s) {
    throw ETrustError(
        "cannot write the root: it would not read back as "
        "written");
  }
  return text;
}

std::string AddRootSignature(std::string_view text, const Ed25519KeyPair& key) {
  // Statements alone parse once a signature line follows them.
  std::string withLine = std::string(text);
  // Right for bare statements, which do not parse yet; for a root already signed it is cut back
  // below to the statements.
  std::size_t signedSize = text.size();
  const RootFileParse signedFile = ParseRootFile(text);
  if (signedFile.file) {
    signedSize = signedFile.file->signedSize;
    for (const RootSignature& s : signedFile.file->signatures) {
      if (s.key == key.publicKey()) {
        throw ETrustError("the root is signed with that key already");
      }
    }
    if (signedFile.file->signatures.size() == kMaxRootSignatures) {
      throw ETrustError("the root has the most signatures already");
    }
  }
  // Each signer signs the same bytes, so signatures can be added in any order and earlier ones
  // still hold.
  const Ed25519Signature signature =
      SignTextDigest(key, text.substr(0, signedSize));
  withLine += "signature " + PublicKeyText(key.publicKey()) + " " +
              ToHex(signature.data(), signature.size()) + "\n";
  // Catches a text that failed the first parse for more than a missing signature, and one that the
  // new line pushes past the size limit.
  const RootFileParse check = ParseRootFile(withLine);
  if (!check.file) throw ETrustError("not a root: " + check.error);
  return withLine;
}

// text has to be the one root was parsed from, as signedSize is a position in it. A signature by a
// key outside keys, or one that does not hold, is passed over without an error: of three
// signatures, one by an unlisted key and one that fails, the count is 1.
std::size_t CountRootSignatures(const RootFile& root, std::string_view text,
                                const std::vector<Ed25519PublicKey>& keys) {
  const std::string_view signedPart = text.substr(0, root.signedSize);
  std::size_t count = 0;
  for (const RootSignature& s : root.signatures) {
    if (Contains(keys, s.key) &&
        TextDigestSignatureHolds(s.key, signedPart, s.signature)) {
      ++count;
    }
  }
  return count;
}

}  // namespace vellumtide
