// A temporary folder made for one run, removed with its content.
#pragma once

#include <filesystem>

namespace vellumtide::publish {

class StagingFolder {
 public:
  // Makes ".vellumtide-publish-XXXXXX" in parent; raises EPublishError when
  // it cannot.
  explicit StagingFolder(const std::filesystem::path& parent);
  ~StagingFolder();
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace vellumtide::publish
