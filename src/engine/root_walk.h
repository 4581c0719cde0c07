// The walk of the update host's chain of roots of trust ("root/N",
// trust/root_chain.h) for an updater built with a first root: from the
// built-in root and the roots kept beside the game, one GET of the next root
// at a time until the host has none, each taken only when it holds. Without
// a root nothing is requested and nothing refused. Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "listing/installed_version.h"
#include "net/request_handle.h"
#include "trust/root_chain.h"

namespace vellumtide {

class RootWalk {
 public:
  // firstRoot: UpdateRoot, empty for none. requests must outlive this.
  RootWalk(std::string firstRoot, RequestPort& requests);
  RootWalk(const RootWalk&) = delete;
  RootWalk& operator=(const RootWalk&) = delete;

  bool Rooted() const { return !firstRoot_.empty(); }

  // Starts over: takes the built-in root and gameFolder's kept roots
  // (kRootChainName), then requests hostUrl's next root within limits
  // (its body bounded by the root file's size).
  void Start(const std::string& hostUrl, const std::string& gameFolder,
             const TTransferLimits& limits);
  // Polls the walk: true once it has ended (or none runs). A next root that
  // cannot be fetched ends the chain (as TUF's clients take it); one that
  // does not hold, or is too large, ends the walk refused.
  bool Walked();
  void Abandon() { request_.Reset(); }

  // "" when the walk ended at a root that has not expired at now (seconds
  // since 1970 UTC), and always without a root; otherwise why no release
  // key is trusted, one line.
  std::string Refusal(std::int64_t now) const;
  // The chain as walked; nullptr without a root or before Start.
  const RootChain* chain() const { return chain_.get(); }
  // Whether the newest root names keyText (64 hex digits) as a release key.
  bool TrustsReleaseKey(const std::string& keyText) const;
  // TrustsReleaseKey for RollbackRefusal; none without a root.
  TKeyTrusted KeyTrusted() const;
  // The roots taken after the built-in one (RootChain::TakenText), for the
  // installer to walk again; "" without a root.
  std::string TakenRoots() const;

 private:
  void RequestNext();
  void Refuse(std::string why);

  const std::string firstRoot_;
  RequestPort& requests_;
  std::string hostUrl_;
  TTransferLimits limits_;
  std::unique_ptr<RootChain> chain_;
  RequestHandle request_;
  std::string refusal_;
};

}  // namespace vellumtide
