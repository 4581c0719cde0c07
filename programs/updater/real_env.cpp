/*
 * Backs the update engine's environment interface with the real system: most calls go straight to
 * a library function of the same name, while the folders and the log path are fixed at
 * construction. RealUpdateEnv looks up the working folder once and builds the object from it. The
 * request port and the transfer engine are only borrowed, and nothing here frees them.
 */
#include "programs/updater/real_env.h"

#include <chrono>
#include <filesystem>
#include <system_error>
#include <utility>

#include "engine/staging_dir.h"
#include "format/update_format.h"
#include "lib/file_helpers.h"
#include "lib/platform_lib.h"

namespace vellumtide {

SystemUpdateEnv::SystemUpdateEnv(std::string gameFolder,
                                 std::string stagingRoot,
                                 std::string runLogPath, RequestPort& requests,
                                 TransferEngine* transfers)
    : gameFolder_(std::move(gameFolder)),
      stagingRoot_(std::move(stagingRoot)),
      runLogPath_(std::move(runLogPath)),
      requests_(requests),
      transfers_(transfers) {}

std::int64_t SystemUpdateEnv::NowSeconds() {
  // Whole seconds since the Unix epoch. This is the wall clock, so it can jump back when the
  // system time is set.
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::int64_t SystemUpdateEnv::GetFileLength(const std::string& path) {
  // The namespace must be spelled out, here and in the forwarding methods below: the bare name
  // would find this method first and call itself without end.
  return vellumtide::GetFileLength(path);
}

void SystemUpdateEnv::ReadFilePart(const std::string& path, void* buffer,
                                   std::int32_t offset, std::int32_t count) {
  vellumtide::ReadFilePart(path, buffer, offset, count);
}

void SystemUpdateEnv::SaveFile(const std::string& path, const void* buffer,
                               std::int32_t size) {
  vellumtide::SaveFile(path, buffer, size);
}

std::string SystemUpdateEnv::LoadFileAsString(const std::string& path) {
  return vellumtide::LoadFileAsString(path);
}

bool SystemUpdateEnv::CanInstallHere() { return vellumtide::CanInstallHere(); }

std::uint32_t SystemUpdateEnv::ShellExecute(const std::string& verb,
                                            const std::string& file,
                                            const std::string& params) {
  return vellumtide::ShellExecute(verb, file, params);
}

bool SystemUpdateEnv::LaunchProcess(const std::string& program,
                                    const std::string& params) {
  return vellumtide::LaunchProcess(program, params);
}

SystemUpdateEnv RealUpdateEnv(RequestPort& requests,
                              TransferEngine* transfers) {
  std::error_code ec;
  // With an error code, current_path reports failure there instead of throwing. The fallback "."
  // still names the working folder.
  std::string gameFolder = std::filesystem::current_path(ec).string();
  if (ec) gameFolder = ".";
  return SystemUpdateEnv(gameFolder, StagingDirPath(), kRunLogName, requests,
                         transfers);
}

}  // namespace vellumtide
