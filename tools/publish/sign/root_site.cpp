/*
 * Keeps a site's roots as numbered files and adds one only after replaying the whole chain through
 * RootChain. PublishRoot starts from the texts ReadSiteRoots has accepted and offers the new one
 * last. RootChain reports a bad first root by throwing and a bad later one by a non-empty string;
 * both become EPublishError here.
 */
#include "tools/publish/sign/root_site.h"

#include <optional>

#include "format/update_format.h"
#include "tools/publish/common/publish_error.h"
#include "tools/publish/common/replace_file.h"
#include "tools/publish/site/site_file.h"
#include "trust/root_chain.h"
#include "trust/trust_error.h"

namespace vellumtide::publish {

namespace fs = std::filesystem;

fs::path RootFolder(const fs::path& site) { return site / kRootFolderName; }

std::vector<std::string> ReadSiteRoots(const fs::path& site) {
  const fs::path folder = RootFolder(site);
  std::vector<std::string> roots;
  std::optional<RootChain> chain;
  // The first missing number ends the chain: with files 1, 2 and 4 present, 4 is not read.
  for (std::int32_t n = 1;; ++n) {
    std::optional<std::string> text =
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
    roots.push_back(std::move(*text));
  }
  return roots;
}

std::int32_t PublishRoot(const fs::path& site, const std::string& rootText) {
  const std::vector<std::string> roots = ReadSiteRoots(site);
  std::int32_t version = 1;
  if (roots.empty()) {
    const RootFileParse parsed = ParseRootFile(rootText);
    // A text that does not parse passes this test, so that the RootChain constructor below gives
    // the reason.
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
    // The chain held as it was read.
    RootChain chain(roots.front());
    for (std::size_t i = 1; i < roots.size(); ++i) chain.Offer(roots[i]);
    if (const std::string why = chain.Offer(rootText); !why.empty()) {
      throw EPublishError(why);
    }
    // Once accepted, the new root is the chain's newest, so its version is the file name to write.
    version = chain.newest().version;
  }
  // Reached only when the checks have passed, so a refused root does not even create the folder.
  const fs::path folder = RootFolder(site);
  fs::create_directories(folder);
  ReplaceFile(folder / std::to_string(version), rootText);
  return version;
}

}  // namespace vellumtide::publish
