/*
 * Defines the update engine's shared values with their starting contents, taking the host and key
 * from build macros whose absence stops the compilation.
 */
#include "app/update_state.h"

#include "net/inet.h"

namespace vellumtide {

#ifndef VELLUMTIDE_UPDATE_HOST
#error \
    "the build passes VELLUMTIDE_UPDATE_HOST (host[:port] of the update host)"
#endif

#ifndef VELLUMTIDE_UPDATE_KEY
#error "the build passes VELLUMTIDE_UPDATE_KEY (empty: updates not signed)"
#endif

std::int32_t targetVersion = 0;
std::string UpdateHost = VELLUMTIDE_UPDATE_HOST;
std::string UpdateKey = VELLUMTIDE_UPDATE_KEY;

std::int32_t updateState = kStageStart;
std::int32_t updateVersion = 0;
bool updateError = false;
std::string baseURL;
std::string stagingDir;
std::int32_t fileListRequest = 0;
std::string fileListText;

std::string UpdateHostUrl() {
  return IsHttpsUrl(UpdateHost) ? UpdateHost : "http://" + UpdateHost;
}

// UpdateKey stays as well. Setting the request id to 0 only forgets it; nothing here ends a
// request that is still running.
void ResetUpdateState() {
  updateState = kStageStart;
  updateVersion = 0;
  updateError = false;
  baseURL.clear();
  stagingDir.clear();
  fileListRequest = 0;
  fileListText.clear();
}

}  // namespace vellumtide
