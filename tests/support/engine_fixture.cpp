/*
 * Builds sample games and publishes them in the site's layout, then drives an updater form against
 * a loopback server that serves them. SampleFile lists are the common source: the game folder, the
 * packed files and the file list are all derived from them. The fixture's constructor starts the
 * serving and builds the form; after that a test publishes files, ticks the form and looks at the
 * run's state, the log or the requests the server recorded.
 */
#include "support/engine_fixture.h"

#include <algorithm>

#include "codec/md5_digest.h"
#include "lib/crit_sect.h"
#include "net/http_state.h"
#include "support/update_cycle.h"
#include "support/wait_until.h"
#include "tools/publish/site/packed_file.h"
#include "tools/publish/site/site_layout.h"
#include "trust/sha256.h"

namespace vellumtide {

using publish::FileListEntry;
using publish::FormatFileList;
using publish::ListHash;
using publish::PackedFileRelativePath;
using publish::PackFile;
using publish::VersionFolder;

namespace fs = std::filesystem;

namespace {

bool IsReport(const RecordedRequest& r) {
  return r.method == "POST" && r.path == "/updatefailed";
}

}  // namespace

// The result depends on count alone, so two calls give the same files. File 4 is f1004.dat in the
// top folder and holds "file 4", a newline and 52 times the letter e (4 * 13). The number in the
// first line keeps contents distinct even where i % 17 is 0 and no padding follows.
std::vector<SampleFile> SampleGame(int count) {
  std::vector<SampleFile> files;
  for (int i = 0; i < count; ++i) {
    const std::string folder = i % 3 == 0   ? "data\\ui\\"
                               : i % 3 == 1 ? ""
                                            : "bin\\";
    std::string content = "file " + std::to_string(i) + "\n";
    content.append(static_cast<std::size_t>(i % 17) * 13,
                   static_cast<char>('a' + i % 26));
    files.push_back(
        {folder + "f" + std::to_string(1000 + i) + ".dat", content});
  }
  return files;
}

// The hash is taken over the plain content, while the two sizes are the packed one first and the
// plain one second.
FileListEntry ListEntry(const SampleFile& file) {
  return {file.name, ListHash(file.content.data(), file.content.size()),
          static_cast<std::int64_t>(PackFile(file.content).size()),
          static_cast<std::int64_t>(file.content.size())};
}

std::string ListText(const std::vector<SampleFile>& files) {
  std::vector<FileListEntry> entries;
  for (const SampleFile& file : files) entries.push_back(ListEntry(file));
  return FormatFileList(entries);
}

fs::path NativePath(const fs::path& root, const std::string& name) {
  std::string relative = name;
  for (char& c : relative) {
    if (c == '\\') c = '/';
  }
  return root / relative;
}

void PublishVersion(const fs::path& root, int version,
                    const std::vector<SampleFile>& files) {
  const fs::path dir = VersionFolder(root, version);
  for (const SampleFile& file : files) {
    WriteTestFile(dir / PackedFileRelativePath(file.name),
                  PackFile(file.content));
  }
  WriteTestFile(dir / kFileListName, ListText(files));
}

void WriteGame(const fs::path& root, const std::vector<SampleFile>& files) {
  for (const SampleFile& file : files) {
    WriteTestFile(NativePath(root, file.name), file.content);
  }
}

// from, patch and to are the files' whole bytes, not paths. The source gets both an MD5 and a
// SHA-256, the patch and the result a SHA-256 only.
PatchEntry PatchEntryOf(const std::string& name, std::int32_t fromVersion,
                        const std::string& from, const std::string& patch,
                        const std::string& to) {
  const auto sha = [](const std::string& bytes) {
    return Sha256Hex(Sha256(bytes.data(), bytes.size()));
  };
  std::string md5 = MD5Hex(from.data(), static_cast<std::int32_t>(from.size()));
  // Turns upper-case hex digits into lower case, so that sourceMd5 has one spelling whichever case
  // MD5Hex gives.
  for (char& c : md5) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  PatchEntry e;
  e.name = name;
  e.fromVersion = fromVersion;
  e.sourceSize = static_cast<std::int64_t>(from.size());
  e.sourceMd5 = md5;
  e.sourceSha256 = sha(from);
  e.patchSize = static_cast<std::int64_t>(patch.size());
  e.patchSha256 = sha(patch);
  e.resultSize = static_cast<std::int64_t>(to.size());
  e.resultSha256 = sha(to);
  return e;
}

// An id that is not in the table gives false, just as a running request does, so false alone does
// not mean that the request is still running.
bool RequestEnded(RequestService& requests, std::int32_t id) {
  THTTPState& state = requests.state();
  CritSectGuard guard(state.HTTPLock);
  for (const TRequest& r : state.Requests) {
    if (r.id != id) continue;
    // Relaxed order is enough, as only the status itself is used and no other field is read on the
    // strength of it.
    return IsFinal(r.status.load(std::memory_order_relaxed));
  }
  return false;
}

// Requests that have ended but wait to be collected do not count, so true does not mean that the
// table is empty.
bool NoRequestUnderWay(RequestService& requests) {
  THTTPState& state = requests.state();
  CritSectGuard guard(state.HTTPLock);
  for (const TRequest& r : state.Requests) {
    const TRequestStatus status = r.status.load(std::memory_order_relaxed);
    if (status == TRequestStatus::kStarted ||
        status == TRequestStatus::kReceiving) {
      return false;
    }
  }
  return true;
}

// The members are complete before this body runs, so the working folder and TEMP already point at
// the test's folders when RebuildForm makes the environment.
EngineTest::EngineTest() {
  server_.ServeFolder(site_.path(), "/");
  RebuildForm(Settings());
  form_->Activate();
}

UpdateSettings EngineTest::Settings() const {
  UpdateSettings settings = BuiltUpdateSettings();
  // Line rate is on when either the built settings or this test run asks for it; RebuildForm then
  // starts the transfers and hands them to the environment.
  settings.lineRate = settings.lineRate || LineRateRun();
  settings.UpdateHost = server_.hostPort();
  settings.targetVersion = kVersion;
  return settings;
}

void EngineTest::RebuildForm(const UpdateSettings& settings) {
  // The old form must go first: it was built on *env_, and emplace destroys that object. view_ is
  // not cleared, so what earlier forms told it stays recorded.
  form_.reset();
  env_.emplace(
      RealUpdateEnv(modules_.requests(),
                    settings.lineRate ? modules_.StartTransfers() : nullptr));
  form_ = std::make_unique<TMainForm>(view_, settings, *env_);
}

// Members are destroyed in reverse order, so form_ goes before the view_ and env_ it was built on.
EngineTest::~EngineTest() = default;

bool EngineTest::TickUntil(const std::function<bool()>& done,
                           std::chrono::milliseconds limit) {
  return WaitUntil(
      [&] {
        form_->Tick();
        return done();
      },
      limit, std::chrono::milliseconds(1));
}

// True means only that the run came to rest within TickUntil's default limit. A failed run gives
// true as well, so a test that expects success must check the stage too.
bool EngineTest::RunToRest() {
  return TickUntil([this] {
    const TUpdateStage stage = state().updateState;
    return stage == TUpdateStage::kAwaitingUpdate ||
           stage == TUpdateStage::kFailed;
  });
}

std::string EngineTest::Log() const {
  return ReadTestFile(game_ / "updating.log");
}

fs::path EngineTest::StagingPath() const { return temp_ / "VellumtideUpdate"; }

std::vector<RecordedRequest> EngineTest::Reports() const {
  std::vector<RecordedRequest> reports;
  for (const RecordedRequest& r : server_.Requests()) {
    if (IsReport(r)) reports.push_back(r);
  }
  return reports;
}

// Only reports count towards count, not the GETs recorded beside them. The list is read afresh
// after the wait, so it can be longer than count if more reports came in.
std::vector<RecordedRequest> EngineTest::WaitForReports(
    std::size_t count, std::chrono::milliseconds timeout) {
  server_.WaitForRequests(
      [count](const std::vector<RecordedRequest>& requests) {
        return static_cast<std::size_t>(std::count_if(
                   requests.begin(), requests.end(), IsReport)) >= count;
      },
      timeout);
  return Reports();
}

std::vector<std::string> EngineTest::GetPaths() const {
  std::vector<std::string> paths;
  for (const RecordedRequest& r : server_.Requests()) {
    if (r.method == "GET") paths.push_back(r.path);
  }
  return paths;
}

// Writing below site_ is enough, since the constructor already has the server serve that folder.
void EngineTest::Serve(const std::vector<SampleFile>& files) {
  PublishVersion(site_.path(), kVersion, files);
}

}  // namespace vellumtide
