// How a POST is addressed and which headers go with its body. Pure
// functions, any thread.
#pragma once

#include <cstdint>
#include <string>

namespace vellumtide {

struct TPostTarget {
  std::string host;
  std::uint16_t port = 80;
  bool secure = false;  // "https://": TLS, port 443 unless one is given
  std::string path;     // from the first "/" after the host, query included
};

// Splits an "http[s]://host[:port][/path]" URL. A port text that is not an
// integer from 0 to 65535 gives the scheme's default port.
TPostTarget SplitPostUrl(const std::string& url);
// The multipart boundary of a body ("" when none is found): the line before
// the first "Content-Disposition:" line (any letter case, shorter than 120
// characters) when that line is 3 to 99 characters long and begins with
// "--", without the "--".
std::string FindBoundary(const std::string& body);
// "Accept: */*", CR LF, "Content-Length: <n>" and the Content-Type lines for
// contentType (0 multipart with its boundary, 1 form, 2 octet stream,
// 3 text, others none). Never ends with CR LF.
std::string PostHeaderText(const std::string& body, std::uint8_t contentType);

}  // namespace vellumtide
