// libcurl's results in WinInet's numbering, which log lines use on every
// platform. Any thread.
#pragma once

#include <curl/curl.h>

#include <cstdint>

namespace vellumtide {

std::uint32_t InetErrorFromCurl(CURLcode code);

}  // namespace vellumtide
