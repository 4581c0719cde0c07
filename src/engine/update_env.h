// What an update run is handed from its surroundings, as one object: the
// game folder, the staging root, the clock, the run's log file, the request
// service, the transfer engine, and the file and process calls the engine
// makes. The engine
// reads no working folder, own path, environment variable or global of its
// own: the program's main builds the real environment once
// (programs/updater/real_env.h) and tests wrap it (UpdateEnvWrapper) or
// build their own. Main thread only.
#pragma once

#include <cstdint>
#include <string>

#include "net/request_port.h"
#include "net/transfer_engine.h"

namespace vellumtide {

class UpdateEnv {
 public:
  virtual ~UpdateEnv() = default;

  // The game folder: the files a list names are below it. Its check cache
  // is keyed by it.
  virtual const std::string& GameFolder() const = 0;
  // Where downloads are unpacked for the installer.
  virtual const std::string& StagingRoot() const = 0;
  // The run's log file ("updating.log"), whose tail a failure report
  // carries.
  virtual const std::string& RunLogPath() const = 0;
  // Every request of the run goes through it; it outlives the run.
  virtual RequestPort& Requests() = 0;
  // The line-rate setting's streamed downloads go through it; null where
  // there is none (the setting off, or a platform without one). It
  // outlives the run.
  virtual TransferEngine* Transfers() = 0;
  // Seconds since the epoch, UTC.
  virtual std::int64_t NowSeconds() = 0;

  // The file calls of lib/file_helpers.h, with their contracts.
  virtual std::int64_t GetFileLength(const std::string& path) = 0;
  virtual void ReadFilePart(const std::string& path, void* buffer,
                            std::int32_t offset, std::int32_t count) = 0;
  virtual void SaveFile(const std::string& path, const void* buffer,
                        std::int32_t size) = 0;
  virtual std::string LoadFileAsString(const std::string& path) = 0;

  // The hand-off's calls of lib/platform_lib.h, with their contracts.
  virtual bool CanInstallHere() = 0;
  virtual std::uint32_t ShellExecute(const std::string& verb,
                                     const std::string& file,
                                     const std::string& params) = 0;
  virtual bool LaunchProcess(const std::string& program,
                             const std::string& params) = 0;

  // The path of list name below the game folder.
  std::string GamePath(const std::string& listName) const;
};

// Forwards every call to target (which must outlive it); a test derives
// from it and overrides what it changes.
class UpdateEnvWrapper : public UpdateEnv {
 public:
  explicit UpdateEnvWrapper(UpdateEnv& target) : target_(target) {}

  const std::string& GameFolder() const override {
    return target_.GameFolder();
  }
  const std::string& StagingRoot() const override {
    return target_.StagingRoot();
  }
  const std::string& RunLogPath() const override {
    return target_.RunLogPath();
  }
  RequestPort& Requests() override { return target_.Requests(); }
  TransferEngine* Transfers() override { return target_.Transfers(); }
  std::int64_t NowSeconds() override { return target_.NowSeconds(); }
  std::int64_t GetFileLength(const std::string& path) override {
    return target_.GetFileLength(path);
  }
  void ReadFilePart(const std::string& path, void* buffer, std::int32_t offset,
                    std::int32_t count) override {
    target_.ReadFilePart(path, buffer, offset, count);
  }
  void SaveFile(const std::string& path, const void* buffer,
                std::int32_t size) override {
    target_.SaveFile(path, buffer, size);
  }
  std::string LoadFileAsString(const std::string& path) override {
    return target_.LoadFileAsString(path);
  }
  bool CanInstallHere() override { return target_.CanInstallHere(); }
  std::uint32_t ShellExecute(const std::string& verb, const std::string& file,
                             const std::string& params) override {
    return target_.ShellExecute(verb, file, params);
  }
  bool LaunchProcess(const std::string& program,
                     const std::string& params) override {
    return target_.LaunchProcess(program, params);
  }

  UpdateEnv& target() { return target_; }

 private:
  UpdateEnv& target_;
};

}  // namespace vellumtide
