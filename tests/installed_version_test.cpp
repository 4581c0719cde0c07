// The installed-version record beside the game: its format, the installer's
// write of it, the refusal of older versions, and the checks that keep a
// record nobody trusted to write it from counting, on real files in a
// temporary game folder.
#include "listing/installed_version.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "format/update_format.h"
#include "install/install_files.h"
#include "support/temp_dir.h"

namespace vellumtide {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kOtherUser = 65534;

// As the installer records a complete install.
std::string RecordInstalledVersion(const std::string& gameFolder,
                                   std::int32_t version) {
  // An empty result means the record was written; otherwise it holds the reason as text, which is
  // why the tests compare it with "".
  return ReplaceGameFile(gameFolder, kInstalledVersionName,
                         InstalledVersionText(version));
}

TEST(InstalledVersionText, OnlyTheExactFormParses) {
  // Each refused row departs from the accepted form in one respect, so a parser that grows lenient
  // fails on a row that shows where. 2147483647 is the largest std::int32_t and parses; 2147483648
  // is one more and must be refused rather than wrapped or clamped.
  const struct {
    const char* text;
    std::optional<std::int32_t> version;
  } rows[] = {
      {"vellumtide-installed 1\nversion 7\n", 7},
      {"vellumtide-installed 1\nversion 2147483647\n", 2147483647},
      {"vellumtide-installed 1\nversion 2147483648\n", std::nullopt},
      {"vellumtide-installed 1\nversion 0\n", std::nullopt},
      {"vellumtide-installed 1\nversion 07\n", std::nullopt},
      {"vellumtide-installed 1\nversion -7\n", std::nullopt},
      {"vellumtide-installed 1\nversion +7\n", std::nullopt},
      {"vellumtide-installed 1\nversion 7", std::nullopt},
      {"vellumtide-installed 1\nversion 7\r\n", std::nullopt},
      {"vellumtide-installed 1\nversion 7\n\n", std::nullopt},
      {"vellumtide-installed 1\nversion 7 \n", std::nullopt},
      {"vellumtide-installed 1\nversion \n", std::nullopt},
      {"vellumtide-installed 2\nversion 7\n", std::nullopt},
      {"version 7\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& row : rows) {
    // The row's text is streamed because every row shares this line; without it a failure would
    // not tell which row broke.
    EXPECT_EQ(ParseInstalledVersion(row.text), row.version) << row.text;
  }
  // A round trip through the writer and the parser, so the two cannot drift apart in format.
  EXPECT_EQ(ParseInstalledVersion(InstalledVersionText(123456)), 123456);
}

TEST(InstalledVersionText, ARecordNamesTheKeyThatSignedIt) {
  // A key is exactly 64 characters here: the rows below refuse the same length in capitals and,
  // through substr(1), one of 63.
  const std::string key(64, 'a');
  const struct {
    std::string text;
    std::optional<std::int32_t> version;
    std::string key;
  } rows[] = {
      {"vellumtide-installed 1\nversion 7\nkey " + key + "\n", 7, key},
      {"vellumtide-installed 1\nversion 7\n", 7, ""},
      {"vellumtide-installed 1\nversion 7\nkey " + key, std::nullopt, ""},
      {"vellumtide-installed 1\nversion 7\nkey " + std::string(64, 'A') + "\n",
       std::nullopt, ""},
      {"vellumtide-installed 1\nversion 7\nkey " + key.substr(1) + "\n",
       std::nullopt, ""},
      {"vellumtide-installed 1\nversion 7\nkey " + key + "\nkey " + key + "\n",
       std::nullopt, ""},
      {"vellumtide-installed 1\nversion 7\nkeys " + key + "\n", std::nullopt,
       ""},
      {"vellumtide-installed 1\nversion 7\n\nkey " + key + "\n", std::nullopt,
       ""},
  };
  for (const auto& row : rows) {
    const std::optional<TInstalledVersion> record =
        ParseInstalledRecord(row.text);
    EXPECT_EQ(ParseInstalledVersion(row.text), row.version) << row.text;
    // Both parsers must agree on whether the text is a record at all. For a refused row the key
    // column is never compared.
    ASSERT_EQ(record.has_value(), row.version.has_value()) << row.text;
    if (record) {
      EXPECT_EQ(record->key, row.key) << row.text;
    }
  }
  // The writer's output must equal the first row byte for byte, so that row has to stay the one
  // with version 7 and this key.
  EXPECT_EQ(InstalledVersionText(7, key), rows[0].text);
}

// GoogleTest builds a new fixture object for each test, so every test starts with its own game
// folder and no record in it.
class InstalledVersionTest : public ::testing::Test {
 protected:
  fs::path Record() const { return game_.path() / kInstalledVersionName; }
  // Builds the whole message, path included, so that a test pins which file is blamed as well as
  // the reason.
  std::string Distrust(const std::string& why) const {
    return "the installed-version record " + Record().string() +
           " is not trusted: " + why;
  }

  TempDir game_;
};

TEST_F(InstalledVersionTest, NoRecordAcceptsEveryVersion) {
  // Version 0 stands for no floor. It cannot be confused with a recorded version, because the
  // parser refuses a record of version 0.
  EXPECT_EQ(ReadInstalledVersion(game_.str()).version, 0);
  EXPECT_EQ(ReadInstalledVersion(game_.str()).distrust, "");
  EXPECT_EQ(RollbackRefusal(1, game_.str()), "");
}

TEST_F(InstalledVersionTest, OlderVersionsAreRefusedTheSameAndNewerOnesNot) {
  ASSERT_EQ(RecordInstalledVersion(game_.str(), 5), "");
  // The comparison is strict: with 5 installed, 4 is refused while 5 itself passes, so the same
  // version can be installed again.
  EXPECT_EQ(RollbackRefusal(4, game_.str()),
            "version 4 is older than the installed version 5");
  EXPECT_EQ(RollbackRefusal(1, game_.str()),
            "version 1 is older than the installed version 5");
  EXPECT_EQ(RollbackRefusal(5, game_.str()), "");
  EXPECT_EQ(RollbackRefusal(6, game_.str()), "");
  // A newer record replaces the old one.
  ASSERT_EQ(RecordInstalledVersion(game_.str(), 9), "");
  EXPECT_EQ(RollbackRefusal(8, game_.str()),
            "version 8 is older than the installed version 9");
}

// Under a root, a record counts only while the newest root trusts the key
// that signed it: a rotation away from a leaked key lifts the floor that key
// raised; a record that names no key keeps its floor.
TEST_F(InstalledVersionTest, ARecordCountsOnlyWhileItsKeyIsTrusted) {
  const std::string leaked(64, 'a');
  // Stands in for a root that trusts a single key, the one made of 64 'b' characters.
  const TKeyTrusted onlyB = [](const std::string& key) {
    return key == std::string(64, 'b');
  };
  // A failed ASSERT inside a lambda returns from the lambda only: the test is marked as failed but
  // goes on to the next check.
  const auto WriteRecord = [this](const std::string& text) {
    ASSERT_EQ(ReplaceGameFile(game_.str(), kInstalledVersionName, text), "");
  };
  WriteRecord(InstalledVersionText(999, leaked));
  // The floor of 999 was raised by a key that onlyB rejects, so even version 3 passes. The next
  // check reads the same record without a key check, and there the floor holds.
  EXPECT_EQ(RollbackRefusal(3, game_.str(), onlyB), "");
  EXPECT_EQ(RollbackRefusal(3, game_.str()),
            "version 3 is older than the installed version 999");
  WriteRecord(InstalledVersionText(5, std::string(64, 'b')));
  EXPECT_EQ(RollbackRefusal(3, game_.str(), onlyB),
            "version 3 is older than the installed version 5");
  WriteRecord(InstalledVersionText(5));
  EXPECT_EQ(RollbackRefusal(3, game_.str(), onlyB),
            "version 3 is older than the installed version 5");
}

TEST_F(InstalledVersionTest, TheRecordIsWrittenWholeAndForItsWriterOnly) {
  // With the umask cleared, the file's mode shows what the writer itself asked for; a common umask
  // of 022 would turn a careless 0666 into 0644 and hide it. The old mask is put back before the
  // first ASSERT, since that may leave the test early and the mask belongs to the whole process.
  const mode_t previous = umask(0);
  const std::string why = RecordInstalledVersion(game_.str(), 3);
  umask(previous);
  ASSERT_EQ(why, "");
  EXPECT_EQ(ReadTestFile(Record()), "vellumtide-installed 1\nversion 3\n");
  struct stat st;
  // lstat does not follow links, so the mode checked is that of the record's own entry.
  ASSERT_EQ(lstat(Record().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // Nothing but the record is left in the game folder.
  std::size_t entries = 0;
  // Counts entries to catch a temporary file left behind by the write.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(game_.path())) {
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

TEST_F(InstalledVersionTest, ARecordThatCannotBeWrittenSaysWhy) {
  const fs::path missing = game_ / "no-such-folder";
  EXPECT_NE(RecordInstalledVersion(missing.string(), 3), "");
  // A failed write must not create the game folder as a side effect.
  EXPECT_FALSE(fs::exists(missing));
}

struct Untrusted;
// GoogleTest finds this by argument-dependent lookup and uses it to print a parameter; otherwise
// it would dump the struct's raw bytes.
void PrintTo(const Untrusted& row, std::ostream* out);

// A record someone else could have planted or lowered refuses every version,
// so that a version floor is never silently lost.
struct Untrusted {
  // Becomes the last part of the test's name, so it must be unique among the rows and hold only
  // letters, digits or underscores.
  const char* name;
  // Puts the bad record in place; it gets the game folder too, for a case that needs a second file
  // there.
  std::function<void(const fs::path& record, const fs::path& game)> plant;
  const char* why;
};

const Untrusted kUntrusted[] = {
    {"Link",
     [](const fs::path& record, const fs::path& game) {
       // The link's target is a well-formed record, so only the link itself can cause the refusal.
       WriteTestFile(game / "elsewhere", InstalledVersionText(1));
       fs::create_symlink(game / "elsewhere", record);
     },
     "it is a symbolic link"},
    {"WritableByGroup",
     [](const fs::path& record, const fs::path&) {
       WriteTestFile(record, InstalledVersionText(1));
       // The bit is added after the file exists because a umask could strip it at creation.
       fs::permissions(record, fs::perms::group_write, fs::perm_options::add);
     },
     "it is writable by other users"},
    {"WritableByOthers",
     [](const fs::path& record, const fs::path&) {
       WriteTestFile(record, InstalledVersionText(1));
       fs::permissions(record, fs::perms::others_write, fs::perm_options::add);
     },
     "it is writable by other users"},
    {"Folder",
     [](const fs::path& record, const fs::path&) {
       fs::create_directory(record);
     },
     "it is not a regular file"},
    {"Fifo",
     [](const fs::path& record, const fs::path&) {
       // Opening a FIFO for reading normally blocks until a writer appears, so a reader that
       // opened it plainly would hang here instead of failing.
       ASSERT_EQ(mkfifo(record.c_str(), 0600), 0);
     },
     "it is not a regular file"},
    {"Malformed",
     [](const fs::path& record, const fs::path&) {
       WriteTestFile(record, "vellumtide-installed 1\nversion one\n");
     },
     "it is malformed"},
    {"TooLarge",
     [](const fs::path& record, const fs::path&) {
       // The valid text is 33 bytes, so this makes 233, above the limit of 128. Extra newlines are
       // malformed as well, so the expected reason also shows that size is reported first.
       WriteTestFile(record, InstalledVersionText(1) + std::string(200, '\n'));
     },
     "it is larger than 128 bytes"},
};

void PrintTo(const Untrusted& row, std::ostream* out) { *out << row.name; }

class UntrustedRecordTest : public InstalledVersionTest,
                            public ::testing::WithParamInterface<Untrusted> {};

TEST_P(UntrustedRecordTest, RefusesEveryVersionAndNamesTheRecord) {
  GetParam().plant(Record(), game_.path());
  const std::string why = Distrust(GetParam().why);
  EXPECT_EQ(ReadInstalledVersion(game_.str()).distrust, why);
  EXPECT_EQ(RollbackRefusal(1, game_.str()), why);
  // Even the largest version is refused, which shows that distrust is no floor that a high enough
  // number could pass.
  EXPECT_EQ(RollbackRefusal(2147483647, game_.str()), why);
}

INSTANTIATE_TEST_SUITE_P(Planted, UntrustedRecordTest,
                         ::testing::ValuesIn(kUntrusted),
                         [](const auto& info) { return info.param.name; });

// Owned by the game folder's owner, this process's user or root: trusted;
// by anyone else: not.
TEST_F(InstalledVersionTest, TheRecordsOwnerMustBeOneWhoCouldChangeTheGame) {
  // Giving a file to another user normally needs root, so elsewhere the test is reported as
  // skipped, not passed.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  ASSERT_EQ(RecordInstalledVersion(game_.str(), 5), "");
  // Only the record changes hands here; the folder still belongs to this process's user, so the
  // new owner matches neither.
  ASSERT_EQ(chown(Record().c_str(), kOtherUser, kOtherUser), 0);
  EXPECT_EQ(RollbackRefusal(5, game_.str()),
            Distrust("it belongs to another user"));

  // Now the folder has the same owner as the untouched record, so the record counts again: 5
  // passes and 4 falls below its floor.
  ASSERT_EQ(chown(game_.path().c_str(), kOtherUser, kOtherUser), 0);
  EXPECT_EQ(RollbackRefusal(5, game_.str()), "");
  EXPECT_EQ(RollbackRefusal(4, game_.str()),
            "version 4 is older than the installed version 5");
}

}  // namespace
}  // namespace vellumtide
