// The header lines libcurl hands over, as they come off the wire, and what
// the transport then reports as the final response.
#include "platform/transport/curl_response_headers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vellumtide {
namespace {

// Feeds the header lines of one transfer, in order, to ParseResponseHeaderLine and compares the
// state they leave in a single CurlResponseHeaders with the expected one. A transfer can hold
// several header blocks, such as an interim answer or a redirect before the last response, and
// they all go through the same object. The rows therefore check how one line is read and also that
// nothing from an earlier block leaks into the final result.
struct Case {
  const char* name;
  std::vector<std::string> lines;
  // Decides whether a redirect with a target ends the transfer. For a 302 with a Location and
  // length 9, false gives done with 302 and 9, while true waits for the next block.
  bool followsRedirects;
  bool done;
  // Stays 0 until a final block has ended, even if a 200 line was already read. It is also 0 with
  // done set when the status line holds no readable code, so 0 alone does not mean unfinished.
  std::uint32_t statusCode;
  // -1 means no usable length: absent, negative, not a number or too large. 9223372036854775807 is
  // kept, and one more gives -1.
  std::int64_t contentLength;
};

TEST(CurlResponseHeaders, FinalResponseOfEachTransfer) {
  const Case cases[] = {
      {"plain answer",
       {"HTTP/1.1 200 OK\r\n", "Content-Length: 1234\r\n", "\r\n"},
       true,
       true,
       200,
       1234},
      {"no length",
       {"HTTP/1.1 200 OK\r\n", "Connection: close\r\n", "\r\n"},
       true,
       true,
       200,
       -1},
      {"names in any case, blanks around the number",
       {"http/1.1 404 Not Found\r\n", "CONTENT-LENGTH:\t 17 \r\n", "\r\n"},
       true,
       true,
       404,
       17},
      {"bare line feeds",
       {"HTTP/1.0 200 OK\n", "Content-Length: 3\n", "\n"},
       true,
       true,
       200,
       3},
      {"interim answer first",
       {"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 200 OK\r\n",
        "Content-Length: 5\r\n", "\r\n"},
       false,
       true,
       200,
       5},
      {"followed redirect: the length of its body is not the final one",
       {"HTTP/1.1 302 Found\r\n", "Location: /next\r\n",
        "Content-Length: 9\r\n", "\r\n", "HTTP/1.1 200 OK\r\n", "\r\n"},
       true,
       true,
       200,
       -1},
      {"redirect where none is followed",
       {"HTTP/1.1 302 Found\r\n", "Location: /next\r\n",
        "Content-Length: 9\r\n", "\r\n"},
       false,
       true,
       302,
       9},
      {"redirect without a target is final",
       {"HTTP/1.1 301 Moved\r\n", "Location: \t\r\n", "\r\n"},
       true,
       true,
       301,
       -1},
      {"not modified is final",
       {"HTTP/1.1 304 Not Modified\r\n", "\r\n"},
       true,
       true,
       304,
       -1},
      {"block not ended yet",
       {"HTTP/1.1 200 OK\r\n", "Content-Length: 5\r\n"},
       true,
       false,
       0,
       -1},
      {"only an interim answer",
       {"HTTP/1.1 100 Continue\r\n", "\r\n"},
       false,
       false,
       0,
       -1},
      {"redirect still being followed",
       {"HTTP/1.1 307 Temporary Redirect\r\n", "location: /x\r\n", "\r\n"},
       true,
       false,
       0,
       -1},
      {"largest length",
       {"HTTP/1.1 200 OK\r\n", "Content-Length: 9223372036854775807\r\n",
        "\r\n"},
       true,
       true,
       200,
       9223372036854775807},
      {"length beyond 63 bits",
       {"HTTP/1.1 200 OK\r\n", "Content-Length: 9223372036854775808\r\n",
        "\r\n"},
       true,
       true,
       200,
       -1},
      {"length of twenty nines",
       {"HTTP/1.1 200 OK\r\n", "Content-Length: 99999999999999999999\r\n",
        "\r\n"},
       true,
       true,
       200,
       -1},
      {"negative length",
       {"HTTP/1.1 200 OK\r\n", "Content-Length: -5\r\n", "\r\n"},
       true,
       true,
       200,
       -1},
      {"length that is no number",
       {"HTTP/1.1 200 OK\r\n", "Content-Length: abc\r\n", "\r\n"},
       true,
       true,
       200,
       -1},
      {"the last length counts",
       {"HTTP/1.1 200 OK\r\n", "Content-Length: 4\r\n", "Content-Length: 6\r\n",
        "\r\n"},
       true,
       true,
       200,
       6},
      {"a longer name is another header",
       {"HTTP/1.1 200 OK\r\n", "X-Content-Length: 4\r\n",
        "Content-Lengths: 4\r\n", "\r\n"},
       true,
       true,
       200,
       -1},
      {"status line without a code",
       {"HTTP/1.1\r\n", "\r\n"},
       true,
       true,
       0,
       -1},
      {"status code that is no number",
       {"HTTP/1.1 abc\r\n", "\r\n"},
       true,
       true,
       0,
       -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // State has to carry over between the lines of a row but not between rows, so each row gets a
    // new object.
    CurlResponseHeaders headers;
    for (const std::string& line : c.lines) {
      ParseResponseHeaderLine(line, c.followsRedirects, headers);
    }
    // All three fields are checked for unfinished rows too: a 200 with length 5 but no blank line
    // must still report 0 and -1.
    EXPECT_EQ(headers.done, c.done);
    EXPECT_EQ(headers.statusCode, c.statusCode);
    EXPECT_EQ(headers.contentLength, c.contentLength);
  }
}

}  // namespace
}  // namespace vellumtide
