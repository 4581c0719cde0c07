// Test harness only: fetches one URL with the transfer engine and prints
// "done BYTES MD5" or "failed: LINE", for the scripts that serve what the
// unit tests cannot (tests/win32/transfer-https).
//   transfer_get.exe URL
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "codec/md5_digest.h"
#include "net/transfer_engine.h"

namespace {

class Md5Sink : public vellumtide::TransferSink {
 public:
  bool Write(const char* data, std::size_t size) override {
    md5.Add(data, size);
    bytes += static_cast<long long>(size);
    return true;
  }
  vellumtide::Md5Stream md5;
  long long bytes = 0;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace vellumtide;
  if (argc != 2) {
    std::fprintf(stderr, "usage: transfer_get URL\n");
    return 2;
  }
  const auto engine = MakeTransferEngine("ZAZUVO3_CLIENT", THTTPTimeouts{});
  if (!engine) {
    std::printf("failed: no transfer engine\n");
    return 1;
  }
  auto sink = std::make_shared<Md5Sink>();
  TransferRequest request;
  request.url = argv[1];
  const std::int32_t id = engine->Start(request, sink);
  for (;;) {
    const TransferResult result = engine->Poll(id);
    if (result.status == TRequestStatus::kDone) {
      std::printf("done %lld %s\n", sink->bytes, sink->md5.FinishHex().c_str());
      return 0;
    }
    if (result.status == TRequestStatus::kFailed) {
      std::printf("failed: %s\n", result.failure.c_str());
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}
