// The installed-version record on Win32 folders: written by the installer's
// file calls, read back through the checks that keep a planted record from
// counting (a folder under its name, an oversized or malformed file).
#include "listing/installed_version.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "format/update_format.h"
#include "install/install_files.h"
#include "support/temp_dir.h"

namespace vellumtide {
namespace {

namespace fs = std::filesystem;

// GoogleTest builds a fresh fixture for each test, so a record written in one test's game folder
// does not carry over to the next.
class InstalledVersionTest : public ::testing::Test {
 protected:
  fs::path Record() const { return game_ / kInstalledVersionName; }
  // Gives the full refusal text, path included, so a test compares the whole message and not just
  // the reason.
  std::string Distrust(const std::string& why) const {
    return "the installed-version record " + Record().string() +
           " is not trusted: " + why;
  }

  TempDir game_;
};

TEST_F(InstalledVersionTest, WrittenRecordRefusesOlderVersionsOnly) {
  // An empty string means no refusal; with no record yet, even version 1 passes.
  EXPECT_EQ(RollbackRefusal(1, game_.str()), "");
  ASSERT_EQ(ReplaceGameFile(game_.str(), kInstalledVersionName,
                            InstalledVersionText(5)),
            "");
  EXPECT_EQ(ReadTestFile(Record()), InstalledVersionText(5));
  // Only a strictly lower version is refused: against a record of 5, 4 fails and 5 passes.
  EXPECT_EQ(RollbackRefusal(4, game_.str()),
            "version 4 is older than the installed version 5");
  EXPECT_EQ(RollbackRefusal(5, game_.str()), "");
  // Replaced in place, nothing else left beside it.
  ASSERT_EQ(ReplaceGameFile(game_.str(), kInstalledVersionName,
                            InstalledVersionText(7)),
            "");
  EXPECT_EQ(RollbackRefusal(6, game_.str()),
            "version 6 is older than the installed version 7");
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(game_.path())) {
    ++entries;
  }
  // The one entry is the record itself; a leftover temporary file would make it 2.
  EXPECT_EQ(entries, 1);
}

TEST_F(InstalledVersionTest, PlantedRecordsRefuseEveryVersion) {
  const struct {
    const char* name;
    void (*plant)(const fs::path& record);
    const char* why;
  } rows[] = {
      {"Folder", [](const fs::path& r) { fs::create_directory(r); },
       "it is not a regular file"},
      {"TooLarge",
       [](const fs::path& r) {
         // The 200 added newlines alone exceed the 128-byte limit, however long the record text
         // is.
         WriteTestFile(r, InstalledVersionText(1) + std::string(200, '\n'));
       },
       "it is larger than 128 bytes"},
      {"Malformed",
       [](const fs::path& r) {
         // These 35 characters are well under the size limit, so the content must cause the
         // refusal.
         WriteTestFile(r, "vellumtide-installed 1\r\nversion 1\r\n");
       },
       "it is malformed"},
  };
  for (const auto& row : rows) {
    // The first row leaves a folder at this path, which would block the next row's file.
    fs::remove_all(Record());
    row.plant(Record());
    // The largest 32-bit signed version cannot be older than another such version, so only
    // distrust of the record can refuse it.
    EXPECT_EQ(RollbackRefusal(2147483647, game_.str()), Distrust(row.why))
        << row.name;
  }
}

}  // namespace
}  // namespace vellumtide
