// Program-wide values of the update engine, shared with the entry point and
// the installer hand-off. Main thread only.
#pragma once

#include <cstdint>
#include <string>

namespace vellumtide {

// The version to update to as the entry point settled it; 0 or less: none.
extern std::int32_t targetVersion;
// host[:port] of the update host, or "https://host[:port]" for one reached
// over verified TLS. Starts as the value fixed when the program is built;
// tests point it at their loopback server.
extern std::string UpdateHost;
// The studio's public key (64 lower-case hex digits) fixed when the program
// is built; empty when updates are not signed. With a key, only a version
// whose list and files it signed is installed.
extern std::string UpdateKey;

// The stages of the update, by the values updateState takes.
enum TUpdateStage : std::int32_t {
  kStageFailed = -1,
  kStageStart = 0,
  kStageListRequested = 1,
  kStageListReceived = 2,
  kStageDownloading = 3,  // checking local copies and downloading
  kStageAllDownloaded = 4,
  kStageAwaitingUpdate = 6,  // waiting for "Update"
};

// The stage of the update, a TUpdateStage value.
extern std::int32_t updateState;
// The version this run updates to, chosen in stage 0.
extern std::int32_t updateVersion;
// Set when the list is unusable or a download failed; cleared in stage 0.
extern bool updateError;
// UpdateHostUrl() + "/update/<version>/"
extern std::string baseURL;
// Where downloads are unpacked for the installer.
extern std::string stagingDir;
// Request id of the file list; 0 when none is pending.
extern std::int32_t fileListRequest;
// The file list's body as received.
extern std::string fileListText;

// The update host as a URL without a trailing "/": UpdateHost itself when it
// is written with "https://", otherwise "http://" + UpdateHost.
std::string UpdateHostUrl();

// Puts the values of a run back to stage 0 with no version, error, URL,
// staging folder or list. targetVersion and UpdateHost stay: the entry point
// and tests set them before a run.
void ResetUpdateState();

}  // namespace vellumtide
