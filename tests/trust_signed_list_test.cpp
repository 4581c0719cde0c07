// A version's list checked against its signature file and our key: every
// reason to refuse it, and the digests handed on for the files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/scalar_plus_order.h"
#include "trust/hex_text.h"
#include "trust/signature_file.h"
#include "trust/signed_list_check.h"

namespace vellumtide {
namespace {

// The first second at which the signature no longer counts: kExpires - 1 is accepted below, and
// kExpires itself is refused.
constexpr std::int64_t kExpires = 1896134399;  // 2030-01-31T23:59:59Z

class SignedListTest : public ::testing::Test {
 protected:
  // The constructor's body runs after all members are initialised, so it may read listBytes_ and
  // contents_ although they are declared further down.
  SignedListTest() {
    list_.version = 57;
    list_.expires = kExpires;
    // The digest covers the list's exact bytes, CR LF included, so a change of a single byte must
    // show.
    list_.listSha256 = Sha256(listBytes_.data(), listBytes_.size());
    for (const auto& [name, content] : contents_) {
      list_.files.push_back({name, Sha256(content.data(), content.size())});
    }
  }
  // Fixes the key and leaves the rest to the test. The kind is not passed on, so tests of other
  // kinds call VerifySignedList themselves.
  SignedListCheck Check(const std::string& signature,
                        const std::string& listBytes, std::int32_t version,
                        std::int64_t now) {
    return VerifySignedList(signature, key_.publicKey(), listBytes, version,
                            now);
  }

  const Ed25519KeyPair key_ = GenerateEd25519KeyPair();
  const std::string listBytes_ =
      "Vellumtide.exe;0123456789AB;20;8\r\n3*data\\a.pak;0123456789AB;20;4\r\n";
  const std::vector<std::pair<std::string, std::string>> contents_ = {
      {"Vellumtide.exe", "MZ game!"}, {"data\\a.pak", "pak!"}};
  // Not const, unlike the other members: a test may change it before writing the signature file,
  // as the one without expiry does.
  SignedList list_;
};

TEST_F(SignedListTest, AcceptsTheSignedVersionAndHandsOnItsDigests) {
  const SignedListCheck check =
      Check(WriteSignatureFile(list_, key_), listBytes_, 57, kExpires - 1);
  ASSERT_TRUE(check.ok()) << check.reason;
  EXPECT_EQ(check.reason, "");
  ASSERT_EQ(check.files.size(), 2u);
  for (const auto& [name, content] : contents_) {
    // The digests come from the check's result and not from list_, so this follows the path an
    // updater would take: verify the list first, then compare each content.
    EXPECT_EQ(
        SignedContentRefusal(check.files, name, content.data(), content.size()),
        "");
  }
  // The content has the same length as the signed one, so the digest alone must tell them apart.
  EXPECT_EQ(SignedContentRefusal(check.files, "data\\a.pak", "pak?", 4),
            "data\\a.pak differs from its signed content");
  EXPECT_EQ(SignedContentRefusal(check.files, "data\\b.pak", "pak!", 4),
            "data\\b.pak is not covered by the signature");
  // Names are compared as they were signed; a forward slash does not stand for the backslash.
  EXPECT_NE(SignedContentRefusal(check.files, "data/a.pak", "pak!", 4), "");
}

TEST_F(SignedListTest, WithoutExpiryNeverExpires) {
  list_.expires.reset();
  // 2 to the power of 40 seconds lies far beyond kExpires. The literal must be 64 bits wide, as
  // shifting a 32-bit int by 40 is undefined.
  EXPECT_TRUE(Check(WriteSignatureFile(list_, key_), listBytes_, 57,
                    std::int64_t{1} << 40)
                  .ok());
}

TEST_F(SignedListTest, RefusesWithTheReason) {
  const std::string good = WriteSignatureFile(list_, key_);
  const Ed25519KeyPair otherKey = GenerateEd25519KeyPair();
  const std::string byOtherKey = WriteSignatureFile(list_, otherKey);
  // Our key named, but the other key signed.
  std::string ourKeyNamed = byOtherKey;
  // Skips the four characters of "key " and swaps 64 hex digits for 64 others, so the file stays
  // well formed. The key check passes and the signature check has to catch it.
  ourKeyNamed.replace(ourKeyNamed.find("key ") + 4, 64,
                      PublicKeyText(key_.publicKey()));
  // One digit of a file's digest changed: still well formed.
  std::string changedFile = good;
  // Five characters past the start of "file " is the first digit of the first file's digest.
  const std::size_t digit = changedFile.find("file ") + 5;
  changedFile[digit] = changedFile[digit] == '0' ? '1' : '0';
  // The same signature with S + L for S: valid arithmetic, refused by RFC
  // 8032 (S must lie below the group order L).
  std::string highScalar = good;
  {
    // rfind goes to the last line, and 10 is the length of "signature ", so at is the first of the
    // 128 hex digits.
    const std::size_t at = highScalar.rfind("signature ") + 10;
    Ed25519Signature signature;
    const auto bytes = *FromHex(highScalar.substr(at, 128), 64);
    std::copy(bytes.begin(), bytes.end(), signature.begin());
    const Ed25519Signature changed = WithScalarPlusOrder(signature);
    // Replaces 128 digits with as many, so the LF at the end and the rest of the file stay in
    // place.
    highScalar.replace(at, 128, ToHex(changed.data(), changed.size()));
  }
  std::string otherList = listBytes_;
  // Only the list changes, not the signature file. The signature itself still holds, and the
  // refusal must come from comparing the list's digest.
  otherList[0] = 'v';

  struct Case {
    const char* what;
    std::string signature;
    std::string listBytes;
    std::int32_t version;
    std::int64_t now;
    SignedListVerdict verdict;
    const char* reason;
  };
  // Rows that are not about expiry use time 0, long before kExpires, so that check cannot be what
  // refuses them. The version row asks for 58 with a file signed for 57, and the message must give
  // both numbers.
  const Case cases[] = {
      {"missing", "", listBytes_, 57, 0, SignedListVerdict::kMissing,
       "the signature file filelist.sig is missing"},
      {"malformed", good.substr(0, good.size() - 1), listBytes_, 57, 0,
       SignedListVerdict::kMalformed, "the signature file is malformed: line"},
      {"other key", byOtherKey, listBytes_, 57, 0, SignedListVerdict::kOtherKey,
       "the version is signed with another key"},
      {"our key named, other key signed", ourKeyNamed, listBytes_, 57, 0,
       SignedListVerdict::kBadSignature, "the signature does not match"},
      {"changed file digest", changedFile, listBytes_, 57, 0,
       SignedListVerdict::kBadSignature, "the signature does not match"},
      {"S not below the group order", highScalar, listBytes_, 57, 0,
       SignedListVerdict::kBadSignature, "the signature does not match"},
      {"other version", good, listBytes_, 58, 0,
       SignedListVerdict::kOtherVersion,
       "the signature is for version 57, not 58"},
      {"expired", good, listBytes_, 57, kExpires, SignedListVerdict::kExpired,
       "the signature expired at 2030-01-31T23:59:59Z"},
      {"list differs", good, otherList, 57, 0, SignedListVerdict::kListDiffers,
       "the file list differs from the signed one"},
      {"list cut short", good, listBytes_.substr(0, 10), 57, 0,
       SignedListVerdict::kListDiffers,
       "the file list differs from the signed one"},
  };
  for (const Case& c : cases) {
    const SignedListCheck check =
        Check(c.signature, c.listBytes, c.version, c.now);
    EXPECT_FALSE(check.ok()) << c.what;
    EXPECT_EQ(check.verdict, c.verdict) << c.what;
    // A prefix is enough because some reasons go on with details, such as the line number of a
    // malformed file.
    EXPECT_TRUE(check.reason.starts_with(c.reason))
        << c.what << ": " << check.reason;
    // A refused list hands on no digests, so a caller that overlooked the verdict would find no
    // file covered.
    EXPECT_TRUE(check.files.empty()) << c.what;
  }
}

// A patch list's signature and a file list's differ in their first line
// alone: each kind passes only its own check, even over the same bytes and
// version (a staged patchlist.sig is no list's signature).
TEST_F(SignedListTest, EachKindOfSignaturePassesOnlyItsOwnCheck) {
  // Key, list, bytes and version are the same in all four rows; just the kind written and the kind
  // asked for vary. The two mixed rows must fail in both directions.
  const struct {
    SignatureKind written;
    SignatureKind checked;
    const char* reason;  // "" when it holds
  } cases[] = {
      {SignatureKind::kFileList, SignatureKind::kFileList, ""},
      {SignatureKind::kPatchList, SignatureKind::kPatchList, ""},
      {SignatureKind::kPatchList, SignatureKind::kFileList,
       "it is a patch list's signature, not a file list's"},
      {SignatureKind::kFileList, SignatureKind::kPatchList,
       "it is a file list's signature, not a patch list's"},
  };
  for (const auto& c : cases) {
    const std::string signature = WriteSignatureFile(list_, key_, c.written);
    EXPECT_EQ(ParseSignatureFile(signature).file->kind, c.written);
    const SignedListCheck check = VerifySignedList(
        signature, key_.publicKey(), listBytes_, 57, 0, c.checked);
    EXPECT_EQ(check.reason, c.reason);
    // An empty reason stands for success, so the expected verdict follows from it and needs no
    // column of its own.
    EXPECT_EQ(check.verdict, *c.reason == '\0' ? SignedListVerdict::kOk
                                               : SignedListVerdict::kOtherKind);
  }
}

}  // namespace
}  // namespace vellumtide
