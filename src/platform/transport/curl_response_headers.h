// The response headers of one transfer as libcurl hands them to its header
// callback: a line at a time, line end included, for every response the
// transfer sees (interim 1xx answers and followed redirects too). Only the
// last block counts: its status code and Content-Length. Plain text in, no
// libcurl state, so it is tested on its own.
#pragma once

#include <cstdint>
#include <string_view>

namespace vellumtide {

struct CurlResponseHeaders {
  // The block being read.
  std::uint32_t blockCode = 0;
  bool blockHasLocation = false;
  std::int64_t blockLength = -1;
  // The final response, set when its block has ended.
  bool done = false;
  std::uint32_t statusCode = 0;
  // -1: none given, not a number, or beyond any body we could hold.
  std::int64_t contentLength = -1;
};

// Takes one header line into headers. followsRedirects: a 3xx answer with a
// Location is followed (as for GET), so its block is not the final one.
void ParseResponseHeaderLine(std::string_view line, bool followsRedirects,
                             CurlResponseHeaders& headers);

// Whether text starts with lowerPrefix, ASCII letters in text compared
// without case (header names).
bool StartsWithNoCase(std::string_view text, std::string_view lowerPrefix);

}  // namespace vellumtide
