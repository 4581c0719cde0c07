// Collecting downloads: the packed-file checks, inflating and staging.
#include "engine/unpack_download.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>

#include "engine/file_list.h"
#include "engine/update_state.h"
#include "lib/exceptions.h"
#include "net/http_requests.h"
#include "support/engine_fixture.h"
#include "support/label_texts.h"
#include "support/log_text.h"
#include "support/wait_until.h"
#include "tools/publish/site/packed_file.h"
#include "tools/publish/site/site_layout.h"

namespace vellumtide {

using publish::FileListEntry;
using publish::FormatFileList;
using publish::PackedFileRelativePath;
using publish::PackFile;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Overwrites the first four bytes with length, lowest byte first, and leaves the rest of the
// packed bytes and their count as they were, so a size check on the packed file still passes. For
// 8000 (0x1F40) the bytes become 40 1F 00 00. The text must hold at least four bytes, because the
// loop writes by index and adds nothing. It is taken by value, so the caller's copy keeps its true
// header.
std::string WithHeaderLength(std::string packed, std::uint32_t length) {
  for (int i = 0; i < 4; ++i) {
    packed[static_cast<std::size_t>(i)] =
        static_cast<char>((length >> (8 * i)) & 0xFF);
  }
  return packed;
}

class UnpackDownloadTest : public EngineTest {};

// Each row publishes one extra file whose served body is spoiled in its own way, runs the update
// to rest, then compares the label, the log, the staging folder and the number of reports. The
// other published files equal the game folder's, so only the extra file is in question.
TEST_F(UnpackDownloadTest, PackedFilesAreCheckedInflatedAndStaged) {
  const std::string name = "deep\\er\\target.bin";
  const fs::path staged = NativePath(StagingPath(), name);
  const std::string text(400, 'v');
  // One row: content is what the list promises, and body turns its correctly packed form into what
  // the server hands out. The last two fields are the expected log text and label.
  struct Case {
    const char* what;
    std::string content;
    std::function<std::string(const std::string&)> body;  // from the packed
    // Set where the body's length differs from that of the packed content. Without it the packed
    // size check would end the run first, and the check the row is after would not be reached.
    bool listBodyLength;  // the list gives the body's length
    // May hold @short and @packed, which stand for the sizes of the served body and of the correct
    // packed file. Those depend on how well the content packs, so they are filled in while the
    // test runs.
    std::string logLine;
    std::string label;
  };
  // The header rows bracket a limit: 268435455 (0x0FFFFFFF) is still compared with the listed 400,
  // while one more, or 0xFFFFFFFF, ends in an assertion.
  const Case cases[] = {
      {"one byte short", text,
       [](const std::string& p) { return p.substr(0, p.size() - 1); }, false,
       "ERROR: Packed size mismatch: @short <> @packed for " + name + "\r\n",
       Failed(kDownloadError)},
      // A header that disagrees with the list is refused before inflating,
      // the largest length the header may give included.
      {"header 268435455", text,
       [](const std::string& p) { return WithHeaderLength(p, 268435455); },
       false, "ERROR: Unpacked size mismatch: 268435455 <> 400 for " + name,
       Failed(kInternalError)},
      {"header 268435456", text,
       [](const std::string& p) { return WithHeaderLength(p, 268435456); },
       false, "Fatal error: Assertion failure (", Failed(kInternalError)},
      {"header -1", text,
       [](const std::string& p) { return WithHeaderLength(p, 0xFFFFFFFFu); },
       false, "Fatal error: Assertion failure (", Failed(kInternalError)},
      {"header 0 before 10 bytes", "0123456789",
       [](const std::string& p) { return WithHeaderLength(p, 0); }, false,
       "ERROR: Unpacked size mismatch: 0 <> 10 for " + name,
       Failed(kInternalError)},
      {"listed length, other content", text,
       [](const std::string&) { return PackFile(std::string(400, 'w')); }, true,
       "ERROR: Unpacked hash mismatch: ", Failed(kInternalError)},
      // A packed size within what 8000 bytes may pack to: the list is
      // taken, and the inflating stops at the listed size.
      {"header and list say 8000, the stream gives 4 MiB",
       std::string(8000, 'c'),
       [](const std::string&) {
         // 4 << 20 is 4194304 bytes of one letter, which pack very small. The header says 8000
         // just as the list does, so the header check has nothing to object to and only the count
         // kept while inflating can stop it.
         return WithHeaderLength(PackFile(std::string(4 << 20, 'b')), 8000);
       },
       true, "ERROR: Unpacked data passes the listed size of 8000 for " + name,
       Failed(kInternalError)},
      {"the stream gives less than header and list", text,
       [](const std::string&) {
         // Header and list agree on 400, so the missing byte shows only once the stream has been
         // inflated to 399.
         return WithHeaderLength(PackFile(std::string(399, 'v')), 400);
       },
       true, "ERROR: Unpacked size mismatch: 399 <> 400 for " + name,
       Failed(kInternalError)},
      {"corrupt stream", text,
       [](const std::string& p) {
         // The header and the total length are kept, so both size checks pass and the inflating
         // itself meets the bad bytes.
         return p.substr(0, kPackedHeaderSize) +
                std::string(p.size() - kPackedHeaderSize, '\xFF');
       },
       false, "Fatal error: data error\r\n", Failed(kInternalError)},
      {"shorter than a header", text,
       [](const std::string&) { return std::string("abcde"); }, true,
       "Fatal error: Assertion failure (", Failed(kInternalError)},
  };
  auto published = SampleGame(100);
  WriteGame(game_.path(), published);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the previous row staged, so the checks below see only this row's outcome.
    fs::remove_all(StagingPath());
    // What an earlier run left under the name: replaced or, since it is not
    // what the list names, removed; never installed.
    WriteTestFile(staged, "an older download");
    // Goes in at the front so that entries[0] below is this file; it is erased again once the site
    // is written, leaving the plain game for the next row.
    published.insert(published.begin(), {name, c.content});
    Serve(published);
    const std::string packed = PackFile(c.content);
    const std::string body = c.body(packed);
    // Has to follow Serve, which publishes the properly packed file under this same path.
    WriteTestFile(site_ / ("update/57/" + PackedFileRelativePath(name)), body);
    if (c.listBodyLength) {
      std::vector<FileListEntry> entries;
      for (const SampleFile& f : published) entries.push_back(ListEntry(f));
      // Only the packed size is changed. The entry's unpacked size and hash still describe
      // c.content, which is what the later checks compare against.
      entries[0].packedSize = static_cast<std::int64_t>(body.size());
      WriteTestFile(site_ / "update/57/filelist", FormatFileList(entries));
    }
    published.erase(published.begin());
    // Earlier rows have sent reports too, so the count is taken before the run and compared as a
    // difference.
    const std::size_t reports = Reports().size();

    form_->Activate();
    // The previous row left the run at rest in a failure; setting the stage by hand starts it
    // again from the beginning.
    state().updateState = TUpdateStage::kStart;
    ASSERT_TRUE(RunToRest());
    EXPECT_EQ(view_.label(), c.label);
    std::string line = c.logLine;
    if (auto at = line.find("@short"); at != std::string::npos) {
      line.replace(at, 6, std::to_string(body.size()));
    }
    if (auto at = line.find("@packed"); at != std::string::npos) {
      line.replace(at, 7, std::to_string(packed.size()));
    }
    const std::string log = Log();
    EXPECT_TRUE(Contains(log, line)) << log;
    if (c.label == kComplete) {
      EXPECT_EQ(ReadTestFile(staged), c.content);
      EXPECT_TRUE(Contains(
          log, "Unpacking " + staged.string() + ", size: " +
                   std::to_string(body.size() - kPackedHeaderSize) + " -> "));
      EXPECT_EQ(Reports().size(), reports);
    } else {
      // This covers the planted older download as well: a failed run must not leave it for the
      // installer.
      EXPECT_FALSE(fs::exists(staged));
      EXPECT_EQ(WaitForReports(reports + 1).size(), reports + 1);
    }
    // An internal error must leave a trace of its cause: a source position in unpack_download.cpp,
    // or one of the two fatal messages.
    if (c.label == Failed(kInternalError)) {
      EXPECT_TRUE(Contains(log, "unpack_download.cpp, line ") ||
                  Contains(log, "Fatal error: data error") ||
                  Contains(log,
                           "Fatal error: unpacked file does not match "
                           "the list\r\n"));
    }
  }
}

TEST_F(UnpackDownloadTest, FoldersAreCreatedAndStagedCopiesReplaced) {
  auto published = SampleGame(100);
  WriteGame(game_.path(), published);
  const SampleFile fresh{"new\\deeper\\x.dat", "fresh content"};
  const SampleFile old{"old.dat", "current content"};
  published.push_back(fresh);
  published.push_back(old);
  Serve(published);
  // Its content differs from the published one, so the comparison at the end shows that the copy
  // was replaced and not merely kept.
  WriteTestFile(StagingPath() / "old.dat", "an older download");

  ASSERT_TRUE(RunToRest());
  EXPECT_EQ(view_.label(), kComplete);
  EXPECT_EQ(ReadTestFile(NativePath(StagingPath(), fresh.name)), fresh.content);
  EXPECT_EQ(ReadTestFile(StagingPath() / "old.dat"), old.content);
}

// A file that cannot be saved (no folder for it, a full disk) fails the
// download instead of counting as staged, and no part of it stays for the
// installer to copy over the game.
TEST_F(UnpackDownloadTest, AFileThatCannotBeSavedFailsTheDownload) {
  // Saving is blocked in two ways. For blocked\y.dat a plain file sits where the folder should be,
  // so both creating the folder and saving fail. For dir.dat the parent folder is there but a
  // folder holds the file's own name, so only saving fails.
  const SampleFile blocked{"blocked\\y.dat", "cannot be saved"};
  const SampleFile folder{"dir.dat", "a folder has this name"};
  const std::string blockedPath = NativePath(StagingPath(), blocked.name);
  const std::string folderPath = (StagingPath() / "dir.dat").string();
  struct Case {
    SampleFile file;
    std::vector<std::string> logged;
    // A line that must be missing from the log; when empty, the check is skipped.
    std::string notLogged;
  };
  const Case cases[] = {
      {blocked,
       {"ERROR! Can't create dir for " + blockedPath,
        "ERROR! Failed to save file to " + blockedPath},
       ""},
      {folder,
       {"ERROR! Failed to save file to " + folderPath},
       "ERROR! Can't create dir for " + folderPath},
  };
  const auto game = SampleGame(100);
  WriteGame(game_.path(), game);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.name);
    auto published = game;
    published.push_back(c.file);
    Serve(published);
    const std::size_t reports = Reports().size();

    form_->Activate();
    state().updateState = TUpdateStage::kStart;
    // The obstacles go in once the list has cleared the staging folder of
    // what it does not name, before any download is unpacked.
    ASSERT_TRUE(TickUntil(
        [this] { return state().updateState == TUpdateStage::kDownloading; }));
    // Both obstacles are set up in both rounds, whichever file is published. One may remain from
    // the round before, hence the test for existence.
    if (!fs::exists(StagingPath() / "blocked")) {
      WriteTestFile(StagingPath() / "blocked", "a file, not a folder");
    }
    fs::create_directories(StagingPath() / "dir.dat");
    ASSERT_TRUE(RunToRest());
    EXPECT_EQ(view_.label(), Failed(kDownloadError));
    const std::string log = Log();
    for (const std::string& line : c.logged) {
      EXPECT_TRUE(Contains(log, line)) << line;
    }
    if (!c.notLogged.empty()) {
      EXPECT_FALSE(Contains(log, c.notLogged));
    }
    EXPECT_EQ(WaitForReports(reports + 1).size(), reports + 1);
  }
  // The failed saves must not have removed or overwritten what stood in their way.
  EXPECT_EQ(ReadTestFile(StagingPath() / "blocked"), "a file, not a folder");
  EXPECT_TRUE(fs::is_directory(folderPath));
}

// A download still running when its run failed belongs to that run: Retry
// abandons it, and the new run fetches the file again for itself.
TEST_F(UnpackDownloadTest, DownloadRunningAtAFailureIsAbandonedByRetry) {
  auto published = SampleGame(100);
  WriteGame(game_.path(), published);
  const SampleFile slow{"slow.dat", "arrives late"};
  const SampleFile broken{"broken.dat", "fails once"};
  // The order matters: slow takes slot 0 and broken slot 1, as the slot checks below expect.
  published.insert(published.begin(), {slow, broken});
  Serve(published);

  // Keeps the server's answer for slow.dat back until the test opens it. The handler shares
  // ownership, so the mutex outlives the test body if a handler is still waiting.
  struct Hold {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
  };
  auto hold = std::make_shared<Hold>();
  const std::string slowBody = PackFile(slow.content);
  std::atomic<int> slowServed{0};
  server_.Get("/update/57/slow.dat_",
              [hold, slowBody, &slowServed](const httplib::Request&,
                                            httplib::Response& res) {
                ++slowServed;
                std::unique_lock lock(hold->mutex);
                // The condition also covers an opening that came before the wait. Since open stays
                // true, the second fetch is answered at once; the 20 seconds bound the wait if it
                // is never opened.
                hold->changed.wait_for(lock, 20s, [&] { return hold->open; });
                res.set_content(slowBody, "application/octet-stream");
              });
  // Opens the hold on leaving the scope, including when a failed ASSERT returns early, so the
  // handler is not left waiting.
  struct Opener {
    std::shared_ptr<Hold> hold;
    ~Opener() {
      std::lock_guard lock(hold->mutex);
      hold->open = true;
      hold->changed.notify_all();
    }
  };
  std::atomic<int> brokenServed{0};
  const std::string brokenBody = PackFile(broken.content);
  server_.Get("/update/57/broken.dat_",
              [brokenBody, &brokenServed](const httplib::Request&,
                                          httplib::Response& res) {
                // The first request gets the 404 that fails the run; later ones get the real body,
                // so the retry can succeed.
                if (++brokenServed == 1) {
                  res.status = 404;
                  return;
                }
                res.set_content(brokenBody, "application/octet-stream");
              });

  {
    Opener opener{hold};
    ASSERT_TRUE(RunToRest());
    EXPECT_EQ(view_.label(), Failed(kDownloadError));
    // The failed request left its slot; the running one keeps its own.
    EXPECT_FALSE(table().slotRequest[1].pending());
    EXPECT_TRUE(table().slotRequest[0].pending());
    EXPECT_EQ(table().slotFile[0], 1);
  }
  const auto size = static_cast<std::int32_t>(slowBody.size());
  // Read before the button is pressed, because Retry empties the slot and the id is still needed
  // afterwards.
  const std::int32_t running = table().slotRequest[0].id();
  // Lets the old download arrive in full first. Retry then faces a finished, usable result and
  // must still drop it.
  WaitUntil([running, size, this] {
    return requests().GetRequestProgress(running) == size &&
           RequestEnded(running);
  });

  form_->PressButton();
  EXPECT_FALSE(table().slotRequest[0].pending());
  // The abandoned request's slot went back to the table at once.
  std::string ignored;
  EXPECT_THROW(requests().GetRequestResult(running, ignored), EWarning);
  ASSERT_TRUE(RunToRest());
  EXPECT_EQ(state().updateState, TUpdateStage::kAwaitingUpdate);
  EXPECT_EQ(ReadTestFile(StagingPath() / "slow.dat"), slow.content);
  EXPECT_EQ(ReadTestFile(StagingPath() / "broken.dat"), broken.content);
  // Two requests for each file: one from the failed run and one from the retry. A count of 1 for
  // slow.dat would mean the old run's download had been reused.
  EXPECT_EQ(slowServed.load(), 2);
  EXPECT_EQ(brokenServed.load(), 2);
  EXPECT_FALSE(table().slotRequest[0].pending());
}

}  // namespace
}  // namespace vellumtide
