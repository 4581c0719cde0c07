// What every libcurl request of ours shares: the URL as libcurl takes it and
// the certificate authority a test program trusts. Any thread.
#pragma once

#include <string>

namespace vellumtide {

// Names go into URLs as they are; like WinInet, escape the blanks and
// control bytes that libcurl would refuse outright.
std::string EscapeUrlBytes(const std::string& url);

// The CA file set by InetTrustCaFileForTest; "" outside test programs.
std::string TestCaFile();

}  // namespace vellumtide
