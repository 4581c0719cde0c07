// The POST side of the request service on any input: the multipart
// boundary search, the header text built around it and the split of a POST
// URL. Input: one byte for the content type, then the body; the body's
// first line (up to CR LF) also serves as the URL after "http://".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_entry.h"
#include "lib/library.h"
#include "lib/str_helpers.h"
#include "net/http_requests.h"
#include "net/post_format.h"

namespace vellumtide {

namespace {

bool StartsWithDisposition(const std::string& line) {
  static const std::string kUpper = "CONTENT-DISPOSITION:";
  if (line.size() < kUpper.size()) return false;
  for (std::size_t i = 0; i < kUpper.size(); ++i) {
    char c = line[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != kUpper[i]) return false;
  }
  return true;
}

// Whether lines i-1 and i form a boundary line and a disposition line.
bool IsPair(const StringArr& lines, std::size_t i) {
  const std::string& before = lines[i - 1];
  return lines[i].size() < 120 && StartsWithDisposition(lines[i]) &&
         before.size() >= 3 && before.size() <= 99 &&
         before.compare(0, 2, "--") == 0;
}

void CheckBoundary(const std::string& body) {
  const std::string boundary = FindBoundary(body);
  const StringArr lines = Split("\r\n", body);
  std::size_t first = 0;  // the first pair's disposition line, 0: none
  for (std::size_t i = 1; i < lines.size() && first == 0; ++i) {
    if (IsPair(lines, i)) first = i;
  }
  if (first == 0) {
    Require(boundary.empty());
    return;
  }
  Require(boundary == lines[first - 1].substr(2));
  Require(boundary.size() >= 1 && boundary.size() <= 97);
  Require(boundary.find("\r\n") == std::string::npos);
}

void CheckHeaders(const std::string& body, std::uint8_t contentType) {
  const std::string headers = PostHeaderText(body, contentType);
  const std::string start =
      "Accept: */*\r\nContent-Length: " + std::to_string(body.size());
  Require(headers.compare(0, start.size(), start) == 0);
  Require(headers.size() < 2 ||
          headers.compare(headers.size() - 2, 2, "\r\n") != 0);
  const std::string rest = headers.substr(start.size());
  switch (contentType) {
    case kContentMultipart: {
      const std::string boundary = FindBoundary(body);
      Require(rest == (boundary.empty()
                           ? std::string()
                           : "\r\nContent-Transfer-Encoding: binary\r\n"
                             "Content-Type: multipart/form-data; boundary=" +
                                 boundary));
      break;
    }
    case kContentForm:
    case kContentOctetStream:
    case kContentText:
      Require(rest.compare(0, 16, "\r\nContent-Type: ") == 0);
      Require(rest.find("\r\n", 2) == std::string::npos);
      break;
    default:
      Require(rest.empty());
  }
}

void CheckUrl(const std::string& hostAndPath) {
  const TPostTarget target = SplitPostUrl("http://" + hostAndPath);
  Require(!target.path.empty() && target.path[0] == '/');
  Require(target.host.find('/') == std::string::npos);
  Require(target.host.find(':') == std::string::npos);
  // Host, port text and path give the URL back.
  const std::size_t slash = hostAndPath.find('/');
  const std::string hostPart = hostAndPath.substr(0, slash);
  Require(hostPart.compare(0, target.host.size(), target.host) == 0);
  if (slash != std::string::npos) {
    Require(target.path == hostAndPath.substr(slash));
  } else {
    Require(target.path == "/");
  }
  if (hostPart.find(':') == std::string::npos) Require(target.port == 80);
}

}  // namespace

int FuzzInitialize() {
  ServiceLibStart();
  return 0;
}

int FuzzOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t contentType = data[0] % 6;
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  CheckBoundary(body);
  CheckHeaders(body, contentType);
  CheckUrl(body.substr(0, body.find("\r\n")));
  return 0;
}

}  // namespace vellumtide
