/*
 * Percent-encodes URL bytes and keeps one process-wide CA path behind a mutex.
 */
#include "platform/transport/curl_url.h"

#include <mutex>

#include "platform/transport/inet_curl_test_ca.h"

namespace vellumtide {

namespace {

// Set only by test programs (InetTrustCaFileForTest).
std::mutex testCaMutex;
std::string testCaFile;

}  // namespace

std::string EscapeUrlBytes(const std::string& url) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(url.size());
  // As unsigned char, bytes from 0x80 up pass through instead of comparing as negative. A blank,
  // 0x20, becomes %20; a % is left alone, so existing escapes are not doubled.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7F) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string TestCaFile() {
  std::lock_guard<std::mutex> lock(testCaMutex);
  return testCaFile;
}

void InetTrustCaFileForTest(const std::string& caFile) {
  std::lock_guard<std::mutex> lock(testCaMutex);
  testCaFile = caFile;
}

}  // namespace vellumtide
