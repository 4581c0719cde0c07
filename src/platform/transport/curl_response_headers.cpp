/*
 * Reduces a transfer's header lines to the status and length of its final response. Each status
 * line resets the block fields, the lines after it fill them, and the blank line either copies
 * them to the final fields or leaves them for the next block to replace. Lines must therefore
 * arrive whole and in order.
 */
#include "platform/transport/curl_response_headers.h"

#include <limits>

namespace vellumtide {
namespace {

constexpr std::string_view kContentLength = "content-length:";
constexpr std::string_view kLocation = "location:";

// The code after the first blank of a status line ("HTTP/1.1 200 OK").
std::uint32_t StatusCode(std::string_view line) {
  std::uint32_t code = 0;
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return code;
  for (std::size_t i = space + 1;
       i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
    code = code * 10 + static_cast<std::uint32_t>(line[i] - '0');
  }
  return code;
}

std::int64_t ContentLength(std::string_view value) {
  // -1 means no digit seen yet: " 42\r\n" skips the blank, goes to 4, then 42, and stops at the
  // carriage return.
  std::int64_t length = -1;
  for (const char c : value) {
    if (c == ' ' || c == '\t') continue;
    if (c < '0' || c > '9') break;
    const std::int64_t digit = c - '0';
    // Tested before multiplying, so that length * 10 + digit cannot overflow.
    if (length > (std::numeric_limits<std::int64_t>::max() - digit) / 10) {
      return -1;
    }
    length = (length < 0 ? 0 : length * 10) + digit;
  }
  return length;
}

}  // namespace

bool StartsWithNoCase(std::string_view text, std::string_view lowerPrefix) {
  if (text.size() < lowerPrefix.size()) return false;
  for (std::size_t i = 0; i < lowerPrefix.size(); ++i) {
    // Only text is folded, so a capital in lowerPrefix would never match.
    const char c = text[i] >= 'A' && text[i] <= 'Z' ? text[i] + 32 : text[i];
    if (c != lowerPrefix[i]) return false;
  }
  return true;
}

void ParseResponseHeaderLine(std::string_view line, bool followsRedirects,
                             CurlResponseHeaders& headers) {
  if (StartsWithNoCase(line, "http/")) {
    headers.blockCode = StatusCode(line);
    headers.blockHasLocation = false;
    headers.blockLength = -1;
  } else if (StartsWithNoCase(line, kContentLength)) {
    headers.blockLength = ContentLength(line.substr(kContentLength.size()));
  } else if (StartsWithNoCase(line, kLocation)) {
    // A Location holding only blanks does not count, so such a 3xx block is final.
    headers.blockHasLocation =
        line.substr(kLocation.size()).find_first_not_of(" \t\r\n") !=
        std::string_view::npos;
  } else if (line == "\r\n" || line == "\n") {
    const std::uint32_t code = headers.blockCode;
    const bool interim = code >= 100 && code < 200;
    const bool followed = followsRedirects && code >= 300 && code < 400 &&
                          headers.blockHasLocation;
    // After a 100 block done stays false and the 200 block that follows is taken; a 302 with a
    // Location is final only when followsRedirects is false.
    if (!interim && !followed) {
      headers.statusCode = code;
      headers.contentLength = headers.blockLength;
      headers.done = true;
    }
  }
}

}  // namespace vellumtide
