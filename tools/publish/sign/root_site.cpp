#include "tools/publish/sign/root_site.h"

#include <optional>

#include "tools/publish/common/publish_error.h"
#include "tools/publish/common/replace_file.h"
#include "tools/publish/site/site_file.h"
#include "trust/root_chain.h"
#include "trust/trust_error.h"

namespace vellumtide::publish {

namespace fs = std::filesystem;

fs::path RootFolder(const fs::path& site) { return site / "root"; }

std::int32_t PublishRoot(const fs::path& site, const std::string& rootText) {
  const fs::path folder = RootFolder(site);
  std::optional<RootChain> chain;
  for (std::int32_t n = 1;; ++n) {
    const std::optional<std::string> text =
        ReadSiteFile(folder / std::to_string(n), kMaxRootFileSize);
    if (!text) break;
    const std::string name = (folder / std::to_string(n)).string();
    if (!chain) {
      try {
        chain.emplace(*text);
      } catch (const ETrustError& e) {
        throw EPublishError(name + ": " + e.what());
      }
    } else if (const std::string why = chain->Offer(*text); !why.empty()) {
      throw EPublishError(name + ": " + why);
    }
  }
  std::int32_t version = 1;
  if (!chain) {
    const RootFileParse parsed = ParseRootFile(rootText);
    if (parsed.file && parsed.file->statements.version != 1) {
      throw EPublishError(
          "the site has no root yet: the first is version 1, "
          "not " +
          std::to_string(parsed.file->statements.version));
    }
    try {
      RootChain first(rootText);
    } catch (const ETrustError& e) {
      throw EPublishError(e.what());
    }
  } else {
    if (const std::string why = chain->Offer(rootText); !why.empty()) {
      throw EPublishError(why);
    }
    version = chain->newest().version;
  }
  fs::create_directories(folder);
  ReplaceFile(folder / std::to_string(version), rootText);
  return version;
}

}  // namespace vellumtide::publish
