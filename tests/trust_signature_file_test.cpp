// The signature file's strict text form: what it accepts, what it refuses,
// and that what we write reads back the same.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "trust/ed25519.h"
#include "trust/signature_file.h"
#include "trust/trust_error.h"

namespace vellumtide {
namespace {

// 64 hex digits are the 32 bytes of a key or a SHA-256 digest, and 128 are the 64 bytes of an
// Ed25519 signature. The three values use different letters, so a parser that mixed up the fields
// would be noticed.
const std::string kKey(64, 'a');
const std::string kDigest(64, 'b');
const std::string kSignature(128, 'c');

// A well-formed file (its signature is not checked here) with lines
// replaced: {index, text}; a text of "-" drops the line.
std::string Text(const std::vector<std::pair<int, std::string>>& changes = {},
                 bool withExpiry = true) {
  std::vector<std::string> lines = {
      "vellumtide-signature 1",
      "key " + kKey,
      "version 57",
      withExpiry ? "expires 2030-01-31T23:59:59Z" : "-",
      "list " + kDigest,
      "file " + kDigest + " Vellumtide.exe",
      "file " + kDigest + " data\\ui\\menu.png",
      "signature " + kSignature};
  // Indexes are not checked and must lie between 0 and 7. If one index appears twice, the later
  // text wins.
  for (const auto& [index, text] : changes)
    lines[static_cast<std::size_t>(index)] = text;
  std::string text;
  for (const std::string& line : lines) {
    // The LF is added here, so replacement texts are given without one, and the last line ends in
    // LF as well.
    if (line != "-") text += line + "\n";
  }
  return text;
}

TEST(SignatureFileTest, ReadsAWellFormedFile) {
  const std::string text = Text();
  const SignatureFileParse parsed = ParseSignatureFile(text);
  ASSERT_TRUE(parsed.file) << parsed.error;
  const SignatureFile& f = *parsed.file;
  EXPECT_EQ(PublicKeyText(f.key), kKey);
  EXPECT_EQ(f.list.version, 57);
  EXPECT_EQ(f.list.expires, 1896134399);  // 2030-01-31T23:59:59Z
  EXPECT_EQ(Sha256Hex(f.list.listSha256), kDigest);
  ASSERT_EQ(f.list.files.size(), 2u);
  EXPECT_EQ(f.list.files[1].name, "data\\ui\\menu.png");
  EXPECT_EQ(Sha256Hex(f.list.files[1].sha256), kDigest);
  // The search finds the LF that ends the last file line; adding 1 keeps that LF inside the signed
  // part, which stops right before the word signature. The leading LF in the search text ties the
  // match to the start of a line.
  EXPECT_EQ(f.signedSize, text.find("\nsignature ") + 1);

  // Without an expiry the line is left out altogether, and the parsed value is then empty rather
  // than zero.
  const SignatureFileParse noExpiry = ParseSignatureFile(Text({}, false));
  ASSERT_TRUE(noExpiry.file) << noExpiry.error;
  EXPECT_FALSE(noExpiry.file->list.expires);
}

TEST(SignatureFileTest, ReadsEscapedNames) {
  // Covers a blank, the percent sign itself, a line feed and two bytes above ASCII; the second
  // file's name is a single NUL byte.
  const SignatureFileParse parsed =
      ParseSignatureFile(Text({{5, "file " + kDigest + " a%20b%25c%0A%FF%80"},
                               {6, "file " + kDigest + " %00"}}));
  ASSERT_TRUE(parsed.file) << parsed.error;
  EXPECT_EQ(parsed.file->list.files[0].name, "a b%c\n\xFF\x80");
  // Built with a count because a plain "\0" literal would turn into an empty string.
  EXPECT_EQ(parsed.file->list.files[1].name, std::string(1, '\0'));
}

struct BadCase {
  const char* what;
  std::string text;
  const char* error;  // part of the message
};

std::vector<BadCase> BadCases() {
  const std::string good = Text();
  std::string crlf;
  for (char c : good)
    crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  std::string manyFiles = Text({{5, "-"}, {6, "-"}, {7, "-"}});
  for (int i = 0; i <= 5000; ++i)
    manyFiles += "file " + kDigest + " f" + std::to_string(i) + "\n";
  manyFiles += "signature " + kSignature + "\n";
  std::string nul = good;
  nul[good.find("57")] = '\0';
  return {
      {"empty", "", "empty"},
      {"too large", good + std::string(9 << 20, 'x'), "larger than 8 MiB"},
      {"another format", Text({{0, "vellumtide-signature 2"}}), "line 1:"},
      {"CR LF line ends", crlf, "line 1: holds a byte"},
      {"no LF at the end", good.substr(0, good.size() - 1),
       "line 8: does not end in LF"},
      {"NUL byte", nul, "line 3: holds a byte"},
      {"tab", Text({{2, "version\t57"}}), "line 3: holds a byte"},
      {"upper-case key", Text({{1, "key " + std::string(64, 'A')}}), "line 2:"},
      {"short key", Text({{1, "key " + kKey.substr(1)}}), "line 2:"},
      {"two blanks", Text({{1, "key  " + kKey}}), "line 2:"},
      {"no key", Text({{1, "-"}}), "line 2:"},
      {"version 0", Text({{2, "version 0"}}), "line 3:"},
      {"leading zero", Text({{2, "version 057"}}), "line 3:"},
      {"sign", Text({{2, "version +57"}}), "line 3:"},
      {"version too large", Text({{2, "version 2147483648"}}), "line 3:"},
      {"trailing blank", Text({{2, "version 57 "}}), "line 3:"},
      {"no day 30 in February", Text({{3, "expires 2030-02-30T00:00:00Z"}}),
       "line 4:"},
      {"hour 24", Text({{3, "expires 2030-01-01T24:00:00Z"}}), "line 4:"},
      {"before 1970", Text({{3, "expires 1969-12-31T23:59:59Z"}}), "line 4:"},
      {"no zone", Text({{3, "expires 2030-01-01T00:00:00"}}), "line 4:"},
      {"offset zone", Text({{3, "expires 2030-01-01T00:00:00+01:00"}}),
       "line 4:"},
      {"list before expires",
       Text({{3, "list " + kDigest}, {4, "expires 2030-01-01T00:00:00Z"}}),
       "line 5:"},
      {"no list", Text({{4, "-"}}), "line 5:"},
      {"no files", Text({{5, "-"}, {6, "-"}}), "line 6: expected a \"file\""},
      {"file without name", Text({{5, "file " + kDigest}}), "line 6:"},
      {"file with empty name", Text({{5, "file " + kDigest + " "}}), "line 6:"},
      {"blank in a name", Text({{5, "file " + kDigest + " a b"}}), "line 6:"},
      {"plain byte escaped", Text({{5, "file " + kDigest + " %41"}}),
       "line 6:"},
      {"lower-case escape", Text({{5, "file " + kDigest + " %0a"}}), "line 6:"},
      {"cut escape", Text({{5, "file " + kDigest + " a%2"}}), "line 6:"},
      {"name too long",
       Text({{5, "file " + kDigest + " " + std::string(1025, 'n')}}),
       "line 6:"},
      {"name twice", Text({{6, "file " + kDigest + " Vellumtide.exe"}}),
       "line 7: the name"},
      {"name twice, once escaped",
       Text({{5, "file " + kDigest + " a%20"},
             {6, "file " + kDigest + " a%20"}}),
       "line 7:"},
      {"more than 5000 files", manyFiles, "line 5006: more than 5000"},
      {"short signature", Text({{7, "signature " + kSignature.substr(1)}}),
       "line 8:"},
      {"no signature", Text({{7, "-"}}), "line 8: does not end in LF"},
      {"a line after the signature", good + "\n", "goes on after"},
      {"another file line after the signature",
       good + "file " + kDigest + " x\n", "goes on after"},
  };
}

TEST(SignatureFileTest, RefusesEverythingOutOfShape) {
  // Both halves matter: no file may come back, and the message must point at the expected place.
  // Otherwise a row could be refused for a reason it was not written for.
  for (const BadCase& c : BadCases()) {
    const SignatureFileParse parsed = ParseSignatureFile(c.text);
    EXPECT_FALSE(parsed.file) << c.what;
    EXPECT_NE(parsed.error.find(c.error), std::string::npos)
        << c.what << ": " << parsed.error;
  }
}

TEST(SignatureFileTest, WhatIsWrittenReadsBackTheSame) {
  const Ed25519KeyPair key = GenerateEd25519KeyPair();
  SignedList list;
  // The largest version the format takes; 2147483648 is among the refused cases above.
  list.version = 2147483647;
  list.expires = 253402300799;  // the last second of 9999
  list.listSha256 = Sha256("list", 4);
  std::string everyByte;
  // The counter is an int because a char could not reach 256 and the loop would not end. NUL is
  // left out here; the test of escaped names reads one.
  for (int c = 1; c < 256; ++c) everyByte += static_cast<char>(c);
  // The names cover plain text, characters that need escaping, nearly all byte values, backslashes
  // and the greatest length of 1024.
  for (const std::string& name :
       {std::string("Vellumtide.exe"), std::string("a b%c"), everyByte,
        std::string("data\\ui\\hud.png"), std::string(1024, 'n')}) {
    list.files.push_back({name, Sha256(name.data(), name.size())});
  }
  const std::string text = WriteSignatureFile(list, key);
  for (char c : text) {
    // Whatever bytes the names hold, the file must stay printable ASCII with LF line ends. The
    // cast prints a failing byte as a number instead of a raw character.
    EXPECT_TRUE(c == '\n' || (c >= 0x20 && c <= 0x7E)) << int(c);
  }
  const SignatureFileParse parsed = ParseSignatureFile(text);
  ASSERT_TRUE(parsed.file) << parsed.error;
  EXPECT_EQ(parsed.file->list, list);
  EXPECT_EQ(parsed.file->key, key.publicKey());
  EXPECT_EQ(parsed.file->signedSize, text.find("\nsignature ") + 1);
  // The parsed file does not replace the text: the signed bytes are taken from text, up to
  // signedSize. A different key must fail on the same input.
  EXPECT_TRUE(SignatureHolds(*parsed.file, text, key.publicKey()));
  EXPECT_FALSE(
      SignatureHolds(*parsed.file, text, GenerateEd25519KeyPair().publicKey()));
}

TEST(SignatureFileTest, RefusesToWriteWhatCouldNotBeRead) {
  const Ed25519KeyPair key = GenerateEd25519KeyPair();
  SignedList good;
  good.version = 3;
  good.files = {{"a", {}}, {"b", {}}};
  // Proves the starting list can be written. If it could not, the bad lists below would throw for
  // that reason and show nothing.
  EXPECT_NO_THROW(WriteSignatureFile(good, key));

  std::vector<std::pair<const char*, SignedList>> bad;
  // emplace_back returns a reference to the new pair, so one statement copies the good list and
  // spoils one thing in the copy.
  bad.emplace_back("no files", good).second.files.clear();
  bad.emplace_back("version 0", good).second.version = 0;
  bad.emplace_back("name twice", good).second.files[1].name = "a";
  bad.emplace_back("empty name", good).second.files[0].name = "";
  bad.emplace_back("long name", good).second.files[0].name =
      std::string(1025, 'n');
  bad.emplace_back("before 1970", good).second.expires = -1;
  // One second after the last accepted time, 253402300799, which the test above writes and reads
  // back.
  bad.emplace_back("after 9999", good).second.expires = 253402300800;
  // This reference points into bad and is valid until the vector grows again, so the list must be
  // filled before another case is added.
  auto& many = bad.emplace_back("5001 files", good).second.files;
  many.clear();
  // The names run from "0" to "5000" and are all different, so the number of files is the one
  // thing wrong.
  for (int i = 0; i < 5001; ++i) many.push_back({std::to_string(i), {}});
  for (const auto& [what, list] : bad) {
    EXPECT_THROW(WriteSignatureFile(list, key), ETrustError) << what;
  }
}

TEST(SignatureFileTest, UtcTimes) {
  EXPECT_EQ(FormatUtcTime(0), "1970-01-01T00:00:00Z");
  // A leap day in a century year: 2000 is divisible by 400 and so has a February 29. The value is
  // exactly 11016 days of 86400 seconds.
  EXPECT_EQ(FormatUtcTime(951782400), "2000-02-29T00:00:00Z");
  EXPECT_EQ(FormatUtcTime(1896134399), "2030-01-31T23:59:59Z");
}

}  // namespace
}  // namespace vellumtide
