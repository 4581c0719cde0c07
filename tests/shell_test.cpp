// ShellExecute with real programs: small shell scripts that write down the
// arguments they were started with.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "lib/platform_lib.h"
#include "support/child_signals.h"
#include "support/recording_script.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace vellumtide {
namespace {

namespace fs = std::filesystem;

// Waits for the one child the call started and tells whether it ran to a
// clean end.
bool ChildExitedCleanly() {
  // waitpid(-1) takes whichever child ends first, so a test must have at most one child
  // outstanding when it calls this. With no child at all it fails, and the answer is false rather
  // than a hang.
  int status = 0;
  if (waitpid(-1, &status, 0) < 0) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Splits at each newline and keeps empty lines, so "\nx\n" gives {"", "x"} while "" gives no
// lines. That difference is what lets a recorded empty argument be told from no argument.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string::size_type start = 0;
  while (start < text.size()) {
    std::string::size_type end = text.find('\n', start);
    // A last line without a newline runs to the end of the text; start then becomes size + 1 and
    // the loop stops.
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The order of the members matters: record and cwd are both built from dir, and cwd is destroyed
// before dir, so the scope ends while the folder object still exists.
class ShellExecuteTest : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path record = dir / "args.txt";
  WorkingDirScope cwd{dir.path()};
};

TEST_F(ShellExecuteTest, ParamsArriveAsTheQuotingGroupsThem) {
  WriteRecordingScript(dir / "InstallUpdate.exe", record);
  struct Case {
    std::string params;
    std::vector<std::string> argv;
  };
  // Quotes group and then vanish, even in the middle of a word: pre"fix mid"post is one argument.
  // An empty pair still counts as an argument, an unclosed quote reaches to the end, and a
  // backslash is an ordinary character. $(id) and ;rm must arrive as text, which shows that no
  // shell reads the parameters.
  const Case cases[] = {
      {"-INSTALL \"/tmp/my games/Vellumtide Update\"",
       {"-INSTALL", "/tmp/my games/Vellumtide Update"}},
      {"", {}},
      {"  a \t b  ", {"a", "b"}},
      {"\"\" x", {"", "x"}},
      {"pre\"fix mid\"post", {"prefix midpost"}},
      {"C:\\Temp\\x \"$(id)\" ;rm", {"C:\\Temp\\x", "$(id)", ";rm"}},
      {"\"unclosed quote", {"unclosed quote"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    // Without this a program that wrote nothing could pass on the record of the case before.
    fs::remove(record);
    EXPECT_GT(ShellExecute("run", "InstallUpdate.exe", c.params), 32u);
    // The script must have ended before its record is read; this also reaps it, so the next round
    // waits for its own child.
    ASSERT_TRUE(ChildExitedCleanly());
    EXPECT_EQ(Lines(ReadTestFile(record)), c.argv);
  }
}

TEST_F(ShellExecuteTest, ProgramStartsInItsOwnSessionWithDefaultSignals) {
  // Field 6 of /proc/PID/stat is the session id, and $$ stays the script's own pid inside the
  // $(...). The report is renamed to status only once both parts are written.
  WriteTestFile(dir / "report",
                std::string("#!/bin/sh\n") + vellumtide::kReportSignalsCommand +
                    " > status.tmp\n"
                    "echo \"session $(cut -d' ' -f6 /proc/$$/stat) pid $$\" "
                    ">> status.tmp\n"
                    "mv status.tmp status\n");
  fs::permissions(dir / "report", fs::perms::owner_all);
  // Declared outside the block because leftovers has to be in force during the call only and is
  // destroyed before the child is waited for.
  std::uint32_t code;
  {
    vellumtide::SignalLeftovers leftovers;
    code = ShellExecute("run", "report", "");
  }
  EXPECT_GT(code, 32u);
  ASSERT_TRUE(ChildExitedCleanly());

  const std::string status = ReadTestFile(dir / "status");
  EXPECT_TRUE(vellumtide::HasDefaultSignals(status));
  // A session leader's session id is its own process id.
  const std::size_t session = status.find("session ");
  ASSERT_NE(session, std::string::npos) << status;
  // Reads label, value, label, value: "session 4711 pid 4711" puts 4711 into both sid and pid, and
  // word merely swallows the labels.
  std::istringstream ids(status.substr(session));
  std::string word;
  std::string sid;
  std::string pid;
  ids >> word >> sid >> word >> pid;
  EXPECT_EQ(sid, pid) << status;
}

TEST_F(ShellExecuteTest, RunasStartsDirectlyWhenTheFolderIsWritable) {
  WriteRecordingScript(dir / "InstallUpdate.exe", record);
  // No pkexec to be found: the direct start must not need it.
  TempDir emptyPath;
  ScopedEnv path{"PATH", emptyPath.str()};
  EXPECT_GT(ShellExecute("runas", "InstallUpdate.exe", "-INSTALL \"a b\""),
            32u);
  ASSERT_TRUE(ChildExitedCleanly());
  // The record begins with the first parameter. A start through pkexec would put the program's
  // path in front, as the elevation tests expect.
  EXPECT_EQ(Lines(ReadTestFile(record)),
            (std::vector<std::string>{"-INSTALL", "a b"}));
}

TEST_F(ShellExecuteTest, FailuresAnswerWithTheShellCodes) {
  WriteTestFile(dir / "plain.txt", "not a program\n");
  WriteTestFile(dir / "noshebang.exe", "echo hi\n");
  // With the execute right set, the start gets past the permission check and fails on the file's
  // format instead.
  fs::permissions(dir / "noshebang.exe", fs::perms::owner_all);
  fs::create_directory(dir / "folder.exe");
  WriteTestFile(dir / "file", "x");
  struct Case {
    std::string verb;
    std::string file;
    std::uint32_t code;
  };
  // The codes follow the Windows convention, where 32 and below mean failure: 2 file not found, 3
  // path not found, 5 access denied, 11 bad format, 31 no association. "file/below" gives 3
  // because its parent is a plain file. The last case names a file that exists and is executable,
  // so its 31 comes from the verb.
  const Case cases[] = {
      {"run", "InstallUpdate.exe", 2}, {"runas", "InstallUpdate.exe", 2},
      {"run", "plain.txt", 5},         {"runas", "plain.txt", 5},
      {"run", "folder.exe", 5},        {"run", "file/below", 3},
      {"run", "noshebang.exe", 11},    {"run", "", 2},
      {"open", "noshebang.exe", 31},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verb + " " + c.file);
    EXPECT_EQ(ShellExecute(c.verb, c.file, "-INSTALL \"x\""), c.code);
  }
}

TEST_F(ShellExecuteTest, ANameIsLookedUpInTheWorkingFolderNotInPath) {
  TempDir bin;
  WriteRecordingScript(bin / "InstallUpdate.exe", record);
  // PATH leads straight to a runnable script of that name, so a start that searched PATH would
  // succeed and leave a record.
  ScopedEnv path{"PATH", bin.str()};
  EXPECT_EQ(ShellExecute("run", "InstallUpdate.exe", ""), 2u);
  EXPECT_EQ(ShellExecute("runas", "InstallUpdate.exe", ""), 2u);
  EXPECT_FALSE(fs::exists(record));
}

// The branch for a game folder the player cannot write runs in a child that
// is not root (root may write anywhere), in a folder without write rights.
class ShellExecuteElevationTest : public ::testing::Test {
 protected:
  // The child may run under another user id, which must be able to pass through dir and write its
  // record into out.
  void SetUp() override {
    fs::permissions(dir.path(), fs::perms::all);
    fs::create_directory(game);
    fs::create_directory(bin);
    fs::create_directory(out);
    fs::permissions(out, fs::perms::all);
  }

  // ShellExecute("runas", ...) as a user who cannot write game, with PATH
  // set to bin; the result, or 255 when the child could not be set up.
  int RunasAsPlayer(const std::string& params) {
    const fs::perms readOnly = fs::perms::owner_read | fs::perms::owner_exec |
                               fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec;
    fs::permissions(game, readOnly);
    pid_t pid = fork();
    if (pid == 0) {
      // The group goes first: once the user id is given up, the process may no longer change its
      // group.
      if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
        _exit(255);
      }
      // Makes sure the folder really is not writable; otherwise the call could take the direct
      // start and the test would prove nothing about pkexec.
      if (chdir(game.c_str()) != 0 || access(".", W_OK) == 0) _exit(255);
      setenv("PATH", bin.c_str(), 1);
      // _exit skips the exit handlers and the buffered output that the fork copied from the test
      // process.
      _exit(static_cast<int>(
          ShellExecute("runas", "InstallUpdate.exe", params) & 0xFF));
    }
    int status = 0;
    // The check of pid matters: after a failed fork, waitpid(-1) would wait for some other child.
    const bool ended = pid > 0 && waitpid(pid, &status, 0) == pid;
    // Gives the owner the write right back, so that a test can add files to game between two
    // calls.
    fs::permissions(game, fs::perms::owner_write, fs::perm_options::add);
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : 255;
  }

  TempDir dir;
  fs::path game = dir / "game";
  fs::path bin = dir / "bin";
  fs::path out = dir / "out";
  fs::path record = out / "args.txt";
};

TEST_F(ShellExecuteElevationTest, GoesThroughPkexecWithTheFullPath) {
  WriteRecordingScript(game / "InstallUpdate.exe", out / "installer.txt");
  WriteRecordingScript(bin / "pkexec", record);
  EXPECT_EQ(RunasAsPlayer("-INSTALL \"/tmp/a b\""), 42);
  // The recording script is a child of the forked child, not of this process, so waitpid cannot be
  // used and the record is polled for.
  WaitUntil([&] { return fs::exists(record); });
  EXPECT_EQ(Lines(ReadTestFile(record)),
            (std::vector<std::string>{(game / "InstallUpdate.exe").string(),
                                      "-INSTALL", "/tmp/a b"}));
}

TEST_F(ShellExecuteElevationTest, MissingPkexecOrFileAnswersNotFound) {
  // Each call adds one piece to what the last one found, so the order of the steps is part of the
  // test.
  EXPECT_EQ(RunasAsPlayer(""), 2);  // neither is there
  WriteRecordingScript(game / "InstallUpdate.exe", record);
  EXPECT_EQ(RunasAsPlayer(""), 2);  // no pkexec
  WriteRecordingScript(bin / "pkexec", record);
  fs::permissions(game / "InstallUpdate.exe", fs::perms::owner_read |
                                                  fs::perms::group_read |
                                                  fs::perms::others_read);
  EXPECT_EQ(RunasAsPlayer(""), 5);  // not executable: no prompt at all
  EXPECT_FALSE(fs::exists(record));
}

}  // namespace
}  // namespace vellumtide
