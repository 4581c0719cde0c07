#include "install/install_calls_win32.h"

namespace vellumtide {

namespace {

const TInstallCalls kSystemCalls = {CreateFileA, ReadFile, WriteFile,
                                    CloseHandle, MoveFileExA};

}  // namespace

const TInstallCalls& SystemInstallCalls() { return kSystemCalls; }

}  // namespace vellumtide
