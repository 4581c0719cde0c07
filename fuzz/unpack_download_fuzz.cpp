// The packed-file path of unpacking a download on any list name and any
// body: the name goes through ParseFileList as one list line (refused names
// never reach the unpacker), and UnpackCollected takes the body as a
// collected download of that entry. Header lengths out of range and corrupt
// streams may raise their errors; anything else must not happen. A file it
// stages lies inside the staging folder and is exactly the inflated stream;
// nothing beside the staging folder changes.
//
// Input: the list name, "\n", then the body.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/file_list.h"
#include "app/unpack_download.h"
#include "app/update_state.h"
#include "codec/zlib_buffer.h"
#include "format/update_format.h"
#include "fuzz_entry.h"
#include "lib/exceptions.h"
#include "lib/library.h"
#include "support/temp_dir.h"
#include "support/tree_snapshot.h"

namespace vellumtide {

namespace fs = std::filesystem;

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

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
    stagingDir = staging.string();
  }
};

Sandbox* sandbox = nullptr;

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
  } while (result == Z_OK && (strm.avail_out == 0 || strm.avail_in > 0));
  inflateEnd(&strm);
  ok = result == Z_STREAM_END;
  return out;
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
    std::uint32_t header = 0;
    for (int i = 3; i >= 0; --i) {
      header = (header << 8) | static_cast<unsigned char>(body[i]);
    }
    // A length the unpacker accepts is allocated before inflating; above
    // 1 MiB that only slows the search down (the unit tests take the
    // largest, 268435455). Lengths it refuses cost nothing and stay.
    if (header >= (1u << 20) &&
        header < static_cast<std::uint32_t>(kUnpackedLimit)) {
      return 0;
    }
  }

  // The name as the list would give it: refused names never get here.
  ParseFileList(name + ";0123456789AB;" + std::to_string(body.size()) +
                ";0\r\n");
  if (fileCount != 1) return 0;
  updateError = false;
  TFinishedDownload finished{1, body};
  bool raised = false;
  try {
    UnpackCollected(finished);
  } catch (const EAssertionFailed&) {
    raised = true;
  } catch (const EUnpackError&) {
    raised = true;
  }
  Require(finished.index == 0 && finished.body.empty());

  const fs::path staged = sandbox->staging / LocalName(files[0].name);
  Require(raised || updateError || files[0].state == Staged);
  if (updateError) {
    std::error_code ec;
    Require(!fs::is_regular_file(fs::symlink_status(staged, ec)));
  }
  if (!raised && files[0].state == Staged) {
    Require(body.size() >= kPackedHeaderSize);
    bool ok = false;
    const std::string content = Inflated(body, ok);
    Require(ok);
    Require(ReadTestFile(staged) == content);
  }
  CheckOnlyStagingChanged();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(sandbox->staging, ec)) {
    fs::remove_all(entry.path(), ec);
  }
  return 0;
}

}  // namespace vellumtide
