/*
 * Turns a POST's URL and body into what the transport needs: a connection target with its path,
 * and the header text. The worker matches the target's host, port and secure flag against the
 * cached connections, then sends the headers with the same body they were built from. Nothing here
 * keeps state between calls.
 */
#include "net/post_format.h"

#include "lib/str_helpers.h"
#include "net/http_requests.h"
#include "net/inet.h"

namespace vellumtide {

namespace {

// upperPrefix must already be upper case: only the ASCII letters of line are folded.
bool StartsWithUpper(const std::string& line, const std::string& upperPrefix) {
  if (line.size() < upperPrefix.size()) return false;
  for (std::size_t i = 0; i < upperPrefix.size(); ++i) {
    char c = line[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (c != upperPrefix[i]) return false;
  }
  return true;
}

}  // namespace

TPostTarget SplitPostUrl(const std::string& url) {
  TPostTarget target;
  target.secure = IsHttpsUrl(url);
  const std::uint16_t defaultPort = target.secure ? 443 : 80;
  target.port = defaultPort;
  const std::size_t slashes = url.find("//");
  const std::string rest =
      slashes == std::string::npos ? url : url.substr(slashes + 2);
  const std::size_t slash = rest.find('/');
  const std::string hostPart = rest.substr(0, slash);
  target.path =
      slash == std::string::npos ? std::string(1, '/') : rest.substr(slash);
  const std::size_t colon = hostPart.find(':');
  if (colon == std::string::npos) {
    target.host = hostPart;
    return target;
  }
  target.host = hostPart.substr(0, colon);
  // A number outside the port range would wrap to some other port.
  const std::int32_t port =
      StrToIntDef(hostPart.substr(colon + 1, 10), defaultPort);
  target.port = port >= 0 && port <= 65535 ? static_cast<std::uint16_t>(port)
                                           : defaultPort;
  return target;
}

std::string FindBoundary(const std::string& body) {
  const StringArr lines = Split("\r\n", body);
  // Starts at the second line, since the boundary stands on the line before a Content-Disposition:
  // "--XyZ" there yields "XyZ".
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.size() >= 120) continue;
    if (!StartsWithUpper(line, "CONTENT-DISPOSITION:")) continue;
    const std::string& before = lines[i - 1];
    if (before.size() >= 3 && before.size() <= 99 &&
        before.compare(0, 2, "--") == 0) {
      return before.substr(2);
    }
  }
  return std::string();
}

std::string PostHeaderText(const std::string& body, std::uint8_t contentType) {
  // InetSendRequest wants no trailing CR LF, so each further header brings its own in front.
  std::string text = "Accept: */*\r\nContent-Length: ";
  text.append(std::to_string(body.size()));
  switch (contentType) {
    case kContentMultipart: {
      const std::string boundary = FindBoundary(body);
      // With no boundary found, the request goes out without a Content-Type.
      if (!boundary.empty()) {
        text.append(
            "\r\nContent-Transfer-Encoding: binary\r\nContent-Type: "
            "multipart/form-data; boundary=");
        text.append(boundary);
      }
      break;
    }
    case kContentForm:
      text += "\r\nContent-Type: application/x-www-form-urlencoded";
      break;
    case kContentOctetStream:
      text += "\r\nContent-Type: application/octet-stream";
      break;
    case kContentText:
      text += "\r\nContent-Type: text/plain";
      break;
    default:
      break;
  }
  return text;
}

}  // namespace vellumtide
