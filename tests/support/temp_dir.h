// A fresh folder under the system's temporary folder, removed with all its
// content when the object goes; and a scope that makes a folder the working
// folder.
#pragma once

#include <filesystem>
#include <string>

namespace vellumtide {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  // path() / relative
  std::filesystem::path operator/(const std::string& relative) const {
    return path_ / relative;
  }

 private:
  std::filesystem::path path_;
};

class WorkingDirScope {
 public:
  explicit WorkingDirScope(const std::filesystem::path& dir);
  ~WorkingDirScope();
  WorkingDirScope(const WorkingDirScope&) = delete;
  WorkingDirScope& operator=(const WorkingDirScope&) = delete;

 private:
  std::filesystem::path previous_;
};

// Writes content to path, creating parent folders.
void WriteTestFile(const std::filesystem::path& path,
                   const std::string& content);
// The whole content of path ("" when missing).
std::string ReadTestFile(const std::filesystem::path& path);

}  // namespace vellumtide
