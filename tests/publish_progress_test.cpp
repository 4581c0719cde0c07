// The progress line of a pack: its text, and that the real program shows it
// on a terminal only, and not with --quiet.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdint>
#include <string>

#include "support/child_process.h"
#include "support/temp_dir.h"
#include "tools/publish/common/pack_progress.h"

namespace vellumtide {

using publish::PackCounts;
using publish::ProgressLine;

namespace {

namespace fs = std::filesystem;

TEST(PackProgressTest, LineForEachState) {
  constexpr std::int64_t kGiB = std::int64_t{1} << 30;
  struct Case {
    const char* what;
    PackCounts counts;
    double seconds;
    const char* line;
  };
  const Case cases[] = {
      {"nothing listed yet",
       {0, 0, 0, 0},
       0.0,
       "Packing 0/0 files, 0b of 0b, --/s, -- left"},
      {"start",
       {0, 340, 0, 5 * kGiB},
       0.3,
       "Packing 0/340 files, 0b of 5.00G, --/s, -- left"},
      {"middle",
       {120, 340, kGiB, 5 * kGiB},
       16.0,
       "Packing 120/340 files, 1.00G of 5.00G, 64.0M/s, 1:04 left"},
      {"past an hour",
       {1, 3, 100 << 20, 5 * kGiB},
       100.0,
       "Packing 1/3 files, 100M of 5.00G, 1.00M/s, 1:23:40 left"},
      {"done",
       {340, 340, 5 * kGiB, 5 * kGiB},
       80.0,
       "Packing 340/340 files, 5.00G of 5.00G, 64.0M/s, 0:00 left"},
      {"only empty files",
       {100, 100, 0, 0},
       2.0,
       "Packing 100/100 files, 0b of 0b, --/s, -- left"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ProgressLine(c.counts, c.seconds), c.line);
  }
}

class PackProgressProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 120; ++i) {
      WriteTestFile(game_ / ("data/file" + std::to_string(i) + ".dat"),
                    std::string(static_cast<std::size_t>(i) * 1000, 'p'));
    }
  }

  // Runs pack on version 1 to an end and returns all it wrote.
  std::string Pack(bool terminal, std::vector<std::string> extra = {}) {
    ChildOptions o;
    o.program = fs::path(VT_BINARY_DIR) / "tools/publish/vellumtide-publish";
    o.args = {"pack", "--game", game_.string(), "--version",
              "1",    "--out",  site_.string()};
    o.args.insert(o.args.end(), extra.begin(), extra.end());
    o.terminal = terminal;
    ChildProcess child(o);
    const std::optional<int> status = child.Wait();
    EXPECT_TRUE(child.WaitForOutputEnd());
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << child.Output();
    return child.Output();
  }

  TempDir temp_;
  fs::path game_ = temp_ / "game";
  fs::path site_ = temp_ / "site";
};

// Scripts and logs read exactly the result lines.
TEST_F(PackProgressProgramTest, NothingExtraOffATerminal) {
  const std::string out = Pack(false);
  EXPECT_EQ(out.find('\r'), std::string::npos) << out;
  EXPECT_EQ(out.rfind("Published version 1: 120 files", 0), 0u) << out;
  EXPECT_NE(out.find("getversion now answers 1;\n"), std::string::npos);
}

TEST_F(PackProgressProgramTest, RedrawnAndClearedOnATerminal) {
  const std::string out = Pack(true);
  const std::size_t last = out.rfind("\rPacking ");
  ASSERT_NE(last, std::string::npos) << out;
  const std::size_t published = out.find("Published version 1: 120 files");
  ASSERT_NE(published, std::string::npos) << out;
  EXPECT_LT(last, published);
  // The last line drawn is wiped with blanks before the result comes.
  const std::size_t lineEnd = out.find('\r', last + 1);
  ASSERT_NE(lineEnd, std::string::npos);
  const std::size_t width = lineEnd - last - 1;
  EXPECT_EQ(out.substr(lineEnd, width + 2),
            "\r" + std::string(width, ' ') + "\r")
      << out;
  EXPECT_EQ(out.find("Packing", lineEnd), std::string::npos);
}

TEST_F(PackProgressProgramTest, QuietOnATerminal) {
  const std::string out = Pack(true, {"--quiet"});
  EXPECT_EQ(out.find("Packing"), std::string::npos) << out;
  // The terminal ends lines with "\r\n"; no other carriage return.
  for (std::size_t cr = out.find('\r'); cr != std::string::npos;
       cr = out.find('\r', cr + 1)) {
    EXPECT_EQ(out.substr(cr, 2), "\r\n") << out;
  }
  EXPECT_NE(out.find("Published version 1: 120 files"), std::string::npos);
}

// Ctrl-C during a pack ends it, and the site gets no part of the version;
// nothing but serve waits for the signal.
TEST_F(PackProgressProgramTest, InterruptEndsThePack) {
  // Incompressible and large enough that the pack is still at work when the
  // signal comes.
  std::string noise(64 << 20, '\0');
  std::uint32_t x = 12345;
  for (char& c : noise) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  WriteTestFile(game_ / "data/large.bin", noise);
  ChildOptions o;
  o.program = fs::path(VT_BINARY_DIR) / "tools/publish/vellumtide-publish";
  o.args = {"pack", "--game", game_.string(), "--version",
            "1",    "--out",  site_.string()};
  o.terminal = true;
  ChildProcess child(o);
  ASSERT_TRUE(child.WaitForOutput("Packing")) << child.Output();
  child.Signal(SIGINT);
  const std::optional<int> status = child.Wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGINT)
      << child.Output();
  EXPECT_FALSE(fs::exists(site_ / "update/1"));
}

}  // namespace
}  // namespace vellumtide
