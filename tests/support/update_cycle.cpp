/*
 * Sets the stage for an update from publishing to the player's folder. MakeSampleVersions writes
 * two versions and lists what an update should fetch and delete, PublishVersions packs both into a
 * site, PublishServeProcess serves a site, and InstallGame with StartPlayerUpdater makes the
 * player's side; TreeDifferences compares the result with the expected folder. The steps hand over
 * through folders on disk, so a version must exist before it is packed or installed. A failed tool
 * run or server start throws, while TreeDifferences returns what it finds.
 */
#include "support/update_cycle.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>

#include "support/temp_dir.h"

namespace vellumtide {

namespace fs = std::filesystem;

namespace {

constexpr auto kToolTimeout = std::chrono::seconds(60);

// Bytes that differ per seed and compress a little, like game data.
std::string Pattern(unsigned seed, std::size_t size) {
  std::string bytes(size, '\0');
  unsigned state = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < size; ++i) {
    // state moves on once per eight bytes. Bytes 0 to 3 of a group share one value, which is what
    // compresses; bytes 4 to 7 add their index, so for i = 12 the byte is (state >> 16) + 12, cut
    // to its low eight bits.
    if (i % 8 == 0) state = state * 1103515245u + 12345u;
    bytes[i] = static_cast<char>((state >> 16) + (i % 8 < 4 ? 0 : i));
  }
  return bytes;
}

std::string Numbered(const char* format, int i) {
  char name[64];
  std::snprintf(name, sizeof name, format, i);
  return name;
}

void Append(const fs::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::app);
  out << bytes;
  if (!out) throw std::runtime_error("cannot append to " + file.string());
}

// The files below root, by relative path with "/" between folders.
std::map<std::string, fs::path> FilesBelow(const fs::path& root) {
  std::map<std::string, fs::path> files;
  // recursive_directory_iterator throws on a missing folder; an empty map lets TreeDifferences
  // list each expected file as missing instead.
  if (!fs::exists(root)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_directory()) {
      files[fs::relative(entry.path(), root).generic_string()] = entry.path();
    }
  }
  return files;
}

}  // namespace

void RunPublishTool(const std::vector<std::string>& args) {
  ChildProcess tool({PublishBinary(), args, {}, {}, false});
  const bool ended = tool.WaitForOutputEnd(kToolTimeout);
  const std::optional<int> status = tool.Wait(kToolTimeout);
  // status is a wait status, not an exit code: a tool killed by a signal has no exit code and
  // counts as failed, as does one that outlasts either timeout.
  if (!ended || !status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    throw std::runtime_error("vellumtide-publish failed: " + tool.Output());
  }
}

// The variable only has to exist; even "0" or an empty value turns the setting on.
bool LineRateRun() { return std::getenv("VT_TEST_LINE_RATE") != nullptr; }

// InstallGame and MakeSampleVersions copy this program and StartPlayerUpdater runs it by default,
// so the line-rate setting switches all of them together.
fs::path UpdaterBinary() {
  if (LineRateRun()) {
    return fs::path(VT_BINARY_DIR) / "tests/vellumtide-updater-line-rate";
  }
  return fs::path(VT_BINARY_DIR) / "programs/updater/vellumtide-updater";
}

fs::path SignedUpdaterBinary() {
  return fs::path(VT_BINARY_DIR) / "tests/vellumtide-updater-signed";
}

fs::path RootedUpdaterBinary() {
  return fs::path(VT_BINARY_DIR) / "tests/vellumtide-updater-rooted";
}

fs::path CachedUpdaterBinary() {
  return fs::path(VT_BINARY_DIR) / "tests/vellumtide-updater-cached";
}

fs::path PatchesUpdaterBinary() {
  return fs::path(VT_BINARY_DIR) / "tests/vellumtide-updater-patches";
}

fs::path HttpsUpdaterBinary() {
  return fs::path(VT_BINARY_DIR) / "tests/vellumtide-updater-https";
}

fs::path PublishBinary() {
  return fs::path(VT_BINARY_DIR) / "tools/publish/vellumtide-publish";
}

bool LoopbackPortListens(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok =
      connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

fs::path ListNamePath(const fs::path& root, const std::string& name) {
  std::string relative = name;
  // On POSIX systems a backslash is an ordinary character in a file name, so sounds\sfx007.ogg
  // would otherwise name a single file directly in root.
  std::replace(relative.begin(), relative.end(), '\\', '/');
  return root / relative;
}

SampleVersions MakeSampleVersions(const fs::path& root, bool newInstaller) {
  SampleVersions versions{root / "v1", root / "v2", {}, {}};
  const fs::path& v1 = versions.v1;
  // The seeds stay apart (1 to 40, 101 to 140, 201 to 230), so no two of these files share one.
  // Sizes grow with i: map001.dat has 231 bytes, map040.dat 1440.
  for (int i = 1; i <= 40; ++i) {
    WriteTestFile(v1 / Numbered("data/maps/map%03d.dat", i),
                  Pattern(i, 200 + 31 * i));
    WriteTestFile(v1 / Numbered("data/textures/tex%03d.png", i),
                  Pattern(100 + i, 300 + 17 * i));
  }
  for (int i = 1; i <= 30; ++i) {
    WriteTestFile(v1 / Numbered("sounds/sfx%03d.ogg", i),
                  Pattern(200 + i, 100 + 53 * i));
  }
  WriteTestFile(v1 / "config/game.cfg", "difficulty=normal\r\n");
  WriteTestFile(v1 / "version.txt", "1\n");
  WriteTestFile(v1 / kGameProgram,
                "#!/bin/sh\n"
                "cd \"$(dirname \"$0\")\" || exit 1\n"
                "version=$(head -n 1 version.txt)\n"
                "echo \"Vellumtide $version started\"\n"
                "echo \"$version\" >>" +
                    std::string(kStartedFile) + "\n");
  // The launcher is a script and needs its execute bit before the copy below, which passes it on
  // to version 2.
  fs::permissions(v1 / kGameProgram, fs::perms::owner_all);

  const fs::path& v2 = versions.v2;
  // Version 2 starts as a full copy, so a file not touched from here on is the same in both. Each
  // change below must also go into fetched or deleted, or the lists no longer describe the update.
  fs::copy(v1, v2, fs::copy_options::recursive);
  for (int i : {3, 17, 29}) {
    const std::string name = Numbered("data/maps/map%03d.dat", i);
    // These get 1503, 1517 and 1529 bytes, above the 1440 of the largest map in version 1, so the
    // length changes each time.
    WriteTestFile(v2 / name, Pattern(1000 + i, 1500 + i));
    versions.fetched.push_back(Numbered("data\\maps\\map%03d.dat", i));
  }
  WriteTestFile(v2 / "sounds/sfx007.ogg", Pattern(2007, 4321));
  versions.fetched.push_back("sounds\\sfx007.ogg");
  // 17 bytes against 2 in version 1; the launcher reads the first line alone and so still prints
  // 2.
  WriteTestFile(v2 / "version.txt", "2\nsecond release\n");
  versions.fetched.push_back("version.txt");
  for (int i = 1; i <= 3; ++i) {
    WriteTestFile(v2 / Numbered("data/music/theme%d.ogg", i),
                  Pattern(3000 + i, 5000 * i));
    versions.fetched.push_back(Numbered("data\\music\\theme%d.ogg", i));
  }
  fs::remove(v2 / "data/textures/tex040.png");
  versions.deleted.push_back("data\\textures\\tex040.png");
  if (newInstaller) {
    fs::copy_file(UpdaterBinary(), v2 / kNewInstaller);
    Append(v2 / kNewInstaller, "installer of version 2\n");
    versions.fetched.push_back(kNewInstaller);
  }
  return versions;
}

void PublishVersions(const SampleVersions& versions, const fs::path& site,
                     const std::vector<std::string>& packOptions) {
  std::vector<std::string> first = {
      "pack", "--game", versions.v1.string(), "--version",
      "1",    "--out",  site.string()};
  std::vector<std::string> second = {
      "pack",  "--game",      versions.v2.string(), "--version",         "2",
      "--out", site.string(), "--previous",         versions.v1.string()};
  first.insert(first.end(), packOptions.begin(), packOptions.end());
  second.insert(second.end(), packOptions.begin(), packOptions.end());
  // Version 1 goes first; when it fails, the exception keeps version 2 from being packed.
  RunPublishTool(first);
  RunPublishTool(second);
}

void InstallGame(const fs::path& version, const fs::path& game,
                 const std::string& serverAddress) {
  // Without an overwrite option the copy throws on a file that already exists, so game must not
  // hold the version's files yet.
  fs::copy(version, game, fs::copy_options::recursive);
  // The installer comes with the game, not with its versions.
  fs::copy_file(UpdaterBinary(), game / "InstallUpdate.exe");
  WriteTestFile(game / "server.txt", serverAddress + "\r\n");
}

std::vector<std::string> TreeDifferences(const fs::path& expected,
                                         const fs::path& actual,
                                         const std::set<std::string>& extras) {
  const std::map<std::string, fs::path> want = FilesBelow(expected);
  const std::map<std::string, fs::path> have = FilesBelow(actual);
  std::vector<std::string> differences;
  for (const auto& [name, path] : want) {
    const auto found = have.find(name);
    if (found == have.end()) {
      differences.push_back("missing: " + name);
    } else if (ReadTestFile(found->second) != ReadTestFile(path)) {
      differences.push_back("different: " + name);
    }
  }
  for (const auto& [name, path] : have) {
    // extras excuse only files that expected lacks; a file of expected that is missing or
    // different is reported even when listed there.
    if (!want.count(name) && !extras.count(name)) {
      differences.push_back("unexpected: " + name);
    }
  }
  return differences;
}

std::unique_ptr<ChildProcess> StartPlayerUpdater(
    const fs::path& game, const fs::path& temp, bool terminal,
    const std::vector<std::string>& args, const fs::path& updater) {
  ChildOptions options;
  options.program = updater;
  options.args = args;
  options.workingDir = game;
  options.env = {{"TEMP", temp.string()},
                 {"DISPLAY", std::nullopt},
                 {"WAYLAND_DISPLAY", std::nullopt},
                 {"QT_QPA_PLATFORM", std::nullopt}};
  options.terminal = terminal;
  return std::make_unique<ChildProcess>(options);
}

namespace {

std::vector<std::string> ServeArgs(const fs::path& site,
                                   const fs::path& reports, int port,
                                   const std::vector<std::string>& extraArgs) {
  std::vector<std::string> args = {"serve",     site.string(),
                                   "--port",    std::to_string(port),
                                   "--reports", reports.string()};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  return args;
}

}  // namespace

PublishServeProcess::PublishServeProcess(
    const fs::path& site, const fs::path& reports, int port,
    const std::vector<std::string>& extraArgs)
    : PublishServeProcess(ServeArgs(site, reports, port, extraArgs)) {}

PublishServeProcess::PublishServeProcess(const std::vector<std::string>& args)
    : child_({PublishBinary(), args, {}, {}, false}) {
  // The text awaited below comes after the port in the output, so once it is there the number has
  // been printed in full.
  const std::string marker = "on http://127.0.0.1:";
  const std::optional<std::size_t> at =
      child_.WaitForOutput("/ (reports to ", 0, std::chrono::seconds(10));
  const std::string output = child_.Output();
  const std::size_t portAt = output.find(marker);
  if (!at || portAt == std::string::npos) {
    throw std::runtime_error("vellumtide-publish serve did not start: " +
                             output);
  }
  // stoi stops at the first character that is no digit: "40123/ (reports to " gives 40123. This is
  // how a requested port 0 becomes the real one.
  port_ = std::stoi(output.substr(portAt + marker.size()));
}

std::string PublishServeProcess::hostPort() const {
  return "127.0.0.1:" + std::to_string(port_);
}

}  // namespace vellumtide
