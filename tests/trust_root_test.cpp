// Roots of trust: the root file's form, and a rotation table in the spirit
// of TUF's conformance suite: each row walks a chain of roots from a built-in
// 3-of-5 root and ends where the updater would.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "trust/root_chain.h"
#include "trust/root_file.h"
#include "trust/signature_file.h"
#include "trust/trust_error.h"

namespace vellumtide {
namespace {

// Passed in wherever a test needs the time, so results do not depend on the day they run. The
// expected texts further down derive from it: kNow - 1 must print as 2027-01-15T07:59:59Z, so
// changing this value means changing those strings too.
constexpr std::int64_t kNow = 1800000000;                // 2027-01-15
constexpr std::int64_t kLater = kNow + 365 * 24 * 3600;  // a year on

std::vector<Ed25519KeyPair> MakeKeys(int n) {
  std::vector<Ed25519KeyPair> keys;
  for (int i = 0; i < n; ++i) keys.push_back(GenerateEd25519KeyPair());
  return keys;
}

// The public halves of keys[first] up to keys[first + count - 1]. Nothing checks the range, so
// first + count must not exceed keys.size(). Publics(old_, 1, 4) gives keys 1 to 4 and leaves out
// key 0.
std::vector<Ed25519PublicKey> Publics(const std::vector<Ed25519KeyPair>& keys,
                                      std::size_t first, std::size_t count) {
  std::vector<Ed25519PublicKey> result;
  for (std::size_t i = first; i < first + count; ++i) {
    result.push_back(keys[i].publicKey());
  }
  return result;
}

// GoogleTest builds a new fixture for each test, so keys and root texts differ from test to test.
// Expectations must therefore be phrased through the fixture's members, not through literal key or
// signature text.
class RootTest : public ::testing::Test {
 protected:
  // Root version with threshold k of roots, trusting release, signed by
  // signers (in that order).
  static std::string Root(std::int32_t version, std::size_t k,
                          const std::vector<Ed25519PublicKey>& roots,
                          const Ed25519KeyPair& release,
                          const std::vector<const Ed25519KeyPair*>& signers,
                          std::int64_t expires = kLater) {
    // Nothing here checks that the signers belong to roots or reach k. The tests depend on that to
    // build roots with too few or the wrong signatures.
    RootStatements s;
    s.version = version;
    s.expires = expires;
    s.threshold = k;
    s.rootKeys = roots;
    s.releaseKeys = {release.publicKey()};
    std::string text = WriteRootStatements(s);
    // Signatures are appended one by one to the text so far, so the signature lines stand in the
    // order of signers. A key listed twice would make AddRootSignature throw.
    for (const Ed25519KeyPair* signer : signers) {
      text = AddRootSignature(text, *signer);
    }
    return text;
  }
  // The pointers refer to the elements of keys, so that vector must outlive the result and must
  // not grow meanwhile. The fixture's const members meet this; a temporary vector would leave
  // dangling pointers.
  std::vector<const Ed25519KeyPair*> Signers(
      const std::vector<Ed25519KeyPair>& keys, std::size_t first,
      std::size_t count) {
    std::vector<const Ed25519KeyPair*> result;
    for (std::size_t i = first; i < first + count; ++i) {
      result.push_back(&keys[i]);
    }
    return result;
  }
  // Takes a by value and appends to that copy. Duplicates are kept, so the two lists must not
  // share a key if the result goes to Root.
  static std::vector<const Ed25519KeyPair*> Both(
      std::vector<const Ed25519KeyPair*> a,
      const std::vector<const Ed25519KeyPair*>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }

  // A version's signature file by release, for listBytes_.
  std::string Signed(std::int32_t version, const Ed25519KeyPair& release) {
    // No expiry is set on the list, so in these tests a refusal over time can come only from the
    // root.
    SignedList list;
    list.version = version;
    list.listSha256 = Sha256(listBytes_.data(), listBytes_.size());
    list.files.push_back({"Vellumtide.exe", Sha256("MZ", 2)});
    return WriteSignatureFile(list, release);
  }

  const std::vector<Ed25519KeyPair> old_ = MakeKeys(5);    // root 1's keys
  const std::vector<Ed25519KeyPair> fresh_ = MakeKeys(5);  // their successors
  // Root 1 trusts releaseA_; releaseB_ is the key later roots switch to.
  const Ed25519KeyPair releaseA_ = GenerateEd25519KeyPair();
  const Ed25519KeyPair releaseB_ = GenerateEd25519KeyPair();
  // Signed by keys 0 to 2, exactly the threshold of three, so spoiling one signature is enough to
  // fall short. Members are initialised in the order they are declared: this one must stay below
  // old_ and releaseA_, which it reads.
  const std::string first_ =
      Root(1, 3, Publics(old_, 0, 5), releaseA_, Signers(old_, 0, 3));
  const std::string listBytes_ = "Vellumtide.exe;0123456789AB;2;1\r\n";
};

TEST_F(RootTest, StatementsRoundTripAndSignaturesAddUp) {
  const RootFileParse parsed = ParseRootFile(first_);
  ASSERT_TRUE(parsed.file) << parsed.error;
  const RootStatements& s = parsed.file->statements;
  EXPECT_EQ(s.version, 1);
  EXPECT_EQ(s.expires, kLater);
  EXPECT_EQ(s.threshold, 3u);
  EXPECT_EQ(s.rootKeys, Publics(old_, 0, 5));
  EXPECT_EQ(s.releaseKeys,
            std::vector<Ed25519PublicKey>{releaseA_.publicKey()});
  // signedSize is the length of the statements ahead of the signature lines. Writing the parsed
  // statements again must give those same bytes, or signatures made over them would no longer
  // match.
  EXPECT_EQ(WriteRootStatements(s), first_.substr(0, parsed.file->signedSize));
  // The count is taken against the keys passed in, not those the file lists; this lets a chain
  // measure one file against two key sets.
  EXPECT_EQ(CountRootSignatures(*parsed.file, first_, Publics(old_, 0, 5)), 3u);
  // Keys 0, 1 and 2 signed, but key 0 is left out of the set here, so two signatures count.
  EXPECT_EQ(CountRootSignatures(*parsed.file, first_, Publics(old_, 1, 4)), 2u);
  EXPECT_EQ(CountRootSignatures(*parsed.file, first_, Publics(fresh_, 0, 5)),
            0u);
  // A second signature by the same key is refused when writing, so one key cannot fill up a
  // threshold.
  EXPECT_THROW(AddRootSignature(first_, old_[0]), ETrustError);
}

TEST_F(RootTest, RefusesRootFilesOutOfShape) {
  const std::string body =
      first_.substr(0, ParseRootFile(first_).file->signedSize);
  // Despite the singular name this holds all three signature lines; the row that repeats a
  // signature takes the first 204 characters, one line with its LF.
  const std::string firstSignature = first_.substr(body.size());
  const std::string rootLine =
      "root " + PublicKeyText(old_[0].publicKey()) + "\n";
  // Changes the first occurrence of from in a copy of the good file. If from does not occur, find
  // returns npos and replace throws std::out_of_range, so a row cannot quietly test an unchanged
  // file.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = first_;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // The error member is a fragment looked for in the parser's message. Editing a statement also
  // spoils the signatures, but the errors expected here are about form, so each row reaches the
  // parser's own checks.
  const struct {
    const char* what;
    std::string text;
    const char* error;
  } cases[] = {
      {"empty", "", "the root file is empty"},
      {"statements alone", body, "line 11: does not end in LF"},
      {"other magic", replaced("vellumtide-root 1", "vellumtide-root 2"),
       "line 1: expected"},
      {"threshold 0", replaced("threshold 3", "threshold 0"), "line 4:"},
      {"threshold above the keys", replaced("threshold 3", "threshold 6"),
       "line 4: the threshold is above the number of root keys"},
      {"a root key twice", replaced(rootLine, rootLine + rootLine),
       "line 6: the key is listed twice"},
      {"no release key",
       replaced("release " + PublicKeyText(releaseA_.publicKey()) + "\n", ""),
       "line 10: expected a \"release\" line"},
      {"a signature twice", first_ + firstSignature.substr(0, 204),
       "the key has signed already"},
      {"CR", replaced("version 1\n", "version 1\r\n"), "line 2:"},
      {"too large", first_ + std::string(kMaxRootFileSize, 'x'),
       "larger than 16 KiB"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a failure, and the row's name in
  // the output tells which one failed.
  for (const auto& c : cases) {
    const RootFileParse parsed = ParseRootFile(c.text);
    EXPECT_FALSE(parsed.file) << c.what;
    EXPECT_NE(parsed.error.find(c.error), std::string::npos)
        << c.what << ": " << parsed.error;
  }
}

TEST_F(RootTest, ABuiltInRootMustHoldItself) {
  // The braces matter: RootChain(first_) as a statement of its own would declare a new variable
  // called first_ instead of building a chain from the fixture's text.
  EXPECT_NO_THROW(RootChain{first_});
  // No earlier root vouches for a built-in one, so it is measured against its own keys: two
  // signatures with a threshold of three must throw. A text that does not parse must throw as
  // well.
  EXPECT_THROW(RootChain(Root(1, 3, Publics(old_, 0, 5), releaseA_,
                              Signers(old_, 0, 2))),
               ETrustError);
  EXPECT_THROW(RootChain("vellumtide-root 1\n"), ETrustError);
}

// Each row offers roots 2, 3, ... in turn; the walk takes them until one is
// refused. Then the newest root's release keys and expiry are what counts.
class RotationTest;
// The chain is a function rather than a list of texts because rows are made when the suite is
// registered, before a fixture and its keys exist. The running test passes itself in. The forward
// declaration above is enough for the function's signature.
struct RotationRow {
  const char* name;
  std::function<std::vector<std::string>(RotationTest&)> chain;
  std::size_t taken;    // roots taken after the built-in one
  const char* refusal;  // why the next one was refused; "" when none was
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in RotationRow's
// namespace. Without it, failures would print the row as raw bytes.
void PrintTo(const RotationRow& row, std::ostream* out) { *out << row.name; }

// The rows' lambdas are not members, so they cannot reach what RootTest protects; the
// using-declarations and accessors open just what they need. RootTest already derives from
// testing::Test, hence WithParamInterface rather than TestWithParam, which would bring in a second
// Test base.
class RotationTest : public RootTest,
                     public ::testing::WithParamInterface<RotationRow> {
 public:
  using RootTest::Both;
  using RootTest::Root;
  using RootTest::Signers;
  const std::vector<Ed25519KeyPair>& old() const { return old_; }
  const std::vector<Ed25519KeyPair>& fresh() const { return fresh_; }
  const Ed25519KeyPair& releaseA() const { return releaseA_; }
  const Ed25519KeyPair& releaseB() const { return releaseB_; }
};

TEST_P(RotationTest, WalksTheChain) {
  RootChain chain(first_);
  std::string refusal;
  for (const std::string& next : GetParam().chain(*this)) {
    // An empty string means the root was taken. The loop leaves at the first refusal, so refusal
    // ends up holding either that message or "".
    refusal = chain.Offer(next);
    if (!refusal.empty()) break;
  }
  EXPECT_EQ(chain.steps(), GetParam().taken);
  // Versions rise by one from the built-in root 1, so two roots taken means version 3. When a root
  // is refused, this also shows that the newest root has stayed what it was.
  EXPECT_EQ(chain.newest().version,
            static_cast<std::int32_t>(GetParam().taken + 1));
  // The empty case needs its own branch: find("") succeeds in any string, so the search below
  // would pass even after an unexpected refusal.
  if (*GetParam().refusal == '\0') {
    EXPECT_EQ(refusal, "");
  } else {
    EXPECT_NE(refusal.find(GetParam().refusal), std::string::npos) << refusal;
  }
}

// Shorthands for the rows.
using T = RotationTest;
std::vector<Ed25519PublicKey> OldKeys(T& t) { return Publics(t.old(), 0, 5); }
std::vector<Ed25519PublicKey> FreshKeys(T& t) {
  return Publics(t.fresh(), 0, 5);
}

// The last argument names each test after its row. GoogleTest wants these names unique and made of
// letters, digits and underscores, so a new row's name must follow that.
INSTANTIATE_TEST_SUITE_P(
    Rows, RotationTest,
    ::testing::Values(
        RotationRow{"ReleaseKeySwapped",
                    [](T& t) {
                      // Signed by old keys 2 to 4, not the 0 to 2 that signed root 1: any three of
                      // the five will do. The root keys are unchanged, so the same three
                      // signatures meet both root 1's threshold and root 2's own.
                      return std::vector{t.Root(2, 3, OldKeys(t), t.releaseB(),
                                                t.Signers(t.old(), 2, 3))};
                    },
                    1, ""},
        RotationRow{"OneOfFiveRootKeysRotated",
                    [](T& t) {
                      // Key 4 is replaced, and the signers 0 to 2 belong to both the old and the
                      // new set. Three signatures therefore still serve for both counts.
                      auto keys = OldKeys(t);
                      keys[4] = t.fresh()[0].publicKey();
                      return std::vector{t.Root(2, 3, keys, t.releaseA(),
                                                t.Signers(t.old(), 0, 3))};
                    },
                    1, ""},
        RotationRow{"AllFiveRootKeysRotated",
                    [](T& t) {
                      // The two key sets share nothing, so root 2 needs six signatures: three old
                      // ones for root 1's threshold and three fresh ones for its own. Root 3 then
                      // carries five old signatures, none of which root 2 lists.
                      return std::vector{
                          t.Root(2, 3, FreshKeys(t), t.releaseA(),
                                 T::Both(t.Signers(t.old(), 0, 3),
                                         t.Signers(t.fresh(), 0, 3))),
                          // The old keys count no more.
                          t.Root(3, 3, FreshKeys(t), t.releaseA(),
                                 t.Signers(t.old(), 0, 5))};
                    },
                    1, "signed by 0 of 3 keys of root 2 needed"},
        RotationRow{"ThresholdRaised",
                    [](T& t) {
                      // Root 2 must already meet its own threshold of four, so four keys sign it.
                      // Root 3 has the three signatures that would have satisfied root 1, but root
                      // 2 is now the one that decides.
                      return std::vector{t.Root(2, 4, OldKeys(t), t.releaseA(),
                                                t.Signers(t.old(), 0, 4)),
                                         t.Root(3, 4, OldKeys(t), t.releaseA(),
                                                t.Signers(t.old(), 0, 3))};
                    },
                    1, "signed by 3 of 4 keys of root 2 needed"},
        RotationRow{"ThresholdLowered",
                    [](T& t) {
                      // A lower threshold takes effect one step later: root 2 still needs three
                      // signatures under root 1's rule. After that a single one is enough for root
                      // 3, here from key 4, which signed neither root before.
                      return std::vector{t.Root(2, 1, OldKeys(t), t.releaseA(),
                                                t.Signers(t.old(), 0, 3)),
                                         t.Root(3, 1, OldKeys(t), t.releaseA(),
                                                t.Signers(t.old(), 4, 1))};
                    },
                    2, ""},
        RotationRow{"TooFewOldKeys",
                    [](T& t) {
                      // Seven signatures in all, but only the two old ones count towards root 1. A
                      // surplus in one set does not make up for a lack in the other.
                      return std::vector{
                          t.Root(2, 3, FreshKeys(t), t.releaseA(),
                                 T::Both(t.Signers(t.old(), 0, 2),
                                         t.Signers(t.fresh(), 0, 5)))};
                    },
                    0, "signed by 2 of 3 keys of root 1 needed"},
        RotationRow{"TooFewOwnKeys",
                    [](T& t) {
                      // The mirror case: all five old keys agree, but just two of the new keys
                      // have signed. The new root must show that enough of its own keys can sign.
                      return std::vector{
                          t.Root(2, 3, FreshKeys(t), t.releaseA(),
                                 T::Both(t.Signers(t.old(), 0, 5),
                                         t.Signers(t.fresh(), 0, 2)))};
                    },
                    0, "signed by 2 of 3 of its own keys needed"},
        RotationRow{"VersionSkips",
                    [](T& t) {
                      // The signatures would do for a root 2; the stated version alone gets it
                      // refused.
                      return std::vector{t.Root(3, 3, OldKeys(t), t.releaseA(),
                                                t.Signers(t.old(), 0, 3))};
                    },
                    0, "root 2 is refused: it states version 3"},
        RotationRow{"SameVersionAgain",
                    [](T& t) {
                      // Well signed and with another release key, but a second root 1 cannot
                      // replace the first.
                      return std::vector{t.Root(1, 3, OldKeys(t), t.releaseB(),
                                                t.Signers(t.old(), 0, 3))};
                    },
                    0, "root 2 is refused: it states version 1"},
        RotationRow{"AForgedSignatureDoesNotCount",
                    [](T& t) {
                      std::string text = t.Root(2, 3, OldKeys(t), t.releaseB(),
                                                t.Signers(t.old(), 0, 3));
                      // The last signature's last digit changed.
                      char& digit = text[text.size() - 2];
                      // Position size - 2 is the last hex digit, since the text ends in LF. The
                      // new digit is hex as well, so the file still parses and the refusal comes
                      // from the count, two good signatures out of three, not from the form.
                      digit = digit == '0' ? '1' : '0';
                      return std::vector{text};
                    },
                    0, "signed by 2 of 3 keys of root 1 needed"},
        RotationRow{"ChainLongerThanTheBound",
                    [](T& t) {
                      std::vector<std::string> chain;
                      // Makes one root more than the bound: with a bound of 64 the versions run
                      // from 2 to 66, which is 65 roots. The first 64 are taken, leaving version
                      // 65 as the newest, and version 66 is refused.
                      for (std::size_t v = 2; v <= kMaxRootSteps + 2; ++v) {
                        // All carry three signatures although they state a threshold of 1, because
                        // root 2 is still measured against root 1's threshold of three.
                        chain.push_back(t.Root(static_cast<std::int32_t>(v), 1,
                                               OldKeys(t), t.releaseA(),
                                               t.Signers(t.old(), 0, 3)));
                      }
                      return chain;
                    },
                    kMaxRootSteps, "more than 64 roots in one walk"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RootTest, OnlyTheNewestRootsReleaseKeysAndExpiryCount) {
  RootChain chain(first_);
  EXPECT_TRUE(VerifySignedListUnderRoot(Signed(57, releaseA_), chain,
                                        listBytes_, 57, kNow)
                  .ok());
  // The same list and version, signed with a key that root 1 does not name. The reason must state
  // which root was asked.
  const SignedListCheck other = VerifySignedListUnderRoot(
      Signed(57, releaseB_), chain, listBytes_, 57, kNow);
  EXPECT_EQ(other.verdict, SignedListVerdict::kOtherKey);
  EXPECT_NE(other.reason.find("a key root 1 does not trust"), std::string::npos)
      << other.reason;

  // Root 2 has expired; root 3 renews it: an expired root on the way does
  // not stop the walk, only an expired newest root stops the updates.
  ASSERT_EQ(chain.Offer(Root(2, 3, Publics(old_, 0, 5), releaseB_,
                             Signers(old_, 0, 3), kNow - 1)),
            "");
  EXPECT_EQ(chain.ExpiryRefusal(kNow),
            "root 2 expired at 2027-01-15T07:59:59Z");
  // Signed with the very key root 2 trusts, so the expired root is all that stands in the way.
  const SignedListCheck expired = VerifySignedListUnderRoot(
      Signed(57, releaseB_), chain, listBytes_, 57, kNow);
  EXPECT_FALSE(expired.ok());
  EXPECT_EQ(expired.reason,
            "no key is trusted: root 2 expired at 2027-01-15T07:59:59Z");
  // Root 3 is offered while the newest root has already expired, and must still be taken;
  // otherwise an expired root could not be renewed.
  ASSERT_EQ(chain.Offer(Root(3, 3, Publics(old_, 0, 5), releaseB_,
                             Signers(old_, 0, 3))),
            "");
  EXPECT_EQ(chain.ExpiryRefusal(kNow), "");
  EXPECT_TRUE(VerifySignedListUnderRoot(Signed(57, releaseB_), chain,
                                        listBytes_, 57, kNow)
                  .ok());
  // The kind and the other checks are VerifySignedList's own.
  EXPECT_EQ(VerifySignedListUnderRoot(Signed(57, releaseB_), chain, listBytes_,
                                      57, kNow, SignatureKind::kPatchList)
                .verdict,
            SignedListVerdict::kOtherKind);
  // An empty signature text stands for a file that is not there, and is told apart from a
  // malformed one.
  EXPECT_EQ(VerifySignedListUnderRoot("", chain, listBytes_, 57, kNow).verdict,
            SignedListVerdict::kMissing);
}

// The studio's release key leaked and an attacker signed version 999 with
// it. The studio rotates the release key through its offline root keys:
// from then on 999 is refused and the studio's next version is taken.
TEST_F(RootTest, LeakedReleaseKeyDrill) {
  const std::string attack = Signed(999, releaseA_);
  RootChain before(first_);
  // Under root 1 alone the signature is good. This proves that the refusal further down comes from
  // the new root and not from some other flaw in the text.
  EXPECT_TRUE(
      VerifySignedListUnderRoot(attack, before, listBytes_, 999, kNow).ok());

  const std::string rotated =
      Root(2, 3, Publics(old_, 0, 5), releaseB_, Signers(old_, 1, 3));
  RootChain after(first_);
  ASSERT_EQ(after.Offer(rotated), "");
  // The refusal rests on the key and not on the version number: version 61 is taken right after,
  // although it is lower than 999.
  EXPECT_EQ(
      VerifySignedListUnderRoot(attack, after, listBytes_, 999, kNow).verdict,
      SignedListVerdict::kOtherKey);
  EXPECT_TRUE(VerifySignedListUnderRoot(Signed(61, releaseB_), after,
                                        listBytes_, 61, kNow)
                  .ok());
  // The leaked release key cannot rotate roots itself.
  RootChain forged(first_);
  // This root lists the release key as its sole root key with threshold 1, so it meets its own
  // threshold. It still fails, since it has none of the three signatures needed from root 1's
  // keys.
  EXPECT_NE(forged.Offer(
                Root(2, 1, {releaseA_.publicKey()}, releaseA_, {&releaseA_})),
            "");
}

// A walk resumes from the roots an earlier one took (kept beside the game,
// staged for the installer): the texts split back into roots, roots the
// chain is already past are skipped, and a root that does not hold stops
// the walk there.
TEST_F(RootTest, AWalkResumesFromTheRootsAnotherTook) {
  const std::string root2 =
      Root(2, 3, Publics(old_, 0, 5), releaseB_, Signers(old_, 0, 3));
  // Moves to the fresh root keys and back to releaseA_. Old keys 2 to 4 sign for root 2's
  // threshold and fresh keys 0 to 2 for root 3's own.
  const std::string root3 =
      Root(3, 3, Publics(fresh_, 0, 5), releaseA_,
           Both(Signers(old_, 2, 3), Signers(fresh_, 0, 3)));
  RootChain walked(first_);
  ASSERT_EQ(walked.Offer(root2), "");
  ASSERT_EQ(walked.Offer(root3), "");
  // The taken text is the accepted roots joined in order, byte for byte. The built-in root is not
  // part of it.
  EXPECT_EQ(walked.TakenText(), root2 + root3);
  // The views are compared by content. The expected vector stands in parentheses because the
  // preprocessor would otherwise split the macro's arguments at the comma inside the braces.
  EXPECT_EQ(SplitRootChain(walked.TakenText()),
            (std::vector<std::string_view>{root2, root3}));

  RootChain resumed(first_);
  EXPECT_EQ(resumed.OfferChain(walked.TakenText()), "");
  EXPECT_EQ(resumed.newest(), walked.newest());
  EXPECT_EQ(resumed.TakenText(), walked.TakenText());

  // Built with root 2 already: root 2 in the text is skipped, not refused.
  RootChain newerBuild(root2);
  // Root 2 can serve as a built-in root because three of its own keys signed it. The walk then
  // starts at version 2, and the first root in the text is passed over.
  EXPECT_EQ(newerBuild.OfferChain(walked.TakenText()), "");
  EXPECT_EQ(newerBuild.newest().version, 3);
  // Root 2 is built in here, so it is not reported as taken.
  EXPECT_EQ(newerBuild.TakenText(), root3);

  // Root 3 signed by too few of root 2's keys: the walk stays at root 2.
  const std::string short3 =
      Root(3, 3, Publics(fresh_, 0, 5), releaseA_,
           Both(Signers(old_, 0, 2), Signers(fresh_, 0, 3)));
  RootChain stopped(first_);
  // The good root 3 at the end would fit after root 2, but the walk has already stopped at the
  // short one. Nothing behind a refused root is tried.
  EXPECT_EQ(stopped.OfferChain(root2 + short3 + root3),
            "root 3 is refused: signed by 2 of 3 keys of root 2 needed");
  EXPECT_EQ(stopped.newest().version, 2);
  // The roots taken before the refusal stay in force: root 2's release key is trusted, and root
  // 1's no longer is.
  EXPECT_TRUE(stopped.TrustsReleaseKey(PublicKeyText(releaseB_.publicKey())));
  EXPECT_FALSE(stopped.TrustsReleaseKey(PublicKeyText(releaseA_.publicKey())));

  EXPECT_EQ(SplitRootChain(""), std::vector<std::string_view>{});
  RootChain untouched(first_);
  // The first line looks like a root's but the text does not parse. The chain reports a refusal
  // and stays at its built-in root.
  EXPECT_NE(untouched.OfferChain("vellumtide-root 1\nnot a root\n"), "");
  EXPECT_EQ(untouched.newest().version, 1);
}

}  // namespace
}  // namespace vellumtide
