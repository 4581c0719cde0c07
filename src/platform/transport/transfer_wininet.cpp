// WinInet has no transfer engine yet: the line-rate setting keeps the
// request service's downloads on Windows.
#include "net/transfer_engine.h"

namespace vellumtide {

std::unique_ptr<TransferEngine> MakeTransferEngine(const std::string&,
                                                   const THTTPTimeouts&, int) {
  return nullptr;
}

}  // namespace vellumtide
