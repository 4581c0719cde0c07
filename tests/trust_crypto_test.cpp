// SHA-256 and Ed25519 over libsodium, against published test vectors and
// OpenSSL.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/scalar_plus_order.h"
#include "trust/ed25519.h"
#include "trust/hex_text.h"
#include "trust/sha256.h"
#include "trust/trust_error.h"

namespace vellumtide {
namespace {

// Dereferences the parse result unchecked, so it may only be given valid lower-case hex with an
// even number of digits, as the vectors below are.
std::vector<std::uint8_t> Bytes(std::string_view hex) {
  return *FromHex(hex, hex.size() / 2);
}

TEST(Sha256Test, KnownDigests) {
  EXPECT_EQ(Sha256Hex(Sha256("", 0)),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex(Sha256("abc", 3)),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256Test, AgreesWithOpenSslOnEveryLengthAroundTheBlockSize) {
  // A fixed seed gives the same data on every run, so a failing length can be reproduced.
  std::mt19937 random(7);
  std::string data(1 << 20, '\0');
  for (char& c : data) c = static_cast<char>(random());
  std::vector<std::size_t> lengths = {data.size()};
  // Covers the edges of the 64-byte block and of its padding. The padding needs at least nine
  // bytes, so 55 bytes still fit in one block while 56 need a second, and the same happens at 119
  // and 120. The 1 MiB entry adds one long input.
  for (std::size_t n = 0; n <= 130; ++n) lengths.push_back(n);
  for (std::size_t n : lengths) {
    unsigned char expected[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), n, expected);
    const Sha256Digest ours = Sha256(data.data(), n);
    EXPECT_TRUE(std::equal(ours.begin(), ours.end(), expected)) << n;
  }
}

TEST(Sha256Test, AStreamInPiecesGivesTheDigestOfTheWhole) {
  std::mt19937 random(9);
  std::string data(300000, '\0');
  for (char& c : data) c = static_cast<char>(random());
  // The cuts cover a stream with no data, empty pieces, a block completed by a later piece (1 +
  // 63) and pieces that cross a block edge. The pieces need not use all the data: the second row
  // adds up to 1193 bytes, and the digest is compared with that of those 1193.
  const std::vector<std::vector<std::size_t>> cuts = {
      {}, {0, 1, 63, 0, 64, 65, 1000}, {262144, 37856}, {300000}};
  for (const auto& pieces : cuts) {
    Sha256Stream stream;
    std::size_t at = 0;
    for (std::size_t piece : pieces) {
      stream.Add(data.data() + at, piece);
      at += piece;
    }
    EXPECT_EQ(stream.Finish(), Sha256(data.data(), at)) << at;
  }
}

TEST(Sha256Test, FirstUseFromManyThreadsAtOnce) {
  // Sized before the threads start, so the references they hold stay valid, and each thread writes
  // only its own string.
  std::vector<std::string> results(8);
  {
    // The inner scope joins the threads at its closing brace, before the results are read.
    std::vector<std::jthread> threads;
    for (std::string& r : results) {
      threads.emplace_back([&r] { r = Sha256Hex(Sha256("abc", 3)); });
    }
  }
  for (const std::string& r : results) {
    EXPECT_EQ(
        r, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  }
}

TEST(HexTextTest, OnlyExactLowerCaseDigits) {
  EXPECT_EQ(ToHex("\x00\xff\x1a", 3), "00ff1a");
  // The second argument is the number of bytes expected, not of digits. Of the bad texts below,
  // two have five or seven digits instead of six; the others have the right length but a character
  // that is not a lower-case hex digit.
  EXPECT_EQ(FromHex("00ff1a", 3), (std::vector<std::uint8_t>{0, 255, 26}));
  for (const char* bad :
       {"00FF1a", "00ff1", "00ff1a0", " 0ff1a", "0xff1a", "00ff1g"}) {
    EXPECT_FALSE(FromHex(bad, 3)) << bad;
  }
}

// RFC 8032, section 7.1, tests 1 and 2.
struct Rfc8032Case {
  const char* seed;
  const char* publicKey;
  const char* message;
  const char* signature;
};

const Rfc8032Case kRfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
     "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
     "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
};

TEST(Ed25519Test, SignsAndVerifiesTheRfcVectors) {
  for (const Rfc8032Case& c : kRfc8032) {
    const auto publicKey = ParsePublicKeyText(c.publicKey);
    ASSERT_TRUE(publicKey);
    std::array<std::uint8_t, kEd25519KeySize> seed;
    const auto seedBytes = Bytes(c.seed);
    std::copy(seedBytes.begin(), seedBytes.end(), seed.begin());
    const auto message = Bytes(c.message);
    // The explicit size carries the empty message of the first vector as well as the single byte
    // of the second.
    const std::string_view text(reinterpret_cast<const char*>(message.data()),
                                message.size());

    const Ed25519Signature signature =
        SignEd25519(Ed25519KeyPair(*publicKey, seed), text);
    // Ed25519 signing uses no random input, so the signature can be compared byte for byte with
    // the published one.
    EXPECT_EQ(ToHex(signature.data(), signature.size()), c.signature);
    EXPECT_TRUE(VerifyEd25519(*publicKey, text, signature));
  }
}

TEST(Ed25519Test, RefusesAnyChangedBitAndAnotherKey) {
  const Ed25519KeyPair key = GenerateEd25519KeyPair();
  const Ed25519KeyPair other = GenerateEd25519KeyPair();
  EXPECT_NE(key.publicKey(), other.publicKey());
  const std::string message = "version 57\nlist 00\n";
  const Ed25519Signature signature = SignEd25519(key, message);
  EXPECT_TRUE(VerifyEd25519(key.publicKey(), message, signature));
  EXPECT_FALSE(VerifyEd25519(other.publicKey(), message, signature));
  EXPECT_FALSE(VerifyEd25519(key.publicKey(), message + " ", signature));
  // A step of 7 shares no factor with 8, so the 74 flips reach every bit position within a byte
  // without trying all 512 bits. Bit 14, for example, is byte 1 with mask 0x40, and the last flip
  // is bit 511, the very end of the signature.
  for (std::size_t bit = 0; bit < signature.size() * 8; bit += 7) {
    Ed25519Signature changed = signature;
    changed[bit / 8] ^= static_cast<std::uint8_t>(1 << bit % 8);
    EXPECT_FALSE(VerifyEd25519(key.publicKey(), message, changed)) << bit;
  }
  // Not a point of the curve at all.
  Ed25519PublicKey junk;
  junk.fill(0xFF);
  EXPECT_FALSE(VerifyEd25519(junk, message, signature));
}

// Keys that are no usable point are refused, each with its reason, and no
// signature verifies against them.
TEST(Ed25519Test, KeysThatAreNoUsablePointAreRefused) {
  // A key is the y coordinate in little-endian order, with the sign of x in the top bit of the
  // last byte. That is why several rows come in pairs that differ only in their final byte. The
  // refusal column is a part of the expected reason, not the whole text.
  const struct {
    const char* key;
    const char* refusal;  // "" for a usable key
  } cases[] = {
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", ""},
      {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", ""},
      // The eight points of small order: y = 0, 1, -1 and the order-8 ones.
      {"0000000000000000000000000000000000000000000000000000000000000000",
       "small order"},
      {"0000000000000000000000000000000000000000000000000000000000000080",
       "small order"},
      {"0100000000000000000000000000000000000000000000000000000000000000",
       "small order"},
      {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       "small order"},
      {"c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
       "small order"},
      {"c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
       "small order"},
      {"26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
       "small order"},
      {"26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
       "small order"},
      // y = 1 with the sign of x set, y = p, y = p + 1, y = 2^255 - 1.
      {"0100000000000000000000000000000000000000000000000000000000000080",
       "canonical"},
      {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       "canonical"},
      {"eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       "canonical"},
      {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
       "canonical"},
      // y = 2 and y = 7 have no x.
      {"0200000000000000000000000000000000000000000000000000000000000000",
       "not a point of the curve"},
      {"0700000000000000000000000000000000000000000000000000000000000000",
       "not a point of the curve"},
      // Points of large order outside the prime-order group, with a short
      // coordinate: y = 3; x = 2.
      {"0300000000000000000000000000000000000000000000000000000000000000",
       "prime-order group"},
      {"3126711e11ef574692935381d2cd2bbab5dd113c4010f91fd7c4dd7b12bf431a",
       "prime-order group"},
  };
  const Ed25519KeyPair signer = GenerateEd25519KeyPair();
  const Ed25519Signature signature = SignEd25519(signer, "message");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // Parsing has to succeed for the refused keys too: it judges only the text, and whether the
    // point is usable is left to the refusal check.
    const Ed25519PublicKey key = *ParsePublicKeyText(c.key);
    const std::string refusal = Ed25519PublicKeyRefusal(key);
    if (*c.refusal == '\0') {
      EXPECT_EQ(refusal, "");
    } else {
      EXPECT_NE(refusal.find(c.refusal), std::string::npos) << refusal;
      EXPECT_FALSE(VerifyEd25519(key, "message", signature));
      std::array<std::uint8_t, kEd25519KeySize> seed{};
      // A refused key must stop signing as well, with the error type of the trust code and not
      // just any exception.
      EXPECT_THROW(SignEd25519(Ed25519KeyPair(key, seed), "message"),
                   ETrustError);
    }
  }
}

// RFC 8032: S must lie below the group order L. S + L is the same scalar to
// arithmetic modulo L, and would pass for a second signature of the same
// message.
TEST(Ed25519Test, RefusesAScalarNotBelowTheGroupOrder) {
  const Rfc8032Case& c = kRfc8032[1];
  const auto key = ParsePublicKeyText(c.publicKey);
  const auto message = Bytes(c.message);
  const std::string_view text(reinterpret_cast<const char*>(message.data()),
                              message.size());
  const auto bytes = Bytes(c.signature);
  Ed25519Signature signature;
  std::copy(bytes.begin(), bytes.end(), signature.begin());
  // Shows first that the unchanged signature passes, so the refusal on the next line can come only
  // from the altered scalar.
  ASSERT_TRUE(VerifyEd25519(*key, text, signature));
  EXPECT_FALSE(VerifyEd25519(*key, text, WithScalarPlusOrder(signature)));
}

TEST(Ed25519Test, SignaturesWithLeadingZeroBytesKeepTheirLength) {
  // About one signature in 128 has a zero byte at the start of r or s.
  const Ed25519KeyPair key = GenerateEd25519KeyPair();
  // At about one in 128, 600 signatures should hold four or five with a leading zero byte. The key
  // is new on each run, so which messages give them varies.
  for (int i = 0; i < 600; ++i) {
    const std::string message = "message " + std::to_string(i);
    EXPECT_TRUE(
        VerifyEd25519(key.publicKey(), message, SignEd25519(key, message)))
        << i;
  }
}

TEST(Ed25519Test, MessagesAboveTheLimitAreRefusedNotPassedOn) {
  const Ed25519KeyPair key = GenerateEd25519KeyPair();
  // A message of exactly the maximum size is still signed and verified; the limit is inclusive.
  const std::string longest(kMaxEd25519MessageSize, 'm');
  const Ed25519Signature signature = SignEd25519(key, longest);
  EXPECT_TRUE(VerifyEd25519(key.publicKey(), longest, signature));
  const std::string tooLong(1 << 20, 'm');
  // Above the limit the two calls answer differently: signing throws, while verifying returns
  // false, so a caller that verifies needs no handler for long input.
  EXPECT_THROW(SignEd25519(key, tooLong), ETrustError);
  EXPECT_FALSE(VerifyEd25519(key.publicKey(), tooLong, signature));
}

TEST(Ed25519Test, RefusesToSignWithADamagedKeyPair) {
  const Ed25519KeyPair key = GenerateEd25519KeyPair();
  const Ed25519KeyPair other = GenerateEd25519KeyPair();
  // The public key comes from one pair and the seed from another. The construction is inside the
  // checked expression, so a throw from either the constructor or the signing satisfies the test.
  EXPECT_ANY_THROW(
      SignEd25519(Ed25519KeyPair(other.publicKey(), key.seed()), "text"));
}

TEST(Ed25519Test, PublicKeyTextRoundTrips) {
  const Ed25519KeyPair key = GenerateEd25519KeyPair();
  const std::string text = PublicKeyText(key.publicKey());
  // 32 key bytes at two hex digits each.
  EXPECT_EQ(text.size(), 64u);
  EXPECT_EQ(ParsePublicKeyText(text), key.publicKey());
  std::string upper = text;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  // A key whose text has no letters is unchanged by upper-casing and would rightly parse, so the
  // check is made only when the texts differ.
  if (upper != text) {
    EXPECT_FALSE(ParsePublicKeyText(upper));
  }
  // The text must be exactly 64 digits: a trailing line break is not trimmed, and 63 digits are
  // not padded.
  EXPECT_FALSE(ParsePublicKeyText(text + "\n"));
  EXPECT_FALSE(ParsePublicKeyText(text.substr(1)));
}

}  // namespace
}  // namespace vellumtide
