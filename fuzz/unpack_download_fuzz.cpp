// The packed-file path of unpacking a download on any list name and any
// body: the name goes through ParseFileList as one list line (refused names
// never reach the unpacker), and UnpackCollected takes the body as a
// collected download of that entry. The list gives the length and digest of
// what the stream inflates to when it is whole (so that staging is reached),
// else the header's length. Header lengths out of range, corrupt streams and
// bytes that are not the listed file may raise their errors; anything else
// must not happen. A file it stages lies inside the staging folder, is
// exactly the inflated stream and never larger than the listed size; nothing
// beside the staging folder changes.
//
// Input: the list name, "\n", then the body.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "codec/md5_digest.h"
#include "codec/zlib_buffer.h"
#include "engine/file_list.h"
#include "engine/unpack_download.h"
#include "engine/update_env.h"
#include "engine/update_run.h"
#include "engine/update_settings.h"
#include "engine/update_state.h"
#include "format/update_format.h"
#include "fuzz_entry.h"
#include "lib/exceptions.h"
#include "lib/library.h"
#include "net/http_requests.h"
#include "programs/updater/real_env.h"
#include "support/temp_dir.h"
#include "support/tree_snapshot.h"

namespace vellumtide {

namespace fs = std::filesystem;

namespace {

struct Sandbox {
  TempDir root;
  fs::path game = root / "game";
  fs::path staging = root / "staging";
  fs::path beside = root / "beside";
  TreeSnapshot besideBefore;

  Sandbox() {
    ServiceLibStart();  // no log file: log lines go nowhere
    fs::create_directories(game);
    fs::create_directories(staging);
    WriteTestFile(beside / "keep.txt", "beside the staging folder\n");
    WriteTestFile(beside / "x" / "keep.txt", "deeper\n");
    besideBefore = SnapshotTree(beside);
    fs::current_path(game);
    run.state().stagingDir = staging.string();
  }

  RequestService requests;
  // The sandbox's game folder is the working folder.
  SystemUpdateEnv env{".", "", "", requests};
  UpdateRun run{UpdateSettings(), env};
};

Sandbox* sandbox = nullptr;

// Past the largest header length let through, the reference stops: the
// unpacker must stop sooner, and a bomb must not stall the search.
constexpr std::size_t kReferenceLimit = 2u << 20;

// The stream inflated by zlib alone; ok when it ended whole within the
// reference's limit.
std::string Inflated(const std::string& body, bool& ok) {
  std::string out;
  z_stream strm{};
  if (inflateInit(&strm) != Z_OK) std::abort();
  strm.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data())) +
                 kPackedHeaderSize;
  strm.avail_in = static_cast<uInt>(body.size() - kPackedHeaderSize);
  char chunk[65536];
  int result = Z_OK;
  do {
    strm.next_out = reinterpret_cast<Bytef*>(chunk);
    strm.avail_out = sizeof chunk;
    result = inflate(&strm, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - strm.avail_out);
  } while (result == Z_OK && (strm.avail_out == 0 || strm.avail_in > 0) &&
           out.size() <= kReferenceLimit);
  inflateEnd(&strm);
  ok = result == Z_STREAM_END;
  return out;
}

std::uint32_t ReadHeaderLength(const std::string& body) {
  std::uint32_t header = 0;
  for (int i = 3; i >= 0; --i) {
    header = (header << 8) | static_cast<unsigned char>(body[i]);
  }
  return header;
}

void CheckOnlyStagingChanged() {
  Require(SnapshotChanges(sandbox->besideBefore, SnapshotTree(sandbox->beside))
              .empty());
  Require(SnapshotTree(sandbox->game).empty());
  Require(SnapshotTree(sandbox->root.path(), {"game", "staging", "beside"})
              .empty());
}

}  // namespace

int FuzzInitialize() {
  sandbox = new Sandbox();
  // libFuzzer ends with exit() when its time is up: remove the folders.
  std::atexit([] { delete sandbox; });
  return 0;
}

int FuzzOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  if (newline == std::string::npos) return 0;
  const std::string name = input.substr(0, newline);
  const std::string body = input.substr(newline + 1);
  if (body.size() >= 4) {
    const std::uint32_t header = ReadHeaderLength(body);
    // A length the unpacker accepts is allocated before inflating; above
    // 1 MiB that only slows the search down (the unit tests take the
    // largest, 268435455). Lengths it refuses cost nothing and stay.
    if (header >= (1u << 20) &&
        header < static_cast<std::uint32_t>(kUnpackedLimit)) {
      return 0;
    }
  }

  bool whole = false;
  const std::string reference =
      body.size() >= kPackedHeaderSize ? Inflated(body, whole) : std::string();
  std::int64_t listed = body.size() >= 4 ? ReadHeaderLength(body) : 0;
  std::string hash = "0123456789AB";
  if (whole) {
    listed = static_cast<std::int64_t>(reference.size());
    hash = MD5Hex(reference.data(), static_cast<std::int32_t>(reference.size()))
               .substr(0, kListHashLength);
  }
  // The name as the list would give it: refused names never get here.
  UpdateRun& run = sandbox->run;
  TRunState& state = run.state();
  const TFileTable& table = run.table();
  run.ParseFileList(name + ";" + hash + ";" + std::to_string(body.size()) +
                    ";" + std::to_string(listed) + "\r\n");
  if (table.fileCount != 1) return 0;
  state.updateError = false;
  TFinishedDownload finished{1, body};
  bool raised = false;
  try {
    run.UnpackCollected(finished);
  } catch (const EAssertionFailed&) {
    raised = true;
  } catch (const EUnpackError&) {
    raised = true;
  }
  Require(finished.index == 0 && finished.body.empty());

  const TFileRec& rec = table.files[0];
  const fs::path staged = sandbox->staging / LocalName(rec.name);
  Require(raised || state.updateError || rec.state == TFileState::Staged);
  std::error_code ec;
  const bool written = fs::is_regular_file(fs::symlink_status(staged, ec));
  if (raised || state.updateError) Require(!written);
  if (written) {
    Require(fs::file_size(staged, ec) <= static_cast<std::uintmax_t>(rec.size));
  }
  if (!raised && rec.state == TFileState::Staged) {
    Require(whole && written);
    Require(ReadTestFile(staged) == reference);
  }
  CheckOnlyStagingChanged();
  for (const auto& entry : fs::directory_iterator(sandbox->staging, ec)) {
    fs::remove_all(entry.path(), ec);
  }
  return 0;
}

}  // namespace vellumtide
