// The updater's real surroundings, settled once by its main (the
// composition root): the system's clock, files and processes, and the
// folders as the design has them: the game folder is the working folder
// (the updater runs beside the game), the staging root this user's
// StagingDirPath(), the run's log "updating.log" in the working folder.
#pragma once

#include <cstdint>
#include <string>

#include "engine/update_env.h"
#include "net/request_port.h"

namespace vellumtide {

// The system's clock, files and processes, with the folders given;
// requests and transfers (null: none) must outlive it. Tests build one over
// folders of their own.
class SystemUpdateEnv : public UpdateEnv {
 public:
  SystemUpdateEnv(std::string gameFolder, std::string stagingRoot,
                  std::string runLogPath, RequestPort& requests,
                  TransferEngine* transfers = nullptr);

  const std::string& GameFolder() const override { return gameFolder_; }
  const std::string& StagingRoot() const override { return stagingRoot_; }
  const std::string& RunLogPath() const override { return runLogPath_; }
  RequestPort& Requests() override { return requests_; }
  TransferEngine* Transfers() override { return transfers_; }
  std::int64_t NowSeconds() override;
  std::int64_t GetFileLength(const std::string& path) override;
  void ReadFilePart(const std::string& path, void* buffer, std::int32_t offset,
                    std::int32_t count) override;
  void SaveFile(const std::string& path, const void* buffer,
                std::int32_t size) override;
  std::string LoadFileAsString(const std::string& path) override;
  bool CanInstallHere() override;
  std::uint32_t ShellExecute(const std::string& verb, const std::string& file,
                             const std::string& params) override;
  bool LaunchProcess(const std::string& program,
                     const std::string& params) override;

 private:
  const std::string gameFolder_;
  const std::string stagingRoot_;
  const std::string runLogPath_;
  RequestPort& requests_;
  TransferEngine* const transfers_;
};

// The updater's own: the folders above; requests and transfers must outlive
// it.
SystemUpdateEnv RealUpdateEnv(RequestPort& requests,
                              TransferEngine* transfers = nullptr);

}  // namespace vellumtide
