// What serve may answer a GET with: the request path's policy, decided before
// anything is opened, and the place of the file it opened, decided after.
#pragma once

#include <filesystem>
#include <string>

namespace vellumtide::publish {

enum class PathCheck { kServe, kForbidden, kNotFound };

// Only getversion and the files below the update folder are public. A path
// with a part beginning with "." (".." among them) or holding NUL is
// forbidden; an empty part, a path not beginning with "/", or anything
// else, is not found. path is the decoded path. Pure.
PathCheck CheckRequestPath(const std::string& path);

// True when target lies below root (not root itself); both absolute and
// free of "." and "..".
bool IsInside(const std::filesystem::path& root,
              const std::filesystem::path& target);

}  // namespace vellumtide::publish
