/*
 * Walks a chain of root files by polling. Start loads the first root and the kept ones into
 * chain_, RequestNext asks for the version after the newest, and Walked offers a finished body to
 * the chain and asks again. The walk ends when a request brings no further root or when something
 * is refused; the reason then stays in refusal_ until the next Start and is read through Refusal.
 */
#include "engine/root_walk.h"

#include <utility>

#include "format/update_format.h"
#include "lib/log.h"
#include "lib/platform_lib.h"
#include "listing/game_folder_file.h"
#include "trust/trust_error.h"

namespace vellumtide {

RootWalk::RootWalk(std::string firstRoot, RequestPort& requests)
    : firstRoot_(std::move(firstRoot)), requests_(requests) {}

void RootWalk::Start(const std::string& hostUrl, const std::string& gameFolder,
                     const TTransferLimits& limits) {
  request_.Reset();
  chain_.reset();
  refusal_.clear();
  // Returning here leaves no request pending, so Walked answers true at once.
  if (!Rooted()) return;
  try {
    chain_ = std::make_unique<RootChain>(firstRoot_);
  } catch (const ETrustError& e) {
    Refuse(std::string("the updater's own root does not hold: ") + e.what());
    return;
  }
  const TGameFolderRead kept = ReadGameFolderFile(
      gameFolder, kRootChainName, kMaxRootSteps * kMaxRootFileSize);
  // A missing file is no failure: the walk then begins at the built-in root alone.
  if (!kept.missing) {
    const std::string path = gameFolder + PathDelim + kRootChainName;
    if (!kept.refusal.empty()) {
      Refuse("the kept roots " + path + " are not trusted: " + kept.refusal);
      return;
    }
    if (std::string why = chain_->OfferChain(kept.content); !why.empty()) {
      Refuse("the kept roots " + path + " are not trusted: " + why);
      return;
    }
  }
  hostUrl_ = hostUrl;
  limits_ = limits;
  limits_.maxBody = static_cast<std::int64_t>(kMaxRootFileSize);
  RequestNext();
}

void RootWalk::RequestNext() {
  // The number comes from the chain itself: with version 3 as the newest, the GET asks for 4.
  request_ = StartGet(requests_,
                      hostUrl_ + "/" + kRootFolderName + "/" +
                          std::to_string(chain_->newest().version + 1),
                      limits_);
}

bool RootWalk::Walked() {
  if (!request_.pending()) return true;
  std::string body;
  bool tooLarge = false;
  const TRequestStatus status = request_.Poll(body, &tooLarge);
  if (!IsFinal(status)) return false;
  const std::string next =
      "root " + std::to_string(chain_->newest().version + 1);
  // Tested before the status, so that a body over the limit refuses the walk instead of passing
  // below as the end of the chain.
  if (tooLarge) {
    Refuse(next + " is larger than " + std::to_string(kMaxRootFileSize) +
           " bytes");
    return true;
  }
  if (status != TRequestStatus::kDone) {
    // The host has no next root: the newest taken is the one to trust.
    LogMessage("Root of trust: root " +
               std::to_string(chain_->newest().version));
    return true;
  }
  if (std::string why = chain_->Offer(body); !why.empty()) {
    Refuse(std::move(why));
    return true;
  }
  // The root just taken is now the newest, so this asks for its successor.
  RequestNext();
  return false;
}

void RootWalk::Refuse(std::string why) {
  // The run reports it once, as its refusal ("Update refused: ...").
  refusal_ = std::move(why);
}

std::string RootWalk::Refusal(std::int64_t now) const {
  if (!Rooted()) return "";
  // A stored refusal goes before the expiry check, because chain_ may still hold the roots taken
  // before it.
  if (!refusal_.empty()) return refusal_;
  if (!chain_) return "the chain of roots was not walked";
  return chain_->ExpiryRefusal(now);
}

bool RootWalk::TrustsReleaseKey(const std::string& keyText) const {
  return chain_ && chain_->TrustsReleaseKey(keyText);
}

TKeyTrusted RootWalk::KeyTrusted() const {
  if (!Rooted()) return {};
  // The function captures this, so it must not outlive the walk.
  return
      [this](const std::string& keyText) { return TrustsReleaseKey(keyText); };
}

std::string RootWalk::TakenRoots() const {
  return chain_ ? chain_->TakenText() : std::string();
}

}  // namespace vellumtide
