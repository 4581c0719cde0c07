/*
 * Sorts request paths and resolved files into serve, forbidden or not found by comparing text
 * alone, without touching the disk. One check reads the decoded path part by part; the other takes
 * the real path found for it and leans on IsInside for containment. The first knows nothing of
 * links, which only the second sees resolved.
 */
#include "tools/publish/serve/request_path.h"

#include "tools/publish/site/site_layout.h"

namespace vellumtide::publish {

PathCheck CheckRequestPath(const std::string& path) {
  if (!path.starts_with('/')) return PathCheck::kNotFound;
  bool empty = false;
  std::size_t start = 1;
  for (;;) {
    const std::size_t end = path.find('/', start);
    const std::string part = path.substr(
        start, end == std::string::npos ? std::string::npos : end - start);
    if (part.find('\0') != std::string::npos ||
        (!part.empty() && part.front() == '.')) {
      return PathCheck::kForbidden;
    }
    // An empty part is only noted, so a later forbidden one still decides: "/a//.b" is forbidden,
    // not just not found.
    empty = empty || part.empty();
    if (end == std::string::npos) break;
    start = end + 1;
  }
  const std::string update = std::string("/") + kUpdateFolderName + "/";
  const std::string roots = std::string("/") + kRootFolderName + "/";
  if (!empty && (path == std::string("/") + kVersionFileName ||
                 path.starts_with(update) || path.starts_with(roots))) {
    return PathCheck::kServe;
  }
  return PathCheck::kNotFound;
}

PathCheck CheckServedFile(const std::filesystem::path& site,
                          const std::filesystem::path& reports,
                          const std::filesystem::path& resolved) {
  if (!IsInside(site, resolved) || resolved == reports ||
      IsInside(reports, resolved)) {
    return PathCheck::kForbidden;
  }
  // Only parts below site count, so a site that itself lies under a dot folder can be served.
  for (const std::filesystem::path& part : resolved.lexically_relative(site)) {
    if (part.string().starts_with('.')) return PathCheck::kForbidden;
  }
  return PathCheck::kServe;
}

bool IsInside(const std::filesystem::path& root,
              const std::filesystem::path& target) {
  const std::string r = root.string();
  const std::string t = target.string();
  // The character after root must be a slash: "/srv/site2/x" starts with "/srv/site" but is not
  // inside it.
  return t.size() > r.size() && t.starts_with(r) &&
         (r.ends_with('/') || t[r.size()] == '/');
}

}  // namespace vellumtide::publish
