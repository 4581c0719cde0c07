// How a POST is addressed and which headers its body gets.
#include "net/post_format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/http_requests.h"

namespace vellumtide {
namespace {

// A port that cannot be used never fails the split: the scheme's default is taken and the rest of
// the address stands.
TEST(SplitPostUrl, TakesHostPortAndPathApart) {
  struct Case {
    std::string url;
    std::string host;
    std::uint16_t port;
    std::string path;
  };
  // The eleven digits "00000000081" are cut to "0000000008", which reads as 8, not 81. A plus sign
  // is accepted, while -1 and 65536 fall outside the range and give 80. In the last row the host
  // ends at the second colon, the port text is empty and the path starts at the slashes after it.
  // The host keeps its letter case.
  const std::vector<Case> cases = {
      {"http://example.com/updatefailed", "example.com", 80, "/updatefailed"},
      {"http://example.com:8470/a/b?c=d&e=/f", "example.com", 8470,
       "/a/b?c=d&e=/f"},
      {"http://example.com", "example.com", 80, "/"},
      {"http://example.com:81", "example.com", 81, "/"},
      {"http://Example.COM:65535/", "Example.COM", 65535, "/"},
      {"http://h:80x/p", "h", 80, "/p"},
      {"http://h:/p", "h", 80, "/p"},
      {"http://h:abc/p", "h", 80, "/p"},
      {"http://h:+8080/p", "h", 8080, "/p"},
      {"http://h:65536/p", "h", 80, "/p"},
      {"http://h:-1/p", "h", 80, "/p"},
      {"http://h:00000000081/p", "h", 8, "/p"},  // only 10 characters count
      {"http://h:1:2/p", "h", 80, "/p"},
      {"http://HTTP://h:9/p", "HTTP", 80, "//h:9/p"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const TPostTarget t = SplitPostUrl(c.url);
    EXPECT_EQ(t.host, c.host);
    EXPECT_EQ(t.port, c.port);
    EXPECT_EQ(t.path, c.path);
    EXPECT_FALSE(t.secure);
  }
}

// An unusable port such as 99999 falls back to 443 here, not to 80.
TEST(SplitPostUrl, HttpsIsSecureAndDefaultsToPort443) {
  struct Case {
    std::string url;
    std::uint16_t port;
  };
  const std::vector<Case> cases = {
      {"https://example.com/updatefailed", 443},
      {"https://example.com:8443/updatefailed", 8443},
      {"https://example.com:99999/updatefailed", 443},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const TPostTarget t = SplitPostUrl(c.url);
    EXPECT_TRUE(t.secure);
    EXPECT_EQ(t.host, "example.com");
    EXPECT_EQ(t.port, c.port);
    EXPECT_EQ(t.path, "/updatefailed");
  }
}

// The boundary is not passed in but read out of the body, from the line directly before a
// disposition line, without its two leading dashes. Nothing found gives an empty string.
TEST(FindBoundary, TakesTheLineBeforeTheFirstDisposition) {
  struct Case {
    std::string body;
    std::string boundary;
  };
  const std::string disposition = "Content-Disposition: form-data; name=\"f\"";
  // A boundary line counts from 3 to 99 characters with its dashes: "--a" passes and "--" does
  // not, 97 letters pass and 98 do not. The header name is matched in any letter case, and the
  // last line needs no CR LF.
  const std::vector<Case> cases = {
      {"--abc\r\n" + disposition + "\r\n\r\nv\r\n--abc--", "abc"},
      {"--abc\r\ncontent-DISPOSITION: x", "abc"},
      // The disposition line must not be the first one.
      {disposition + "\r\n--abc", ""},
      {"--a\r\n" + disposition, "a"},
      {"--\r\n" + disposition, ""},  // too short
      {"-x-abc\r\n" + disposition, ""},
      {"--" + std::string(97, 'b') + "\r\n" + disposition,
       std::string(97, 'b')},
      {"--" + std::string(98, 'b') + "\r\n" + disposition, ""},
      // A long disposition line is passed over; the next pair counts.
      {"--one\r\n" + disposition + std::string(120, ' ') + "\r\n--two\r\n" +
           disposition,
       "two"},
      {"--one\r\nno\r\n--two\r\n" + disposition, "two"},
      {"--one\nContent-Disposition: x", ""},  // lines end with CR LF only
      {"", ""},
  };
  for (const Case& c : cases) {
    // Shortens the trace, as some bodies run past a hundred characters.
    SCOPED_TRACE(c.body.substr(0, 40));
    EXPECT_EQ(FindBoundary(c.body), c.boundary);
  }
}

TEST(PostHeaderText, DependsOnTheContentType) {
  // 33 bytes long: 4 for "--b0", 22 for the disposition, 6 for the three CR LF pairs and 1 for the
  // value.
  const std::string multipart = "--b0\r\nContent-Disposition: x\r\n\r\nv";
  const std::string base = "Accept: */*\r\nContent-Length: ";
  struct Case {
    std::uint8_t contentType;
    std::string body;
    std::string text;
  };
  // Without a boundary in the body, multipart gets no type header, the same as the unknown types 4
  // and 255. The three zero bytes show that the length comes from the string's size and not from a
  // terminator. The text ends without a CR LF.
  const std::vector<Case> cases = {
      {kContentMultipart, multipart,
       base + "33\r\nContent-Transfer-Encoding: binary\r\nContent-Type: "
              "multipart/form-data; boundary=b0"},
      {kContentMultipart, "plain", base + "5"},
      {kContentForm, "a=1",
       base + "3\r\nContent-Type: application/x-www-form-urlencoded"},
      {kContentOctetStream, std::string(3, '\0'),
       base + "3\r\nContent-Type: application/octet-stream"},
      {kContentText, "text", base + "4\r\nContent-Type: text/plain"},
      {4, "text", base + "4"},
      {255, "text", base + "4"},
  };
  for (const Case& c : cases) {
    // Without the cast the 8-bit value would be printed as a character.
    SCOPED_TRACE(static_cast<int>(c.contentType));
    EXPECT_EQ(PostHeaderText(c.body, c.contentType), c.text);
  }
}

}  // namespace
}  // namespace vellumtide
