// The state of one update run: its stage, version, error flag, addresses and
// the file list on its way. UpdateRun owns one; Retry replaces it whole.
#pragma once

#include <cstdint>
#include <string>

#include "net/request_handle.h"

namespace vellumtide {

// The stages of the update, by the values the design numbers them with.
enum class TUpdateStage : std::int32_t {
  kFailed = -1,  // waiting for Retry
  kStart = 0,
  kListRequested = 1,
  kListReceived = 2,
  kDownloading = 3,  // checking local copies and downloading
  kAllDownloaded = 4,
  kAwaitingUpdate = 6,  // waiting for "Update"
};

struct TRunState {
  TUpdateStage updateState = TUpdateStage::kStart;
  // The version this run updates to, chosen in stage 0.
  std::int32_t updateVersion = 0;
  // Set when the list is unusable or a download failed; cleared in stage 0.
  bool updateError = false;
  // UpdateHostUrl() + "/update/<version>/"
  std::string baseURL;
  // Where downloads are unpacked for the installer.
  std::string stagingDir;
  // The file list's request while it is pending; replacing the state
  // abandons it.
  RequestHandle fileListRequest;
  // The file list's body as received.
  std::string fileListText;
};

}  // namespace vellumtide
