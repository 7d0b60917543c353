/*
 * Tests the request-head pipeline. find_head_end locates the blank line that ends a head and
 * enforces kHeaderLimit. parse_head splits the request line and headers. check_request picks a
 * status, route and content length against the server's host, and origin_matches_host compares an
 * Origin value with it. find_head_end and parse_head report faults as std::runtime_error messages.
 * check_request instead returns a status and a body, where status 0 means the request is accepted.
 */
#include "transport/http_request.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace pimlet::win {
namespace {

// Both the Host header and any Origin are compared with this value byte for byte.
constexpr std::string_view kHost = "127.0.0.1:8791";

// Returns the what() of a thrown std::runtime_error, or an empty string if call returns normally;
// any other exception type escapes and fails the test.
std::string message_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "";
}

// The result is the offset where "\r\n\r\n" begins, so "GET / HTTP/1.1\r\n\r\n" gives 14, the
// length of the request line; npos means more bytes are needed.
TEST(FindHeadEnd, WaitsThenFindsOrRefuses) {
  const std::string full_head(kHeaderLimit, 'a');
  const struct {
    std::string unread;
    std::size_t expected;  // npos: keep waiting
    const char* error;
  } cases[] = {
      {"", std::string::npos, ""},
      {"GET / HTTP/1.1\r\n", std::string::npos, ""},
      {"GET / HTTP/1.1\r\n\r\n", 14, ""},
      {"\r\n\r\n", 0, ""},
      {"GET /\r\n\r\nbody after", 5, ""},
      {full_head + "\r\n\r\n", kHeaderLimit, ""},
      {full_head + "\r\n\r", std::string::npos, ""},  // the terminator is still arriving
      {full_head + "a\r\n\r\n", 0, "HTTP header limit"},
      {std::string(kHeaderLimit + 4, 'a'), 0, "HTTP header limit"},
  };
  for (const auto& c : cases) {
    // An empty error string marks a case that must return a value rather than throw.
    if (*c.error != '\0') {
      EXPECT_EQ(message_of([&] { find_head_end(c.unread); }), c.error) << c.unread.size();
    } else {
      EXPECT_EQ(find_head_end(c.unread), c.expected) << c.unread.substr(0, 40);
    }
  }
}

TEST(ParseHead, RequestLineAndHeaders) {
  // Runs of spaces separate the request line and extra words after the version are ignored; header
  // values lose leading and trailing spaces and tabs; names are lower-cased; only the first colon
  // splits the name from the value.
  const auto request = parse_head(
      "GET  /a?b=1 HTTP/1.1 trailing words\r\nHost: 127.0.0.1:8791\r\nX-Mixed-Case:  \t spaced value \t\r\n"
      "Empty:\r\nColon: a:b:c");
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/a?b=1");
  EXPECT_EQ(request.version, "HTTP/1.1");
  ASSERT_EQ(request.headers.size(), 4u);
  EXPECT_EQ(request.value("host"), "127.0.0.1:8791");
  EXPECT_EQ(request.value("x-mixed-case"), "spaced value");
  // find returns a pointer, null for an absent header, so an empty value stays distinct from a
  // missing one.
  ASSERT_NE(request.find("empty"), nullptr);
  EXPECT_EQ(request.value("empty"), "");
  EXPECT_EQ(request.value("colon"), "a:b:c");
  EXPECT_EQ(request.find("missing"), nullptr);
}

TEST(ParseHead, RefusedHeads) {
  const struct {
    const char* head;
    const char* error;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b", "Duplicate header"},
      {"GET / HTTP/1.1\r\nHost: a\r\nhOST: a", "Duplicate header"},  // names compare lower-cased
      {"GET / HTTP/1.1\r\nContent-Length: 1\r\nNo colon here", "Malformed header"},
      {"GET / HTTP/1.1\r\nHost: a\n\nX: y", "Malformed header"},         // an empty line inside the head
      {"GET / HTTP/1.1\r\nA: 1\r\nA: 2\r\nbroken", "Duplicate header"},  // the first fault in order wins
  };
  for (const auto& c : cases) EXPECT_EQ(message_of([&] { parse_head(c.head); }), c.error) << c.head;
  // A name is not trimmed, so "Host " is another header (and the Host check then fails).
  EXPECT_EQ(parse_head("GET / HTTP/1.1\r\nHost : x").value("host "), "x");
}

// Accepted requests need exactly HTTP/1.1 and a Host equal to kHost, and they carry no
// Transfer-Encoding. Only a picture POST may have a body, of up to 8388608 bytes, and an empty
// Content-Length counts as zero. A foreign Origin is refused with 403 on a picture POST or DELETE
// but ignored on GET. The oversize check runs on the digits alone before the version or Host
// check, which is why an HTTP/1.0 head with an endless number still gets the size message.
TEST(CheckRequest, ValidityRoutesAndRefusals) {
  const std::string ok_host = "\r\nHost: 127.0.0.1:8791";
  const struct {
    std::string head;
    int status;
    std::string_view body;
    HttpRoute route;
    std::uint64_t length;
  } cases[] = {
      {"GET /health HTTP/1.1" + ok_host, 0, "", HttpRoute::health, 0},
      {"GET / HTTP/1.1" + ok_host, 0, "", HttpRoute::page_file, 0},
      {"GET /ws/pimlet?token=x HTTP/1.1" + ok_host, 0, "", HttpRoute::websocket, 0},
      {"POST /api/game/x HTTP/1.1" + ok_host, 0, "", HttpRoute::game_api, 0},
      {"POST /api/images HTTP/1.1" + ok_host + "\r\nContent-Length: 8388608", 0, "", HttpRoute::picture_api, 8388608},
      {"DELETE /api/images/3 HTTP/1.1" + ok_host + "\r\nContent-Length:", 0, "", HttpRoute::picture_api, 0},
      {"POST /api/images HTTP/1.1" + ok_host + "\r\nOrigin: http://127.0.0.1:8791\r\nContent-Length: 3", 0, "",
       HttpRoute::picture_api, 3},
      {"GET /api/images HTTP/1.1" + ok_host + "\r\nOrigin: http://elsewhere", 0, "", HttpRoute::picture_api, 0},
      // Refusals.
      {"GET / HTTP/1.0" + ok_host, 400, "Invalid request", HttpRoute::page_file, 0},
      {"GET / http/1.1" + ok_host, 400, "Invalid request", HttpRoute::page_file, 0},
      {"GET / HTTP/1.1\r\nHost: localhost:8791", 400, "Invalid request", HttpRoute::page_file, 0},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1", 400, "Invalid request", HttpRoute::page_file, 0},
      {"GET / HTTP/1.1", 400, "Invalid request", HttpRoute::page_file, 0},
      {"GET / HTTP/1.1" + ok_host + "\r\nTransfer-Encoding: identity", 400, "Invalid request", HttpRoute::page_file, 0},
      {"POST / HTTP/1.1" + ok_host, 400, "Invalid request", HttpRoute::page_file, 0},
      {"HEAD /health HTTP/1.1" + ok_host, 400, "Invalid request", HttpRoute::health, 0},
      {"GET / HTTP/1.1" + ok_host + "\r\nContent-Length: 1", 400, "Invalid request", HttpRoute::page_file, 0},
      {"GET /api/images HTTP/1.1" + ok_host + "\r\nContent-Length: 1", 400, "Invalid request", HttpRoute::picture_api,
       0},
      {"PUT /api/images HTTP/1.1" + ok_host, 400, "Invalid request", HttpRoute::picture_api, 0},
      {"DELETE /api/game HTTP/1.1" + ok_host, 400, "Invalid request", HttpRoute::game_api, 0},
      {"POST /api/game HTTP/1.1" + ok_host + "\r\nContent-Length: 2", 400, "Invalid request", HttpRoute::game_api, 0},
      {"POST /api/images HTTP/1.1" + ok_host + "\r\nContent-Length: 12a", 400, "Invalid request",
       HttpRoute::picture_api, 0},
      {"POST /api/images HTTP/1.1" + ok_host + "\r\nContent-Length: -1", 400, "Invalid request", HttpRoute::picture_api,
       0},
      {"POST /api/images HTTP/1.1" + ok_host + "\r\nContent-Length: 8388609", 400, "Image is too large (8 MB maximum).",
       HttpRoute::picture_api, 0},
      // The size is refused as soon as the digits pass the limit, and ahead of every other check.
      {"GET / HTTP/1.0\r\nContent-Length: 99999999999999999999999x", 400, "Image is too large (8 MB maximum).",
       HttpRoute::page_file, 0},
      {"POST /api/images HTTP/1.1" + ok_host + "\r\nOrigin: http://evil.example", 403,
       "{\"error\":\"Local images require a same-origin request.\"}", HttpRoute::picture_api, 0},
      {"DELETE /api/images/1 HTTP/1.1" + ok_host + "\r\nOrigin: http://127.0.0.1:8791x", 403,
       "{\"error\":\"Local images require a same-origin request.\"}", HttpRoute::picture_api, 0},
      {"POST /api/images HTTP/1.1" + ok_host + "\r\nOrigin: ", 403,
       "{\"error\":\"Local images require a same-origin request.\"}", HttpRoute::picture_api, 0},
  };
  for (const auto& c : cases) {
    const auto request = parse_head(c.head);
    const auto check = check_request(request, kHost);
    EXPECT_EQ(check.status, c.status) << c.head;
    EXPECT_EQ(check.body, c.body) << c.head;
    // The route is filled even on refusal (HEAD /health still names health), but it is compared
    // only for accepted requests.
    if (c.status == 0) {
      EXPECT_EQ(check.route, c.route) << c.head;
      EXPECT_EQ(check.content_length, c.length) << c.head;
    } else {
      // The 403 body is JSON, while every 400, the size message included, is plain text.
      EXPECT_EQ(check.content_type, c.status == 403 ? "application/json" : "text/plain") << c.head;
    }
  }
}

TEST(OriginMatchesHost, ExactSchemeAndHostOnly) {
  const struct {
    std::string_view origin;
    bool matches;
  } cases[] = {
      {"http://127.0.0.1:8791", true},
      {"", false},
      {"null", false},
      {"http://", false},
      {"127.0.0.1:8791", false},
      {"https://127.0.0.1:8791", false},
      {"HTTP://127.0.0.1:8791", false},  // byte for byte: no case folding
      {"http://127.0.0.1:8791/", false},
      {"http://127.0.0.1:87911", false},
      {"http://127.0.0.1:879", false},
      {"http://localhost:8791", false},
      {" http://127.0.0.1:8791", false},
  };
  for (const auto& c : cases) EXPECT_EQ(origin_matches_host(c.origin, kHost), c.matches) << c.origin;
}

}  // namespace
}  // namespace pimlet::win
