// The texts of the updater's label that the tests expect (the terminal
// shows the same).
#pragma once

#include <string>

namespace vellumtide {

inline const std::string kComplete =
    "Download complete! Press \"Update\" to update game files.";

// Reasons of a failed run, as the label gives them after "Update failed: ".
inline const std::string kDownloadError = "download error, please try later.";
inline const std::string kServerError = "server error, please try later.";
inline const std::string kInternalError =
    "internal error (see log for details)";

// The label of a run that failed for reason.
inline std::string Failed(const std::string& reason) {
  return "Update failed: " + reason;
}

}  // namespace vellumtide
