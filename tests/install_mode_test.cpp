// Install mode on real folders: MoveFolderTree directly, and InstallFromFolder
// through a copy of a small installer program placed in a temporary game
// folder (the target is always the folder of the running program).
#include "install/install_mode.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lib/library.h"
#include "lib/log.h"
#include "support/install_faults.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_mounts.h"
#include "support/tree_snapshot.h"

namespace vellumtide {
namespace {

namespace fs = std::filesystem;

// 262144 bytes, or 256 KiB. The copy test picks its file sizes around multiples of this, and the
// full-disk test uses it as the size of the old game file.
constexpr std::size_t kBuf = 262144;

// Names of a folder in the order the platform lists them, dot names left
// out: the order the walk meets them.
std::vector<std::string> ListingOrder(const fs::path& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  // A folder that cannot be opened gives an empty list, so a caller cannot tell it from an empty
  // folder.
  if (dir == nullptr) return names;
  while (const dirent* d = readdir(dir)) {
    // This drops "." and "..", but also the installer's temporary files, whose names begin with a
    // dot. A test that compares this list therefore needs TempLeftovers as well to see those.
    if (d->d_name[0] != '.') names.push_back(d->d_name);
  }
  closedir(dir);
  return names;
}

// Every name under root that the installer's temporary files would carry.
std::vector<std::string> TempLeftovers(const fs::path& root) {
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.path().filename().string().starts_with(".vt-install-")) {
      found.push_back(e.path().string());
    }
  }
  return found;
}

// Repeatable bytes: the same size and seed give the same string, so a test can rebuild the
// expected content instead of keeping it. The cast keeps bits 16 to 23 of each step, since the low
// bits of such a generator repeat quickly. With seed 0, x starts at 1, becomes 0x41C67EA6, and the
// first byte is 0xC6.
std::string Pattern(std::size_t size, unsigned seed) {
  std::string s(size, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

// A log line's text sits between the time prefix and CR LF.
bool HasLogLine(const fs::path& log, const std::string& text) {
  // Matching the two spaces before and the line end after makes this a test of the whole text.
  // "Deleting: old.pak" is not found in a line that ends in "old.pak2", and "Deleting: " is found
  // only where the name is empty.
  return ReadTestFile(log).find("  " + text + "\r\n") != std::string::npos;
}

// Keeps the permission bits together with setuid, setgid and sticky. A path that cannot be
// examined gives 0, which none of the expected modes equals. Links are followed.
mode_t ModeOf(const fs::path& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Sets the process-wide umask and puts the former one back when the scope ends. Scopes may nest,
// as the one in PermissionBits does inside the fixture's, as long as they end in reverse order; a
// copy would restore the mask twice, so copying is deleted.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : previous_(umask(mask)) {}
  ~UmaskScope() { umask(previous_); }
  UmaskScope(const UmaskScope&) = delete;
  UmaskScope& operator=(const UmaskScope&) = delete;

 private:
  mode_t previous_;
};

// Calls MoveFolderTree inside the test process itself. Source, target and log all sit in one
// temporary folder, which is also the working folder while a test runs.
class InstallModeTest : public ::testing::Test {
 protected:
  InstallModeTest()
      : staging_(tmp_ / "staging"), game_(tmp_ / "game"), cwd_(tmp_.path()) {
    ServiceLibStart();
    fs::create_directories(staging_);
    fs::create_directories(game_);
    // A relative name, so cwd_ must already have switched to the temporary folder; Logged() looks
    // for the file there.
    UseLogFile("GameUpdate.log");
  }
  // This body runs before the members are destroyed, so the library shuts down while the working
  // folder and the temporary folder are still in place.
  ~InstallModeTest() override { ServiceLibShutdown(); }

  bool Logged(const std::string& text) const {
    return HasLogLine(tmp_ / "GameUpdate.log", text);
  }

  TempDir tmp_;
  fs::path staging_;
  fs::path game_;
  // Declared after tmp_ so that it is destroyed first: the process leaves the temporary folder
  // before that folder's own object ends.
  WorkingDirScope cwd_;
  // Fixes the umask, so that expected modes such as 0644 do not depend on the account that runs
  // the tests. It is in force before the constructor body makes the folders.
  UmaskScope mask_{022};
};

TEST_F(InstallModeTest, ReproducesNestedTreeAndSkipsDotNames) {
  WriteTestFile(staging_ / "top.pak", "top");
  WriteTestFile(staging_ / "a/b/c/deep.pak", "deep");
  WriteTestFile(staging_ / "a/mid.pak", "mid");
  WriteTestFile(staging_ / ".hidden", "h");
  WriteTestFile(staging_ / ".cache/inner.pak", "i");
  const fs::path target = game_ / "fresh";  // missing: created too

  EXPECT_TRUE(MoveFolderTree(staging_.string(), target.string()));

  EXPECT_EQ(ReadTestFile(target / "top.pak"), "top");
  EXPECT_EQ(ReadTestFile(target / "a/mid.pak"), "mid");
  EXPECT_EQ(ReadTestFile(target / "a/b/c/deep.pak"), "deep");
  // Staged copies are consumed; the staged folders stay, emptied.
  EXPECT_FALSE(fs::exists(staging_ / "top.pak"));
  EXPECT_FALSE(fs::exists(staging_ / "a/b/c/deep.pak"));
  EXPECT_TRUE(fs::is_directory(staging_ / "a/b/c"));
  // Dot names are neither moved nor consumed.
  EXPECT_FALSE(fs::exists(target / ".hidden"));
  EXPECT_FALSE(fs::exists(target / ".cache"));
  EXPECT_TRUE(fs::exists(staging_ / ".hidden"));
  EXPECT_TRUE(fs::exists(staging_ / ".cache/inner.pak"));
  EXPECT_TRUE(Logged("Moving: " + (staging_ / "a/b/c/deep.pak").string() +
                     " -> " + (target / "a/b/c/deep.pak").string()));
  EXPECT_TRUE(TempLeftovers(game_).empty());
}

TEST_F(InstallModeTest, SourceThatIsTheTargetMovesNothing) {
  WriteTestFile(game_ / "game.pak", "game");
  WriteTestFile(game_ / "data/level.pak", "level");
  // The same folder spelt differently, "game/." against "game". Comparing the two paths as text
  // would not find them equal, so the check has to recognise the folder itself.
  const std::string sameFolder = (game_ / ".").string();

  EXPECT_TRUE(MoveFolderTree(sameFolder, game_.string()));

  EXPECT_EQ(ReadTestFile(game_ / "game.pak"), "game");
  EXPECT_EQ(ReadTestFile(game_ / "data/level.pak"), "level");
  EXPECT_TRUE(Logged("Skipping " + sameFolder + ": it is the target folder"));
}

TEST_F(InstallModeTest, MarkerDeletesGameFileAndStays) {
  WriteTestFile(game_ / "data/old.pak", "old");
  WriteTestFile(game_ / "data/keep.pak", "keep");
  WriteTestFile(game_ / "old.pak", "same name, other folder");
  WriteTestFile(staging_ / "data/old.pak_del", "");
  WriteTestFile(staging_ / "data/never-there.pak_del", "");
  // A marker's name without "_del" is the name to delete, in the matching game folder. For this
  // one nothing remains, and an empty name joined to the folder's path would mean the game folder
  // itself; the checks below require that folder to survive.
  WriteTestFile(staging_ / "_del", "");

  // Deletions that find nothing are no failures.
  EXPECT_TRUE(MoveFolderTree(staging_.string(), game_.string()));

  EXPECT_FALSE(fs::exists(game_ / "data/old.pak"));
  EXPECT_EQ(ReadTestFile(game_ / "data/keep.pak"), "keep");
  EXPECT_EQ(ReadTestFile(game_ / "old.pak"), "same name, other folder");
  EXPECT_TRUE(fs::exists(staging_ / "data/old.pak_del"));
  EXPECT_TRUE(fs::exists(staging_ / "_del"));
  EXPECT_FALSE(fs::exists(game_ / "data/old.pak_del"));
  EXPECT_TRUE(fs::is_directory(game_));
  // The log gives the bare name without its folder, so "data/old.pak_del" appears as "old.pak".
  EXPECT_TRUE(Logged("Deleting: old.pak"));
  EXPECT_TRUE(Logged("Deleting: never-there.pak"));
  EXPECT_TRUE(Logged("Deleting: "));
}

enum class TargetDisk { kSameDisk, kOtherFileSystem };

class InstallCopyTest : public InstallModeTest,
                        public ::testing::WithParamInterface<TargetDisk> {};

// The same disk copies inside the kernel; another file system goes through
// the copy buffer.
TEST_P(InstallCopyTest, CopiesWholeFilesAroundBufferSize) {
  // For the other file system the target is chosen in steps: a tmpfs mounted under the test
  // folder, then a folder in /dev/shm if mounting is not permitted, and otherwise the test is
  // skipped.
  fs::path target = game_;
  std::optional<TmpfsMount> mount;
  std::optional<TempDir> shm;  // without the right to mount
  if (GetParam() == TargetDisk::kOtherFileSystem) {
    target = tmp_ / "other";
    mount.emplace(target, "16m");
    if (!mount->mounted() && fs::is_directory("/dev/shm")) {
      // Needed only while the next line creates its TempDir, which is meant to land in /dev/shm.
      // The former TMPDIR comes back at the end of this block.
      ScopedEnv tmpdir("TMPDIR", "/dev/shm");
      shm.emplace();
      target = shm->path();
    }
    // Comparing device numbers proves that the two folders really are on different file systems.
    // It also catches a temporary folder that already lies on /dev/shm, and a target that was
    // never created because neither choice worked.
    struct stat a, b;
    if (stat(target.c_str(), &a) != 0 || stat(staging_.c_str(), &b) != 0 ||
        a.st_dev == b.st_dev) {
      GTEST_SKIP() << "no other file system to write to";
    }
  }
  // An empty file, a single byte, one byte short of a buffer, exactly one, exactly two, and two
  // with 7 bytes over: 0, 1, 262143, 262144, 524288 and 524295 bytes. Together they fit easily
  // into the 16 MiB mount.
  const std::size_t sizes[] = {0, 1, kBuf - 1, kBuf, 2 * kBuf, 2 * kBuf + 7};
  for (std::size_t size : sizes) {
    WriteTestFile(staging_ / ("f" + std::to_string(size)),
                  Pattern(size, static_cast<unsigned>(size)));
  }
  // A replaced file that was longer must not keep a tail.
  WriteTestFile(target / "f1", Pattern(3 * kBuf, 9));

  EXPECT_TRUE(MoveFolderTree(staging_.string(), target.string()));

  for (std::size_t size : sizes) {
    const std::string name = "f" + std::to_string(size);
    SCOPED_TRACE(name);
    EXPECT_EQ(ReadTestFile(target / name),
              Pattern(size, static_cast<unsigned>(size)));
    // Matters most for f1, where a file of 786432 bytes was replaced by one of a single byte.
    EXPECT_EQ(fs::file_size(target / name), size);
    EXPECT_FALSE(fs::exists(staging_ / name));
  }
  EXPECT_TRUE(TempLeftovers(target).empty());
}

INSTANTIATE_TEST_SUITE_P(Disks, InstallCopyTest,
                         ::testing::Values(TargetDisk::kSameDisk,
                                           TargetDisk::kOtherFileSystem),
                         [](const auto& info) {
                           return info.param == TargetDisk::kSameDisk
                                      ? "SameDisk"
                                      : "OtherFileSystem";
                         });

// One installed file: its content, the mode of the game file it replaces, if there is one, the
// umask during the move, and the mode it must end up with.
struct ModeCase {
  const char* name;
  std::string content;
  int oldMode;  // -1: a new file
  mode_t mask;
  mode_t expected;
};

TEST_F(InstallModeTest, PermissionBits) {
  // The literal is split after \x7F because a hex escape takes in every hex digit that follows,
  // and the E of ELF is one. The length 7 counts one byte, three letters and three more bytes.
  const std::string elf = std::string(
      "\x7F"
      "ELF\x02\x01\x01",
      7);
  // A replaced file keeps its old mode whatever its new content is. A new file gets 0777 less the
  // umask if it starts as an ELF program or with "#!", and 0666 less the umask otherwise: mask 027
  // turns 0777 into 0750, and mask 022 turns 0666 into 0644. The last rows hold content too short
  // to be either, such as a lone "#", which must count as plain data.
  const ModeCase cases[] = {
      {"kept-0640.dat", "data", 0640, 022, 0640},
      {"kept-exec", "now plain text", 0755, 022, 0755},
      {"kept-0600-elf", elf, 0600, 022, 0600},
      {"kept-0444", "read-only before", 0444, 022, 0444},
      {"new.elf", elf, -1, 022, 0755},
      {"new.sh", "#!/bin/sh\necho hi\n", -1, 022, 0755},
      {"new-masked.elf", elf, -1, 027, 0750},
      {"new.txt", "text", -1, 022, 0644},
      {"new-empty", "", -1, 022, 0644},
      {"new-short",
       "\x7F"
       "EL",
       -1, 022, 0644},
      {"new-hash", "#", -1, 022, 0644},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty staging folder, so the move's result and the checks concern
    // this one file only.
    fs::remove_all(staging_);
    fs::create_directories(staging_);
    WriteTestFile(staging_ / c.name, c.content);
    if (c.oldMode >= 0) {
      WriteTestFile(game_ / c.name, "old");
      ASSERT_EQ(chmod((game_ / c.name).c_str(), c.oldMode), 0);
    }
    // Set only after the old file is in place, so it affects nothing but the move and the checks;
    // it ends with each round. The old mode is set with chmod, which ignores the umask.
    UmaskScope mask(c.mask);
    EXPECT_TRUE(MoveFolderTree(staging_.string(), game_.string()));
    EXPECT_EQ(ReadTestFile(game_ / c.name), c.content);
    EXPECT_EQ(ModeOf(game_ / c.name), c.expected);
  }
}

TEST_F(InstallModeTest, LinksAndSpecialFilesAreSkipped) {
  const fs::path outside = tmp_ / "outside";
  WriteTestFile(outside / "secret.txt", "secret");
  WriteTestFile(outside / "dir/inner.pak", "inner");
  WriteTestFile(staging_ / "real.pak", "real");
  WriteTestFile(game_ / "victim.exe", "victim");
  WriteTestFile(game_ / "dir/keep.pak", "keep");
  fs::create_symlink(outside / "secret.txt", staging_ / "evil.pak");
  fs::create_directory_symlink(outside / "dir", staging_ / "dir");
  // Its target is an ordinary file inside the staging folder, and it is skipped all the same: what
  // counts is that the entry is a link, not where it leads.
  fs::create_symlink(staging_ / "real.pak", staging_ / "inside.pak");
  fs::create_symlink(outside / "secret.txt", staging_ / "victim.exe_del");
  // Opening a pipe for reading normally blocks until someone writes to it, so an installer that
  // opened this one like a file could hang here.
  ASSERT_EQ(mkfifo((staging_ / "pipe.pak").c_str(), 0600), 0);

  EXPECT_TRUE(MoveFolderTree(staging_.string(), game_.string()));

  EXPECT_EQ(ReadTestFile(game_ / "real.pak"), "real");
  for (const char* name : {"evil.pak", "inside.pak", "pipe.pak"}) {
    SCOPED_TRACE(name);
    // symlink_status looks at the entry itself. Plain fs::exists would follow a link and report on
    // its target instead.
    EXPECT_FALSE(fs::exists(fs::symlink_status(game_ / name)));
    EXPECT_TRUE(fs::exists(fs::symlink_status(staging_ / name)));
    EXPECT_TRUE(Logged("Skipping " + (staging_ / name).string() +
                       ": not a regular file or folder"));
  }
  // A linked folder is not walked, a linked marker deletes nothing.
  EXPECT_EQ(ListingOrder(game_ / "dir"), std::vector<std::string>{"keep.pak"});
  EXPECT_EQ(ReadTestFile(outside / "dir/inner.pak"), "inner");
  EXPECT_EQ(ReadTestFile(game_ / "victim.exe"), "victim");
  EXPECT_EQ(ReadTestFile(outside / "secret.txt"), "secret");
}

// A temporary file that a killed installer left in a game folder is removed
// by the next installer that writes into that folder; one whose installer
// still runs, and names of any other shape, stay.
TEST_F(InstallModeTest, TemporaryFilesOfADeadInstallerAreRemoved) {
  const pid_t dead = fork();
  if (dead == 0) _exit(0);
  ASSERT_GT(dead, 0);
  // Until it is waited for, an ended child still holds its process id. Only after this call does
  // the id belong to no process, which is what makes the stale file's owner dead.
  ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
  const std::string stale = ".vt-install-" + std::to_string(dead) + "-0.tmp";
  // The parent of the test process serves as an installer that is still running: its id is certain
  // to be in use, and it differs from this process's own.
  const std::string running =
      ".vt-install-" + std::to_string(getppid()) + "-3.tmp";
  // Each name breaks the pattern of prefix, process id, dash, number and ".tmp" in one place: an
  // extra ending, an id that is not a number, and a missing second number.
  const std::vector<std::string> others = {
      ".vt-install-" + std::to_string(dead) + "-0.tmp.bak",
      ".vt-install-x-1.tmp", ".vt-install-" + std::to_string(dead) + ".tmp"};
  WriteTestFile(game_ / "data" / stale, "cut off");
  WriteTestFile(game_ / "data" / running, "being written");
  for (const std::string& name : others) {
    WriteTestFile(game_ / "data" / name, "not ours");
  }
  // Staged under data so that the installer writes into the folder that holds the leftovers.
  WriteTestFile(staging_ / "data" / "new.pak", "new");

  EXPECT_TRUE(MoveFolderTree(staging_.string(), game_.string()));

  EXPECT_EQ(ReadTestFile(game_ / "data/new.pak"), "new");
  EXPECT_FALSE(fs::exists(game_ / "data" / stale));
  EXPECT_TRUE(fs::exists(game_ / "data" / running));
  for (const std::string& name : others) {
    EXPECT_TRUE(fs::exists(game_ / "data" / name)) << name;
  }
}

enum class FullDisk { kSmallTmpfs, kFileSizeLimit };

class InstallFullDiskTest : public InstallModeTest,
                            public ::testing::WithParamInterface<FullDisk> {};

// Both variants run out of room part way through the new file. A 1 MiB tmpfs that already holds
// the 262144-byte old file has at most 786432 bytes left, and the new file needs 921600. The size
// limit stops it at 524288 bytes, while the old file lies below that limit.
TEST_P(InstallFullDiskTest, KeepsOldGameFileWhole) {
  const fs::path disk = tmp_ / "disk";
  const std::string oldContent = Pattern(kBuf, 1);
  const std::string newContent = Pattern(900 * 1024, 2);
  WriteTestFile(staging_ / "big.pak", newContent);

  std::optional<TmpfsMount> mount;
  if (GetParam() == FullDisk::kSmallTmpfs) {
    mount.emplace(disk, "1m");
    if (!mount->mounted()) {
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
  }
  WriteTestFile(disk / "big.pak", oldContent);
  std::optional<FileSizeLimit> limit;
  // Applied only now, after the test's own files are written, because the limit covers what this
  // process writes from here on. It is lifted right after the move.
  if (GetParam() == FullDisk::kFileSizeLimit) limit.emplace(512 * 1024);

  EXPECT_FALSE(MoveFolderTree(staging_.string(), disk.string()));

  limit.reset();
  EXPECT_EQ(ReadTestFile(disk / "big.pak"), oldContent);
  EXPECT_EQ(ListingOrder(disk), std::vector<std::string>{"big.pak"});
  EXPECT_TRUE(TempLeftovers(disk).empty());
  // The staged file is consumed only when it has been installed, so a later attempt still has all
  // of its content.
  EXPECT_EQ(ReadTestFile(staging_ / "big.pak"), newContent);
}

INSTANTIATE_TEST_SUITE_P(Disks, InstallFullDiskTest,
                         ::testing::Values(FullDisk::kSmallTmpfs,
                                           FullDisk::kFileSizeLimit),
                         [](const auto& info) {
                           return info.param == FullDisk::kSmallTmpfs
                                      ? "SmallTmpfs"
                                      : "FileSizeLimit";
                         });

// ---- Faults of POSIX's own calls (the shared rows: install_call_faults.cpp)

const CallFaultRow kPosixCallFaultRows[] = {
    // A full or failing disk while the kernel copies, or while the mode or
    // the first bytes are read: the file fails and the game's copy stays.
    {"CopyDiskFull", {.call = InstallCall::kCopy, .error = ENOSPC}, false},
    {"CopyDiskFullHalfWay",
     {.call = InstallCall::kCopy, .error = ENOSPC, .pass = 3, .most = 65536},
     false},
    {"CopyDeviceError", {.call = InstallCall::kCopy, .error = EIO}, false},
    {"ModeDeviceError", {.call = InstallCall::kFchmod, .error = EIO}, false},
    {"HeadDeviceError",
     {.call = InstallCall::kPread, .error = EIO},
     false,
     false},
    // Interrupted calls are made again, short copies continued.
    {"CopyInterrupted",
     {.call = InstallCall::kCopy, .error = EINTR, .fail = 3},
     true},
    {"WriteInterrupted",
     {.call = InstallCall::kWrite,
      .error = EINTR,
      .pass = 1,
      .fail = 3,
      .kernelCopy = false},
     true},
    {"ReadInterrupted",
     {.call = InstallCall::kRead,
      .error = EINTR,
      .fail = 3,
      .kernelCopy = false},
     true},
    {"HeadInterrupted",
     {.call = InstallCall::kPread, .error = EINTR, .fail = 2},
     true,
     false},
    // Linux frees the descriptor all the same: nothing to close again.
    {"CloseInterrupted",
     {.call = InstallCall::kClose, .error = EINTR, .fail = -1},
     true},
    {"CopyShort", {.call = InstallCall::kCopy, .most = 4096}, true},
};

// Only adds rows: the test body that runs them is the TEST_P in install_call_faults.cpp. The
// prefix Posix keeps these test names apart from that file's Shared ones.
INSTANTIATE_TEST_SUITE_P(Posix, InstallCallFaultTest,
                         ::testing::ValuesIn(kPosixCallFaultRows),
                         CallFaultRowName);

// ---- InstallFromFolder through the installer program in a game folder ----

struct RunResult {
  // Stays -1 if the pipe could not be made, and is also -1 when a signal ended the installer, so
  // it never matches a real exit code.
  int exitCode = -1;
  std::string errorOutput;
};

class InstallerRunTest : public ::testing::Test {
 protected:
  InstallerRunTest()
      : staging_(tmp_ / "staging"),
        game_(tmp_ / "game"),
        work_(tmp_ / "work"),
        installer_(game_ / "INSTALLUPDATE.EXE") {
    fs::create_directories(staging_);
    // As the updater makes it: the player's alone.
    fs::permissions(staging_, fs::perms::owner_all);
    fs::create_directories(work_);
    fs::create_directories(game_);
    fs::copy_file(VT_INSTALL_RUNNER, installer_);
    // The game records each start; its working folder is the installer's.
    WriteTestFile(game_ / "Vellumtide.exe",
                  "#!/bin/sh\necho \"started $#\" >> '" +
                      (tmp_ / "launched.txt").string() + "'\n");
    // The script needs the execute bit, or the installer could not start it as a program.
    fs::permissions(game_ / "Vellumtide.exe", fs::perms::owner_all |
                                                  fs::perms::group_read |
                                                  fs::perms::group_exec);
    // Adopt the game once the installer has gone, so that waiting for all
    // descendants also waits for the game.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
  }

  // Runs the installer from the work folder and waits for it and everything
  // it started. fileSizeLimit caps every file the installer writes.
  // extraArgs follow the folder; env, when given, replaces the environment
  // (as pkexec does); workingDir defaults to the work folder.
  RunResult RunInstaller(
      const std::string& source, rlim_t fileSizeLimit = RLIM_INFINITY,
      const std::vector<std::string>& extraArgs = {},
      const std::optional<std::vector<std::string>>& env = std::nullopt,
      const fs::path& workingDir = {}) {
    RunResult result;
    int errPipe[2];
    if (pipe(errPipe) != 0) return result;
    pid_t pid = fork();
    if (pid == 0) {
      // The installer and whatever it starts inherit this as their error channel. Both original
      // descriptors are closed next, so descriptor 2 is the only one left in the child that holds
      // the pipe open.
      dup2(errPipe[1], 2);
      close(errPipe[0]);
      close(errPipe[1]);
      const fs::path cwd = workingDir.empty() ? work_ : workingDir;
      // _exit leaves without running the test program's own exit handlers or flushing its buffers
      // a second time. Code 126 means the working folder could not be entered, and 127 below that
      // the installer could not be executed.
      if (chdir(cwd.c_str()) != 0) _exit(126);
      if (fileSizeLimit != RLIM_INFINITY) {
        // An ignored signal stays ignored across exec. Without this, writing past the limit would
        // kill the installer; with it the write fails with EFBIG, an error the installer can
        // report.
        signal(SIGXFSZ, SIG_IGN);
        rlimit r{fileSizeLimit, fileSizeLimit};
        setrlimit(RLIMIT_FSIZE, &r);
      }
      std::vector<std::string> args = {installer_.string(), source};
      args.insert(args.end(), extraArgs.begin(), extraArgs.end());
      // These pointers lead into the strings of args, so args must not change or go away before
      // exec. The list has to end with a null pointer.
      std::vector<char*> argv;
      for (std::string& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      // The variables are copied because execve takes pointers to writable characters. Without a
      // given environment, execv passes on the test's own.
      if (env) {
        std::vector<std::string> vars = *env;
        std::vector<char*> envp;
        for (std::string& var : vars) envp.push_back(var.data());
        envp.push_back(nullptr);
        execve(argv[0], argv.data(), envp.data());
      } else {
        execv(argv[0], argv.data());
      }
      _exit(127);
    }
    // As long as the parent kept this end open, the read loop below would never meet the end of
    // the data.
    close(errPipe[1]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Goes on until no child is left, when wait fails with an errno other than EINTR. The game
    // counts as a child here because the constructor made this process the one that adopts
    // orphans, so launched.txt is complete when RunInstaller returns.
    while (wait(nullptr) > 0 || errno == EINTR) {
    }
    char chunk[4096];
    ssize_t n;
    // Reading starts only after every process has ended, so the error output has to fit into the
    // pipe's buffer; the installer's short messages do.
    while ((n = read(errPipe[0], chunk, sizeof chunk)) > 0) {
      result.errorOutput.append(chunk, static_cast<std::size_t>(n));
    }
    close(errPipe[0]);
    return result;
  }

  // Gives an empty string when the game never started, which the log failure test relies on.
  std::string Launched() const { return ReadTestFile(tmp_ / "launched.txt"); }
  std::string Log() const { return ReadTestFile(work_ / "GameUpdate.log"); }
  bool Logged(const std::string& text) const {
    return HasLogLine(work_ / "GameUpdate.log", text);
  }

  TempDir tmp_;
  fs::path staging_;
  fs::path game_;
  fs::path work_;
  fs::path installer_;
};

TEST_F(InstallerRunTest, InstallsIntoOwnFolderAndStartsGame) {
  const std::string runningInstaller = ReadTestFile(installer_);
  WriteTestFile(staging_ / "INSTALLUPDATE.EXE", "next installer");
  // Differs from the running INSTALLUPDATE.EXE only in case. It is a separate file on a
  // case-sensitive disk, so it must be replaced in the ordinary way and not be set aside as
  // ".NEW".
  WriteTestFile(staging_ / "InstallUpdate.exe", "mixed case");
  WriteTestFile(game_ / "InstallUpdate.exe", "old mixed case");
  WriteTestFile(staging_ / "data/new.pak", "new");
  WriteTestFile(staging_ / "data/old.pak_del", "");
  WriteTestFile(game_ / "data/old.pak", "old");

  RunResult run = RunInstaller(staging_.string());

  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.errorOutput, "");
  EXPECT_EQ(Launched(), "started 0\n");
  // The running installer's file stays; its successor waits beside it.
  EXPECT_EQ(ReadTestFile(installer_), runningInstaller);
  EXPECT_EQ(ReadTestFile(game_ / "INSTALLUPDATE.EXE.NEW"), "next installer");
  EXPECT_EQ(ReadTestFile(game_ / "InstallUpdate.exe"), "mixed case");
  EXPECT_EQ(ReadTestFile(game_ / "data/new.pak"), "new");
  EXPECT_FALSE(fs::exists(game_ / "data/old.pak"));
  EXPECT_TRUE(fs::exists(staging_ / "data/old.pak_del"));
  EXPECT_FALSE(fs::exists(staging_ / "INSTALLUPDATE.EXE"));

  EXPECT_TRUE(Logged("Installing update from " + staging_.string()));
  EXPECT_TRUE(Logged("Moving: " + (staging_ / "INSTALLUPDATE.EXE").string() +
                     " -> " + (game_ / "INSTALLUPDATE.EXE.NEW").string()));
  EXPECT_TRUE(Logged("Deleting: old.pak"));
  EXPECT_TRUE(Logged("Launching vellumtide..."));
  // Compares positions in the log: the installation must be finished before the game is launched.
  EXPECT_LT(Log().find("Deleting: old.pak"),
            Log().find("Launching vellumtide..."));
}

TEST_F(InstallerRunTest, FailedFileSkipsLaterFoldersButGameStarts) {
  auto addSubfolder = [&](int i) {
    WriteTestFile(staging_ / ("sub" + std::to_string(i)) / "f.pak", "f");
  };
  // Subfolders made before and after the file, so that listings in creation
  // order (or its reverse) put some on each side; hashed listings get more
  // until that holds.
  for (int i = 0; i < 4; ++i) addSubfolder(i);
  WriteTestFile(staging_ / "blocked.pak", "new");
  // A folder where the file should go: no one, root included, can write it.
  WriteTestFile(game_ / "blocked.pak/in-the-way", "x");
  std::vector<std::string> order;
  // Adds at least four more subfolders and lists the folder again after each one, stopping once
  // blocked.pak is neither first nor last. The final listing in order is what the checks below
  // use, so nothing may be added to staging_ after this loop.
  for (int i = 4; i < 64; ++i) {
    addSubfolder(i);
    order = ListingOrder(staging_);
    if (i >= 7 && order.back() != "blocked.pak" &&
        order.front() != "blocked.pak") {
      break;
    }
  }
  const auto blockedAt = std::find(order.begin(), order.end(), "blocked.pak");
  ASSERT_NE(blockedAt, order.end() - 1) << "no subfolder listed after it";

  RunResult run = RunInstaller(staging_.string());

  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(Launched(), "started 0\n");
  // The player hears of it, not only the log.
  EXPECT_NE(run.errorOutput.find(
                "ERROR! The update was not installed in full:\r\n1 file(s) "
                "could not be written, the first: " +
                (game_ / "blocked.pak").string() +
                "\r\nThe game starts as it is.\r\nMore details in "
                "GameUpdate.log"),
            std::string::npos)
      << run.errorOutput;
  EXPECT_TRUE(
      Logged("Update not installed in full: 1 file(s) could not be "
             "written, the first: " +
             (game_ / "blocked.pak").string()));
  EXPECT_EQ(ReadTestFile(staging_ / "blocked.pak"), "new");
  EXPECT_TRUE(fs::is_directory(game_ / "blocked.pak"));
  for (auto it = order.begin(); it != order.end(); ++it) {
    if (it == blockedAt) continue;
    SCOPED_TRACE(*it);
    // Everything listed before the failed file is installed and no longer staged; for everything
    // after it not even the folder is made. With the listing sub0, blocked.pak, sub1, the game
    // gets sub0/f.pak, while sub1/f.pak stays in staging.
    const bool walked = it < blockedAt;
    EXPECT_EQ(fs::exists(game_ / *it / "f.pak"), walked);
    EXPECT_EQ(fs::exists(game_ / *it), walked);
    EXPECT_EQ(fs::exists(staging_ / *it / "f.pak"), !walked);
  }
  EXPECT_TRUE(TempLeftovers(game_).empty());
}

TEST_F(InstallerRunTest, NothingToInstallStillStartsGame) {
  // No folder named, a folder that does not exist, and an existing but empty one. None of them
  // counts as an error, and the game starts each time.
  const std::string sources[] = {"", (tmp_ / "missing").string(),
                                 staging_.string()};
  for (const std::string& source : sources) {
    SCOPED_TRACE(source);
    // The game appends to this file, so a line from the previous round would spoil the comparison.
    fs::remove(tmp_ / "launched.txt");
    RunResult run = RunInstaller(source);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(Launched(), "started 0\n");
    EXPECT_TRUE(Logged("Installing update from " + source));
    EXPECT_TRUE(Logged("Launching vellumtide..."));
  }
}

TEST_F(InstallerRunTest, LogFailureShowsErrorBoxAndDoesNotStartGame) {
  WriteTestFile(staging_ / "new.pak", "new");
  // A source path long enough that its log line cannot fit under the limit.
  const std::string source = staging_.string() + "/" + std::string(150, 'x');

  // With a limit of 100 bytes the first log line already fails, as the path alone has more than
  // 150 characters. The game's own line has only 10 bytes and would fit, so an empty launched.txt
  // means that the game was not started. The limit does not apply to the pipe, so the message
  // still gets through.
  RunResult run = RunInstaller(source, 100);

  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(Launched(), "");
  const std::string box = "Error: ERROR! Installation failed!\r\n";
  const std::size_t at = run.errorOutput.find(box);
  ASSERT_NE(at, std::string::npos) << run.errorOutput;
  const std::size_t end =
      run.errorOutput.find("\r\nMore details in GameUpdate.log", at);
  ASSERT_NE(end, std::string::npos) << run.errorOutput;
  // What stands between the heading and the closing hint must be exactly the system's text for the
  // failed write, with nothing around it.
  EXPECT_EQ(run.errorOutput.substr(at + box.size(), end - at - box.size()),
            std::strerror(EFBIG));
  EXPECT_EQ(ReadTestFile(staging_ / "new.pak"), "new");
}

// The log and the running installer are what the install needs to finish
// and to be told about: no staged file or marker may take them away, and
// what was skipped does not stay staged to come back.
TEST_F(InstallerRunTest, OwnLogAndProgramAreNeverDeletedOrReplaced) {
  installer_ = game_ / "InstallUpdate.exe";  // as the hand-off names it
  fs::copy_file(VT_INSTALL_RUNNER, installer_);
  const std::string program = ReadTestFile(installer_);
  WriteTestFile(staging_ / "GameUpdate.log_del", "");
  WriteTestFile(staging_ / "GameUpdate.log", "planted log");
  WriteTestFile(staging_ / "InstallUpdate.exe_del", "");
  WriteTestFile(staging_ / "InstallUpdate.exe", "next installer");
  WriteTestFile(staging_ / "data/new.pak", "new");

  // Running from the game folder puts the log there, right where the staged GameUpdate.log would
  // land. The checks therefore read the log through HasLogLine, since Logged() looks in work_.
  RunResult run =
      RunInstaller(staging_.string(), RLIM_INFINITY, {}, std::nullopt, game_);

  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.errorOutput, "");
  EXPECT_EQ(Launched(), "started 0\n");
  EXPECT_EQ(ReadTestFile(installer_), program);
  EXPECT_EQ(ReadTestFile(game_ / "InstallUpdate.exe.NEW"), "next installer");
  EXPECT_EQ(ReadTestFile(game_ / "data/new.pak"), "new");
  const fs::path log = game_ / "GameUpdate.log";
  for (const char* name : {"GameUpdate.log_del", "GameUpdate.log"}) {
    EXPECT_TRUE(HasLogLine(log, "Skipping " + (staging_ / name).string() +
                                    ": it names the installer's own log"))
        << name;
  }
  EXPECT_TRUE(HasLogLine(
      log, "Skipping " + (staging_ / "InstallUpdate.exe_del").string() +
               ": it names the running installer"));
  EXPECT_TRUE(HasLogLine(log, "Launching vellumtide..."));
  EXPECT_EQ(ReadTestFile(log).find("planted log"), std::string::npos);
  // Only the data folder remains: the skipped log file and both refused markers have been removed
  // from staging, unlike an ordinary marker, which stays.
  EXPECT_EQ(ListingOrder(staging_), std::vector<std::string>{"data"});
}

// A source folder that another user could have filled, that leads elsewhere,
// or that overlaps the game is not used at all: nothing moves, the player is
// told why, and the game starts on its current version.
TEST_F(InstallerRunTest, UntrustedSourceMovesNothingAndIsTold) {
  // The temporary folder is itself one of the sources below. Closed to others, it can be refused
  // only for containing the game, not for who may enter it.
  fs::permissions(tmp_.path(), fs::perms::owner_all);
  // Writes a different word to launched.txt than the real game does, so a planted program that was
  // moved and started would show up in Launched().
  const std::string planted =
      "#!/bin/sh\necho planted >> '" + (tmp_ / "launched.txt").string() + "'\n";
  auto plant = [&](const fs::path& folder, fs::perms perms) {
    WriteTestFile(folder / "Vellumtide.exe", planted);
    fs::permissions(folder / "Vellumtide.exe", fs::perms::owner_all);
    fs::permissions(folder, perms);
  };
  const fs::path home = tmp_ / "home";
  WriteTestFile(home / "Documents/letter.txt", "dear");
  // The link's target is private to the owner too, which leaves the link itself as the only reason
  // to refuse that source.
  fs::permissions(home, fs::perms::owner_all);
  const fs::path link = tmp_ / "link";
  fs::create_directory_symlink(home, link);
  const fs::path open = tmp_ / "open";
  plant(open, fs::perms::owner_all | fs::perms::group_read |
                  fs::perms::group_exec | fs::perms::others_read |
                  fs::perms::others_exec);
  const fs::path inside = game_ / "update";
  plant(inside, fs::perms::owner_all);
  struct Row {
    fs::path source;
    std::string why;
  };
  std::vector<Row> rows = {
      {open, "other users have access to it"},
      {link, "it is a link or not a folder"},
      {tmp_.path(), "it contains the game folder"},
      {inside, "it lies inside the game folder"},
  };
  const fs::path foreign = tmp_ / "foreign";
  plant(foreign, fs::perms::owner_all);
  // Giving a folder to another user takes privileges, so this row is added only where chown
  // succeeds; the other rows run for every account.
  if (chown(foreign.c_str(), 65534, 65534) == 0) {
    rows.push_back({foreign, "it belongs to another user"});
  }

  for (const Row& row : rows) {
    SCOPED_TRACE(row.source.string());
    fs::remove(tmp_ / "launched.txt");
    // work and launched.txt are left out because each run writes to them. Everything else, sources
    // and game alike, must be the same before and after.
    const TreeSnapshot before =
        SnapshotTree(tmp_.path(), {"work", "launched.txt"});

    RunResult run = RunInstaller(row.source.string());

    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(Launched(), "started 0\n");
    EXPECT_EQ(SnapshotChanges(
                  before, SnapshotTree(tmp_.path(), {"work", "launched.txt"})),
              std::vector<std::string>{});
    const std::string problem =
        "the folder " + row.source.string() + " was not used: " + row.why;
    EXPECT_NE(run.errorOutput.find(
                  "ERROR! The update was not installed in full:\r\n" + problem +
                  "\r\nThe game starts as it is."),
              std::string::npos)
        << run.errorOutput;
    EXPECT_TRUE(Logged("Update not installed in full: " + problem));
  }
}

// No right to write the game folder and nothing to elevate with: not even
// the log can be written, so the player is told on the error channel.
TEST_F(InstallerRunTest, UnwritableGameFolderIsToldWithoutALog) {
  WriteTestFile(staging_ / "new.pak", "new");
  // A read-only mount also stops root, whom permission bits would not keep from writing.
  BindMount readOnly(game_, true);
  if (!readOnly.mounted()) GTEST_SKIP() << "cannot mount here (not root?)";

  RunResult run =
      RunInstaller(staging_.string(), RLIM_INFINITY, {}, std::nullopt, game_);

  readOnly.Release();
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(Launched(), "started 0\n");
  EXPECT_FALSE(fs::exists(game_ / "GameUpdate.log"));
  EXPECT_NE(run.errorOutput.find(
                "ERROR! The update was not installed in full:\r\n1 file(s) "
                "could not be written, the first: " +
                (game_ / "new.pak").string() + "\r\nThe game starts as it is."),
            std::string::npos)
      << run.errorOutput;
  // No log could be written in this folder, so the message must not send the player to one.
  EXPECT_EQ(run.errorOutput.find("More details"), std::string::npos);
  EXPECT_EQ(ReadTestFile(staging_ / "new.pak"), "new");
  EXPECT_FALSE(fs::exists(game_ / "new.pak"));
}

// Started by pkexec (root, PKEXEC_UID, an environment cleared but for what
// the hand-off put on the command line), the installer installs from the
// invoker's folder and starts the game as the invoker: uid, groups, the
// account's own variables and only the desktop session's of the words given.
TEST_F(InstallerRunTest, UnderPkexecTheGameStartsAsTheInvokingUser) {
  const uid_t player = 65534;
  const struct passwd* account = getpwuid(player);
  if (geteuid() != 0 || account == nullptr) {
    GTEST_SKIP() << "needs root and a user " << player;
  }
  // Copied into strings at once, because getpwuid returns storage that a later account lookup may
  // overwrite.
  const std::string name = account->pw_name;
  const std::string home = account->pw_dir;
  const std::string shell = account->pw_shell;
  const gid_t group = account->pw_gid;
  const fs::perms readable = fs::perms::owner_all | fs::perms::group_read |
                             fs::perms::group_exec | fs::perms::others_read |
                             fs::perms::others_exec;
  // The game runs as the player, who must be able to pass through these folders to reach the
  // script. The out folder is open to all so that the script can write its report there.
  fs::permissions(tmp_.path(), readable);
  fs::permissions(game_, readable);
  const fs::path out = tmp_ / "out";
  fs::create_directories(out);
  fs::permissions(out, fs::perms::all);
  // The report has a fixed order that the reading code depends on: the user id on the first line,
  // the group ids on the second, and then one line for each variable.
  WriteTestFile(game_ / "Vellumtide.exe",
                "#!/bin/sh\n{ id -u; id -G; env; } > '" +
                    (out / "game.txt").string() + "'\n");
  fs::permissions(game_ / "Vellumtide.exe", readable);
  WriteTestFile(staging_ / "data/new.pak", "new");
  // The constructor made this folder for the owner alone. It has to belong to the invoking player,
  // as a source owned by another user is refused.
  ASSERT_EQ(chown(staging_.c_str(), player, group), 0);
  const std::vector<std::string> desktop = {
      "DISPLAY=:7", "XAUTHORITY=/home/player/.Xauthority",
      "WAYLAND_DISPLAY=wayland-1", "XDG_RUNTIME_DIR=/run/user/65534",
      "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/65534/bus"};
  std::vector<std::string> words = desktop;
  // These two words do not belong to the desktop session, so they must not reach the game, though
  // they come on the same command line as the five that must.
  words.push_back("LD_PRELOAD=/tmp/evil.so");
  words.push_back("HOME=/root");

  RunResult run = RunInstaller(
      staging_.string(), RLIM_INFINITY, words,
      std::vector<std::string>{"PKEXEC_UID=" + std::to_string(player),
                               "PATH=/usr/sbin:/usr/bin:/sbin:/bin"});

  EXPECT_EQ(run.exitCode, 0) << run.errorOutput;
  EXPECT_EQ(ReadTestFile(game_ / "data/new.pak"), "new");
  std::istringstream lines(ReadTestFile(out / "game.txt"));
  std::string uid, groups;
  std::getline(lines, uid);
  std::getline(lines, groups);
  EXPECT_EQ(uid, std::to_string(player));
  EXPECT_EQ(groups.find(" 0 "), std::string::npos) << groups;
  // With start position 0, rfind matches only at the very beginning, so the player's own group has
  // to be the first one listed.
  EXPECT_NE(groups.rfind(std::to_string(group), 0), std::string::npos)
      << groups;
  std::set<std::string> env;
  for (std::string line; std::getline(lines, line);) env.insert(line);
  std::vector<std::string> expected = desktop;
  expected.push_back("HOME=" + home);
  expected.push_back("USER=" + name);
  expected.push_back("LOGNAME=" + name);
  expected.push_back("SHELL=" + shell);
  expected.push_back("PATH=/usr/local/bin:/usr/bin:/bin");
  // Each line has to be present exactly as given, but the two sets are not compared as equal: the
  // shell that runs the script may add variables of its own, such as PWD. The expected PATH also
  // differs from the one the installer was given.
  for (const std::string& var : expected) EXPECT_EQ(env.count(var), 1u) << var;
  for (const std::string& var : env) {
    EXPECT_FALSE(var.starts_with("LD_PRELOAD=") ||
                 var.starts_with("PKEXEC_UID=") || var == "HOME=/root")
        << var;
  }
}

}  // namespace
}  // namespace vellumtide
