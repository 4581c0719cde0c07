// What the end-to-end tests share: the built programs, two versions of a
// sample game, publishing them with the real publishing tool, a player's
// game folder, comparing folders, and `vellumtide-publish serve` as a
// process of its own.
#pragma once

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace vellumtide {

// The programs of the build the tests belong to.
std::filesystem::path UpdaterBinary();
// True in the tests' runs with the line-rate setting on (the environment
// variable VT_TEST_LINE_RATE, which tests/CMakeLists.txt sets for them):
// the fixtures' runs and UpdaterBinary then stream through the transfer
// engine.
bool LineRateRun();
std::filesystem::path PublishBinary();
// Runs vellumtide-publish with args. Raises std::runtime_error with the
// tool's output when it fails.
void RunPublishTool(const std::vector<std::string>& args);

// The updater built with the public key of VT_TEST_SIGNING_KEY.
std::filesystem::path SignedUpdaterBinary();
// The updater built with the tests' root of trust (VT_TEST_ROOT_DIR/root1,
// whose keys lie beside it) instead of a key.
std::filesystem::path RootedUpdaterBinary();
// The updater that checks local files through the check cache, whatever
// VELLUMTIDE_CHECK_CACHE is.
std::filesystem::path CachedUpdaterBinary();
// The signed updater that fetches changed files as patches, whatever
// VELLUMTIDE_PATCHES is.
std::filesystem::path PatchesUpdaterBinary();
// The updater whose update host is this build's written "https://"; built
// only with a test CA.
std::filesystem::path HttpsUpdaterBinary();

// The sample game's launcher: a script that prints and appends the first
// line of version.txt to kStartedFile beside it, once per start.
inline constexpr char kGameProgram[] = "Vellumtide.exe";
inline constexpr char kStartedFile[] = "started.txt";
// How a new installer is published: install mode writes it beside the
// running one as kNewInstaller + ".NEW".
inline constexpr char kNewInstaller[] = "INSTALLUPDATE.EXE";

// Two versions of a sample game (113 files or more in folders, the launcher
// and "InstallUpdate.exe", a copy of the updater). Version 2 changes files
// (each to a new length), adds some in a new folder, deletes one and, with
// newInstaller, ships kNewInstaller: the updater with bytes appended, a
// different file that still runs.
struct SampleVersions {
  std::filesystem::path v1;
  std::filesystem::path v2;
  // List names ("\" between folders) of the files an update from 1 to 2
  // downloads: changed or new in 2.
  std::vector<std::string> fetched;
  // List names of the files that 1 has and 2 has not.
  std::vector<std::string> deleted;
};
SampleVersions MakeSampleVersions(const std::filesystem::path& root,
                                  bool newInstaller);

// Publishes both versions into site with `vellumtide-publish pack` (version
// 2 against version 1, so that deletions are published), with packOptions
// added to both (--sign KEYFILE, say). Raises std::runtime_error with the
// tool's output when it fails.
void PublishVersions(const SampleVersions& versions,
                     const std::filesystem::path& site,
                     const std::vector<std::string>& packOptions = {});

// Copies a version's folder as a player's game folder and writes server.txt
// with the version server's address; the installer, InstallUpdate.exe,
// comes with the game beside it.
void InstallGame(const std::filesystem::path& version,
                 const std::filesystem::path& game,
                 const std::string& serverAddress);

// Where actual differs from expected, one readable line per file (missing,
// unexpected, different content); relative paths in extras ("/" between
// folders) may be in actual only. Empty when equal byte for byte.
std::vector<std::string> TreeDifferences(const std::filesystem::path& expected,
                                         const std::filesystem::path& actual,
                                         const std::set<std::string>& extras);

// True when something accepts TCP connections on 127.0.0.1:port.
bool LoopbackPortListens(int port);

// A list name ("\" between folders) as a path below root.
std::filesystem::path ListNamePath(const std::filesystem::path& root,
                                   const std::string& name);

// The built updater as a player starts it in the game folder game, with TEMP
// set to temp and no display, so on its terminal front-end: through pipes,
// or a pseudo-terminal with terminal. args go after the program's name.
std::unique_ptr<ChildProcess> StartPlayerUpdater(
    const std::filesystem::path& game, const std::filesystem::path& temp,
    bool terminal, const std::vector<std::string>& args = {},
    const std::filesystem::path& updater = UpdaterBinary());

// `vellumtide-publish serve SITE` on 127.0.0.1, from construction until
// destruction; port 0 picks a free one. Raises std::runtime_error when it
// does not come up.
class PublishServeProcess {
 public:
  // extraArgs go on serve's command line (e.g. "--reports-only").
  PublishServeProcess(const std::filesystem::path& site,
                      const std::filesystem::path& reports, int port,
                      const std::vector<std::string>& extraArgs = {});
  // vellumtide-publish with args, "serve" first (a collector that keeps its
  // reports elsewhere, say); "--port 0" picks a free port.
  explicit PublishServeProcess(const std::vector<std::string>& args);
  int port() const { return port_; }
  std::string hostPort() const;
  // Its request log so far: one line per request.
  std::string Output() const { return child_.Output(); }

 private:
  ChildProcess child_;
  int port_ = 0;
};

}  // namespace vellumtide
