// What serve may answer a GET with: the request path's policy, decided before
// anything is opened, and the place of the file it resolves to, decided
// before it is opened and again on the open descriptor.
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

// Whether serve may answer with the file whose real path (links followed)
// is resolved: only one below site, outside the reports folder (reports or
// below it), with no part below site that begins with "."; anything else
// is forbidden. site and reports are canonical. Pure.
PathCheck CheckServedFile(const std::filesystem::path& site,
                          const std::filesystem::path& reports,
                          const std::filesystem::path& resolved);

// True when target lies below root (not root itself); both absolute and
// free of "." and "..".
bool IsInside(const std::filesystem::path& root,
              const std::filesystem::path& target);

}  // namespace vellumtide::publish
