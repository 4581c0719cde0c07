// A remote that rclone reaches, with rclone run as a child process for every
// step: rclone's own configuration (a named remote or its environment
// variables) says where and with which credentials; this side never reads
// or stores them and never prints them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vellumtide::publish {

struct RemoteEntry {
  std::string path;  // relative to what was listed, "/" between folders
  std::int64_t size = -1;
  std::string md5;           // lower-case hex; "" when the backend gave none
  std::int64_t modTime = 0;  // seconds since 1970 UTC
  bool isDir = false;
};

class RcloneRemote {
 public:
  // remote as rclone takes it ("name:path", ":backend,opt=value:path", or a
  // local folder); program is the rclone to run. The values of a connection
  // string's secret-looking options and of URLs with a password go to rclone
  // through its environment (RCLONE_<BACKEND>_<OPTION>, or
  // RCLONE_CONFIG_<NAME>_<OPTION> for a configured remote), never on its
  // command line; raises EPublishError, saying how to configure the remote
  // instead, when the remote's name cannot be a variable's.
  explicit RcloneRemote(std::string remote, std::string program = "rclone");

  // The remote as the user wrote it, with the values of options that look
  // like secrets in a connection string, and passwords in URLs, masked.
  const std::string& shown() const { return shown_; }
  // text with every such value, and those of rclone's secret-looking
  // environment variables, masked.
  std::string Scrub(std::string text) const;

  // The entries below rel ("" for the remote itself), all depths when
  // recursive, with MD5 digests when md5; nullopt when rel does not exist.
  std::optional<std::vector<RemoteEntry>> List(const std::string& rel,
                                               bool recursive, bool md5,
                                               bool dirsOnly = false) const;
  // The file at rel; nullopt when it does not exist.
  std::optional<RemoteEntry> Stat(const std::string& rel) const;
  // Its content, at most maxSize bytes; nullopt when it does not exist.
  std::optional<std::string> Read(const std::string& rel,
                                  std::size_t maxSize) const;
  // Uploads the files names (relative, "/" between folders) of localDir to
  // rel, each with the HTTP header header where the backend keeps one,
  // failing rather than changing a file the remote holds with other
  // content. onStats is told the bytes and files sent so far as rclone
  // reports them.
  void Upload(const std::filesystem::path& localDir, const std::string& rel,
              const std::vector<std::string>& names, const std::string& header,
              const std::function<void(std::int64_t, std::int64_t)>& onStats =
                  {}) const;
  // Copies the files names (relative to rel, "/" between folders) of the
  // remote into localDir.
  void Download(const std::string& rel, const std::vector<std::string>& names,
                const std::filesystem::path& localDir) const;
  // Writes content to rel, with header.
  void Write(const std::string& rel, const std::string& content,
             const std::string& header) const;
  // Removes the file at rel.
  void Delete(const std::string& rel) const;
  // Removes rel and everything below it.
  void Purge(const std::string& rel) const;

  // rel joined to the remote.
  std::string Path(const std::string& rel) const;

 private:
  struct Run {
    int exitCode;
    std::string out;
  };
  // Runs rclone with args after its common flags; raises EPublishError with
  // rclone's last error line unless it succeeds or (with notFoundOk) says
  // that the path does not exist, for which notFound is set.
  Run Rclone(
      const std::vector<std::string>& args, const std::string& what,
      bool* notFound = nullptr,
      const std::function<void(const std::string&)>& onErrLine = {}) const;

  std::string remote_;
  std::string program_;
  std::string shown_;
  std::vector<std::string> secrets_;
  // The connection string's secrets for rclone's environment ("NAME=value"),
  // never its command line.
  std::vector<std::string> env_;
};

}  // namespace vellumtide::publish
