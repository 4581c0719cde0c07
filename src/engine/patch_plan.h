// The patches of the version being updated to: the request of its patch
// list (and, with a key or root, of the list's signature) beside the file list,
// the check of what came, and the patch a local file can take. A version
// without patches, or whose patches cannot be used, is updated with whole files
// as always. Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/request_limits.h"
#include "engine/root_walk.h"
#include "listing/patch_list.h"
#include "net/request_handle.h"

namespace vellumtide {

class PatchPlan {
 public:
  // key: UpdateKey, empty for unsigned updates; roots: the run's walk, which
  // signs updates when it is rooted. Both must outlive this.
  PatchPlan(std::string key, const RootWalk& roots, RequestPort& requests);
  PatchPlan(const PatchPlan&) = delete;
  PatchPlan& operator=(const PatchPlan&) = delete;

  // Forgets the patches of an earlier list and starts the GET of baseURL's
  // patch list, and with a key or root of its signature, within limits.
  void StartRequests(const std::string& baseURL, const TUpdateLimits& limits);
  // Polls the requests: true once both have ended (or none runs).
  bool Received();
  // Abandons the pending requests, if any.
  void AbandonRequests();
  // Takes what came for version, once the roots are walked: parsed and,
  // with a key or root, verified, or
  // nothing, with one line saying why patches are not used. No line when the
  // version has no patch list.
  void Accept(std::int32_t version);

  // Whether some patch of name applies to a file of size bytes.
  bool HasSource(const std::string& name, std::int64_t size) const;
  // The patch of name whose source is size bytes with listHash (the file
  // list's form of its MD5 digest), or -1.
  std::int32_t Find(const std::string& name, std::int64_t size,
                    const std::string& listHash) const;
  // A patch Find gave, for as long as no new list is asked for; null
  // otherwise.
  const PatchEntry* entry(std::int32_t index) const {
    return index >= 0 && static_cast<std::size_t>(index) < patches_.size()
               ? &patches_[static_cast<std::size_t>(index)]
               : nullptr;
  }

 private:
  static bool Poll(RequestHandle& request, std::string& body, bool& tooLarge);

  bool Signed() const { return !key_.empty() || roots_.Rooted(); }

  const std::string key_;
  const RootWalk& roots_;
  RequestPort& requests_;
  RequestHandle listRequest_;
  RequestHandle signatureRequest_;
  std::string listText_;
  std::string signatureText_;
  bool listTooLarge_ = false;
  std::vector<PatchEntry> patches_;
  std::unordered_multimap<std::string, std::int32_t> byName_;
};

}  // namespace vellumtide
