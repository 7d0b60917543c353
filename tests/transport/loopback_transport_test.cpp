/*
 * Tests of the loopback HTTP transport, driven through a TransportRig that owns the transport, a
 * web root and fake game and conversation hosts. Each fake answers with a canned reply set by
 * set_reply and records every forwarded call for later checks. rig.exchange sends raw request
 * bytes on a fresh connection, fills in the $HOST, $PORT and $PASS placeholders, and returns the
 * parsed response with its raw bytes and whether the peer closed. The cases cover routing, exact
 * response heads, the run cookie and page tickets, file streaming, the header and send-queue
 * limits, and the connection cap, along with the transport's statistics and setup errors.
 */
#include "transport/loopback_transport.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/transport/transport_rig.h"
#include "transport/http_request.h"
#include "transport/page_tickets.h"

namespace pimlet::test {
namespace {

// Each test gets one started rig. The game fake answers 200 and the conversation fake answers 201,
// so a test can tell which host handled an API call from the status alone.
class LoopbackServer : public testing::Test {
 protected:
  // The replies are set before start() so that the first request already sees them.
  void SetUp() override {
    // The reply members are status, content type, body, then a file path and its content type;
    // both stay empty here, so the body is sent as is.
    rig.game.set_reply({200, "application/json", "{\"game\":1}", {}, {}});
    rig.conversation.set_reply({201, "application/json", "{\"saved\":true}", {}, {}});
    rig.start();
  }
  TransportRig rig;
};

// The case table checks routing. A page path with a query is served, but /health with a query is a
// 404, and /sub/ serves the folder index while /sub does not. Status lines other than 200, 201 and
// 303 carry "Error" as their phrase.
TEST_F(LoopbackServer, Routes) {
  // The health body is compared byte for byte, so any change to its members or their order breaks
  // this test.
  const std::string kHealth = R"({"ok":true,"native":true,"brain":true,"tts":false,"asr":true})";
  const std::string kNotFound = "Not found";
  const std::string kInvalid = "Invalid request";
  const struct {
    std::string request;
    std::string status_line;
    std::string content_type;
    std::string body;
  } cases[] = {
      {"GET /health HTTP/1.1\r\nHost: $HOST\r\n\r\n", "HTTP/1.1 200 OK", "application/json", kHealth},
      {"GET /health HTTP/1.1 extra words\r\nHost: $HOST\r\nAccept: */*\r\n\r\n", "HTTP/1.1 200 OK", "application/json",
       kHealth},
      {"GET /health?x=1 HTTP/1.1\r\nHost: $HOST\r\n\r\n", "HTTP/1.1 404 Error", "text/plain", kNotFound},
      {"GET / HTTP/1.1\r\nHost: $HOST\r\n\r\n", "HTTP/1.1 200 OK", "text/html", std::string(kIndexHtml)},
      {"GET /sub/ HTTP/1.1\r\nHost: $HOST\r\n\r\n", "HTTP/1.1 200 OK", "text/html", std::string(kSubIndexHtml)},
      {"GET /sub HTTP/1.1\r\nHost: $HOST\r\n\r\n", "HTTP/1.1 404 Error", "text/plain", kNotFound},
      {"GET /app.js?v=2 HTTP/1.1\r\nHost: $HOST\r\n\r\n", "HTTP/1.1 200 OK", "text/javascript", std::string(kAppJs)},
      {"GET /styles.css HTTP/1.1\r\nHost: $HOST\r\n\r\n", "HTTP/1.1 200 OK", "text/css", "body{}"},
      {"GET /inside.js HTTP/1.1\r\nHost: $HOST\r\n\r\n", "HTTP/1.1 200 OK", "text/javascript", std::string(kAppJs)},
      {"GET /empty.txt HTTP/1.1\r\nHost: $HOST\r\n\r\n", "HTTP/1.1 200 OK", "application/octet-stream", ""},
      // Page paths that are refused.
      {"GET /../secret.txt HTTP/1.1\r\nHost: $HOST\r\n\r\n", "HTTP/1.1 404 Error", "text/plain", kNotFound},
      {"GET /sub/../index.html HTTP/1.1\r\nHost: $HOST\r\n\r\n", "HTTP/1.1 404 Error", "text/plain", kNotFound},
      {"GET /%2e%2e/secret.txt HTTP/1.1\r\nHost: $HOST\r\n\r\n", "HTTP/1.1 404 Error", "text/plain", kNotFound},
      {"GET /%69ndex.html HTTP/1.1\r\nHost: $HOST\r\n\r\n", "HTTP/1.1 404 Error", "text/plain", kNotFound},
      {"GET /sub\\index.html HTTP/1.1\r\nHost: $HOST\r\n\r\n", "HTTP/1.1 404 Error", "text/plain", kNotFound},
      {"GET /c:/index.html HTTP/1.1\r\nHost: $HOST\r\n\r\n", "HTTP/1.1 404 Error", "text/plain", kNotFound},
      {"GET /con.txt HTTP/1.1\r\nHost: $HOST\r\n\r\n", "HTTP/1.1 404 Error", "text/plain", kNotFound},
      {"GET /index.html. HTTP/1.1\r\nHost: $HOST\r\n\r\n", "HTTP/1.1 404 Error", "text/plain", kNotFound},
      {"GET /outside.html HTTP/1.1\r\nHost: $HOST\r\n\r\n", "HTTP/1.1 404 Error", "text/plain", kNotFound},
      {"GET //etc/passwd HTTP/1.1\r\nHost: $HOST\r\n\r\n", "HTTP/1.1 404 Error", "text/plain", kNotFound},
      {"GET /missing.html HTTP/1.1\r\nHost: $HOST\r\n\r\n", "HTTP/1.1 404 Error", "text/plain", kNotFound},
      {"GET index.html HTTP/1.1\r\nHost: $HOST\r\n\r\n", "HTTP/1.1 404 Error", "text/plain", kNotFound},
      // Refused requests.
      {"GET / HTTP/1.1\r\nHost: localhost:$PORT\r\n\r\n", "HTTP/1.1 400 Error", "text/plain", kInvalid},
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Error", "text/plain", kInvalid},
      {"GET / HTTP/1.0\r\nHost: $HOST\r\n\r\n", "HTTP/1.1 400 Error", "text/plain", kInvalid},
      {"POST /index.html HTTP/1.1\r\nHost: $HOST\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 400 Error", "text/plain",
       kInvalid},
      {"GET / HTTP/1.1\r\nHost: $HOST\r\nContent-Length: 3\r\n\r\nabc", "HTTP/1.1 400 Error", "text/plain", kInvalid},
      {"POST /api/images HTTP/1.1\r\nHost: $HOST\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "HTTP/1.1 400 Error",
       "text/plain", kInvalid},
      {"POST /api/images HTTP/1.1\r\nHost: $HOST\r\nContent-Length: 1e3\r\n\r\n", "HTTP/1.1 400 Error", "text/plain",
       kInvalid},
      {"POST /api/images HTTP/1.1\r\nHost: $HOST\r\nContent-Length: 8388609\r\n\r\n", "HTTP/1.1 400 Error",
       "text/plain", "Image is too large (8 MB maximum)."},
      {"POST /api/images HTTP/1.1\r\nHost: $HOST\r\nOrigin: http://evil.example\r\nContent-Length: 2\r\n\r\nhi",
       "HTTP/1.1 403 Error", "application/json", R"({"error":"Local images require a same-origin request."})"},
      // The APIs, through the fakes.
      {"POST /api/images HTTP/1.1\r\nHost: $HOST\r\n$PASSOrigin: http://$HOST\r\nContent-Length: 2\r\n\r\nhi",
       "HTTP/1.1 201 Created", "application/json", R"({"saved":true})"},
      {"GET /api/images?page=2 HTTP/1.1\r\nHost: $HOST\r\n$PASS\r\n", "HTTP/1.1 201 Created", "application/json",
       R"({"saved":true})"},
      {"GET /api/game/state?x=1 HTTP/1.1\r\nHost: $HOST\r\nOrigin: http://page\r\n\r\n", "HTTP/1.1 200 OK",
       "application/json", R"({"game":1})"},
  };
  // Every case uses a connection of its own, so one refused request cannot affect the next.
  for (const auto& c : cases) {
    const auto response = rig.exchange(c.request);
    // ASSERT stops at the first incomplete response and prints both the request and the raw bytes,
    // because later checks on a partial parse would only add noise.
    ASSERT_TRUE(response.complete) << c.request << response.raw;
    EXPECT_EQ(response.status_line, c.status_line) << c.request;
    EXPECT_EQ(header_value(response, "Content-Type"), c.content_type) << c.request;
    // Content-Length must be the decimal size of the expected body, including 0 for the empty
    // file.
    EXPECT_EQ(header_value(response, "Content-Length"), std::to_string(c.body.size())) << c.request;
    EXPECT_EQ(response.body, c.body) << c.request;
    // Every response, success or refusal, ends with the server closing the connection.
    EXPECT_TRUE(response.closed) << c.request;
  }

  // Only the two image requests carrying $PASS reach the conversation fake; the chunked,
  // malformed-length, oversized and cross-origin uploads are refused before forwarding.
  const auto pictures = rig.conversation.http_calls();
  ASSERT_EQ(pictures.size(), 2u);
  EXPECT_EQ(pictures[0].method, "POST");
  EXPECT_EQ(pictures[0].path, "/api/images");
  // The POST body "hi" is forwarded intact, and the GET forwards an empty body.
  EXPECT_EQ(pictures[0].body, "hi");
  EXPECT_EQ(pictures[1].method, "GET");
  EXPECT_EQ(pictures[1].path, "/api/images");
  EXPECT_EQ(pictures[1].body, "");
  const auto games = rig.game.http_calls();
  ASSERT_EQ(games.size(), 1u);
  EXPECT_EQ(games[0].method, "GET");
  EXPECT_EQ(games[0].path, "/api/game/state");
  // The query is handed over without its leading '?'.
  EXPECT_EQ(games[0].query, "x=1");
  EXPECT_EQ(games[0].origin, "http://page");
}

// The exact bytes pin the header order: Connection, Cache-Control, X-Content-Type-Options,
// Content-Type, then Content-Length.
TEST_F(LoopbackServer, ResponseHeadsExactly) {
  // "Not found" is 9 bytes, which gives Content-Length: 9.
  EXPECT_EQ(rig.exchange("GET /nothing HTTP/1.1\r\nHost: $HOST\r\n\r\n").raw,
            "HTTP/1.1 404 Error\r\nConnection: close\r\nCache-Control: no-store\r\nX-Content-Type-Options: "
            "nosniff\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n\r\nNot found");
  // The script "console.log('woof');" is 20 bytes.
  EXPECT_EQ(rig.exchange("GET /app.js HTTP/1.1\r\nHost: $HOST\r\n\r\n").raw,
            "HTTP/1.1 200 OK\r\nConnection: close\r\nCache-Control: no-store\r\nX-Content-Type-Options: "
            "nosniff\r\nContent-Type: text/javascript\r\nContent-Length: 20\r\n\r\nconsole.log('woof');");
  // A reply can be swapped between exchanges. A 204 still gets the "Error" phrase, and an empty
  // body gives Content-Length 0.
  rig.game.set_reply({204, "text/plain", "", {}, {}});
  EXPECT_EQ(rig.exchange("POST /api/game/ping HTTP/1.1\r\nHost: $HOST\r\n\r\n").raw,
            "HTTP/1.1 204 Error\r\nConnection: close\r\nCache-Control: no-store\r\nX-Content-Type-Options: "
            "nosniff\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n\r\n");
}

// A page proves the run's token once, by opening with it, and holds the run cookie from then on; the
// picture API wants the cookie whatever the request's Origin says.
TEST_F(LoopbackServer, PicturesWantTheCookieAPageGetsForTheToken) {
  // The token and the cookie come from the transport itself, so the test never has to know how
  // either is made.
  const std::string token = rig.transport->session_token();
  const std::string cookie = rig.transport->run_cookie();
  // Opening a page with the right token answers 303 back to the same path without the query, and
  // Set-Cookie comes before the common headers.
  const auto opened = rig.exchange("GET /game/?token=" + token + " HTTP/1.1\r\nHost: $HOST\r\n\r\n");
  EXPECT_EQ(opened.raw, "HTTP/1.1 303 See Other\r\nLocation: /game/\r\nSet-Cookie: " + cookie +
                            "; Path=/; HttpOnly; SameSite=Strict\r\nConnection: close\r\nCache-Control: "
                            "no-store\r\nX-Content-Type-Options: nosniff\r\nContent-Type: text/plain\r\n"
                            "Content-Length: 0\r\n\r\n");
  // The cookie string is name=value, and its name carries the port; for example, port 8123 gives
  // pimlet_run_8123.
  EXPECT_EQ(cookie.substr(0, cookie.find('=')), "pimlet_run_" + std::to_string(rig.port()));
  EXPECT_EQ(cookie.find(token), std::string::npos) << "the cookie is not the voice token";

  // API refusals answer with this JSON body, while page refusals answer with plain "Forbidden".
  const std::string forbidden = R"({"error":"Forbidden"})";
  // Among the cases, a wrong token of full length and a token missing its first character are
  // refused. A token among other query members passes through to the page. The API rejects a
  // same-origin Origin without the cookie, the token used as the cookie value, and the cookie with
  // an extra character, but accepts the cookie among other cookies.
  const struct {
    std::string request;
    int status;
    std::string body;
  } cases[] = {
      {"GET /app.js?token=" + std::string(48, '0') + " HTTP/1.1\r\nHost: $HOST\r\n\r\n", 403, "Forbidden"},
      {"GET /app.js?token=" + token.substr(1) + " HTTP/1.1\r\nHost: $HOST\r\n\r\n", 403, "Forbidden"},
      // A page that reads its own query (the token among other members) is served as before.
      {"GET /app.js?token=x&hold=1 HTTP/1.1\r\nHost: $HOST\r\n\r\n", 200, "console.log('woof');"},
      {"GET /api/images HTTP/1.1\r\nHost: $HOST\r\nOrigin: http://$HOST\r\n\r\n", 403, forbidden},
      {"DELETE /api/images/i1 HTTP/1.1\r\nHost: $HOST\r\nOrigin: http://$HOST\r\n\r\n", 403, forbidden},
      {"POST /api/images HTTP/1.1\r\nHost: $HOST\r\nContent-Length: 2\r\n\r\nhi", 403, forbidden},
      {"GET /api/images HTTP/1.1\r\nHost: $HOST\r\nCookie: " + cookie.substr(0, cookie.find('=') + 1) + token +
           "\r\n\r\n",
       403, forbidden},
      {"GET /api/images HTTP/1.1\r\nHost: $HOST\r\nCookie: " + cookie + "0\r\n\r\n", 403, forbidden},
      {"GET /api/images HTTP/1.1\r\nHost: $HOST\r\nCookie: other=1; " + cookie + "; last=2\r\n\r\n", 201,
       R"({"saved":true})"},
  };
  // Only status and body are compared here; the exact heads are checked elsewhere.
  for (const auto& c : cases) {
    const auto response = rig.exchange(c.request);
    EXPECT_EQ(response.status, c.status) << c.request;
    EXPECT_EQ(response.body, c.body) << c.request;
  }
  // Of the nine cases, only the last, which has the correct cookie, is forwarded.
  EXPECT_EQ(rig.conversation.http_calls().size(), 1u) << "refused requests never reach the pictures";

  // A ticket the program issued, for a page it opens in another program, gets the same cookie once.
  const std::string ticket = rig.transport->page_ticket();
  // Trading a ticket redirects to the page path without the query and sets the same run cookie as
  // the token.
  const auto by_ticket = rig.exchange("GET /game/escape.html?ticket=" + ticket + " HTTP/1.1\r\nHost: $HOST\r\n\r\n");
  EXPECT_EQ(by_ticket.status, 303);
  EXPECT_EQ(header_value(by_ticket, "Location"), "/game/escape.html");
  EXPECT_EQ(header_value(by_ticket, "Set-Cookie"), cookie + "; Path=/; HttpOnly; SameSite=Strict");
  // A ticket works once: the second use is refused with 403, and header_value reports "(none)" for
  // the absent Set-Cookie.
  const auto again = rig.exchange("GET /game/escape.html?ticket=" + ticket + " HTTP/1.1\r\nHost: $HOST\r\n\r\n");
  EXPECT_EQ(again.status, 403);
  EXPECT_EQ(header_value(again, "Set-Cookie"), "(none)");
}

// When the API reply names a file, the transport streams that file with the given type in place of
// the reply body, and marks it privately cacheable for 86400 seconds, which is one day.
TEST_F(LoopbackServer, PicturesStreamFromTheFileTheApiNames) {
  rig.outside.write("pic.png", "PNGDATA");
  rig.conversation.set_reply({200, "application/json", "", rig.outside.path() / "pic.png", "image/png"});
  EXPECT_EQ(rig.exchange("GET /api/images/1 HTTP/1.1\r\nHost: $HOST\r\n$PASS\r\n").raw,
            "HTTP/1.1 200 OK\r\nConnection: close\r\nCache-Control: private, max-age=86400\r\n"
            "X-Content-Type-Options: nosniff\r\nContent-Type: image/png\r\nContent-Length: 7\r\n\r\nPNGDATA");

  // A path that does not exist and a device path both give the same JSON 404.
  for (const auto& missing : {rig.outside.path() / "gone.png", std::filesystem::path("/dev/null")}) {
    rig.conversation.set_reply({200, "application/json", "", missing, "image/png"});
    const auto response = rig.exchange("GET /api/images/2 HTTP/1.1\r\nHost: $HOST\r\n$PASS\r\n");
    EXPECT_EQ(response.status_line, "HTTP/1.1 404 Error") << missing;
    EXPECT_EQ(response.body, R"({"error":"Picture not found"})") << missing;
  }
}

// The file is large enough that sending it takes more than one write.
TEST_F(LoopbackServer, LargeFilesArriveWhole) {
  const auto response = rig.exchange("GET /big.bin HTTP/1.1\r\nHost: $HOST\r\n\r\n");
  EXPECT_EQ(response.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(header_value(response, "Content-Length"), std::to_string(kBigFileSize));
  // EXPECT_TRUE on == keeps a failure message to the body size instead of printing megabytes of
  // bytes.
  EXPECT_TRUE(response.body == patterned_bytes(kBigFileSize)) << response.body.size();
}

// An upload of 3,145,745 bytes, which is 3 MiB plus 17, must reach the conversation fake whole,
// with its Content-Type.
TEST_F(LoopbackServer, LargeUploadIsReadAcrossPasses) {
  const std::string body = patterned_bytes(3 * 1024 * 1024 + 17);
  const auto response =
      rig.exchange("POST /api/images HTTP/1.1\r\nHost: $HOST\r\n$PASSContent-Length: " + std::to_string(body.size()) +
                   "\r\nContent-Type: image/png\r\n\r\n" + body);
  EXPECT_EQ(response.status_line, "HTTP/1.1 201 Created");
  const auto calls = rig.conversation.http_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].content_type, "image/png");
  EXPECT_TRUE(calls[0].body == body) << calls[0].body.size();
}

// Malformed or oversized heads get no response at all: the connection is just closed. The cases
// are a duplicate Host, a header repeated with different case, a line without a colon, a head one
// byte over the limit, and bytes with no end of head.
TEST_F(LoopbackServer, RequestsClosedWithoutAResponse) {
  std::string padded = "GET /health HTTP/1.1\r\nHost: $HOST\r\nX-Pad: ";
  // rig.request expands the placeholders, so filled has the real length of the prefix once $HOST
  // is filled in.
  const std::string filled = rig.request(padded);
  // The pad makes the expanded head, without its closing blank line, exactly kHeaderLimit long;
  // for example, a 50-byte prefix and a 16,384 limit give a pad of 16,334.
  const std::size_t pad = win::kHeaderLimit - filled.size();
  const struct {
    std::string request;
    bool answered;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: $HOST\r\nHost: $HOST\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: $HOST\r\nACCEPT: a\r\naccept: b\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: $HOST\r\nno colon\r\n\r\n", false},
      {padded + std::string(pad, 'p') + "\r\n\r\n", true},       // a head of exactly 16,384 bytes
      {padded + std::string(pad + 1, 'p') + "\r\n\r\n", false},  // one byte more
      {std::string(40000, 'x'), false},                          // no end of head at all
  };
  for (const auto& c : cases) {
    const auto response = rig.exchange(c.request);
    EXPECT_TRUE(response.closed) << c.request.substr(0, 60);
    // Only the head that exactly meets the limit is answered; every other case must see zero bytes
    // before the close.
    if (c.answered) {
      EXPECT_EQ(response.status, 200) << response.raw.substr(0, 60);
    } else {
      EXPECT_EQ(response.raw, "") << c.request.substr(0, 60);
    }
  }
}

// Two requests arrive in one write. Only the first is answered, and the second is dropped when the
// connection closes.
TEST_F(LoopbackServer, OneRequestPerConnection) {
  const auto response =
      rig.exchange("GET /app.js HTTP/1.1\r\nHost: $HOST\r\n\r\nGET /health HTTP/1.1\r\nHost: $HOST\r\n\r\n");
  EXPECT_EQ(response.body, kAppJs);
  EXPECT_TRUE(response.closed);
}

// Nine places. A newcomer takes the place of the oldest connection that has not finished a request
// head; an upgraded socket or a request being answered keeps its place, and with nine of those the
// newcomer is the one closed. Run pass by pass, so every head sent has been read when the newcomer comes.
TEST(ConnectionCap, NewcomerTakesTheOldestPlaceWithoutAHead) {
  // pump(kInf) blocks until something happens, so pump_until advances only as events arrive.
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // nothing: connected but sent no bytes. voice and game: upgraded WebSockets. upload: a head
  // whose body has not all arrived.
  enum class Held { nothing, voice, game, upload };
  using enum Held;
  const struct {
    const char* name;
    std::vector<Held> nine;  // in the order they connect
    int loses;               // the one of the nine that gives up its place; -1: the newcomer is closed
  } cases[] = {
      {"nine without a head", std::vector<Held>(9, nothing), 0},
      {"the oldest without a head is not the oldest",
       {upload, voice, nothing, game, nothing, upload, upload, upload, upload},
       2},
      {"nine upgraded or being answered", {voice, game, game, upload, upload, upload, upload, upload, upload}, -1},
  };
  // Each case gets a fresh rig with a manual clock, so no idle timeout can close a connection
  // while the nine are being set up.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransportRig rig({.manual_clock = true});
    const auto pump_until = [&rig](auto done) {
      while (!done(rig.transport->stats())) rig.pump(kInf);
    };
    std::vector<std::unique_ptr<WebSocketClient>> nine;
    // The running byte count lets each wait also confirm that every head sent so far has been
    // read.
    std::uint64_t sent = 0;
    for (const Held held : c.nine) {
      // Clients connect one at a time, and the wait below keeps their accept order equal to their
      // index.
      nine.push_back(std::make_unique<WebSocketClient>(rig.port()));
      ASSERT_TRUE(nine.back()->connected());
      std::string bytes;
      // The voice and game upgrades differ in target and in the key and pass they send.
      if (held == voice) bytes = upgrade_request(rig.voice_target(), rig.host(), rig.origin());
      if (held == game)
        bytes = upgrade_request("/ws/game", rig.host(), rig.origin(), "dGhlIHNhbXBsZSBub25jZQ==", rig.pass());
      // A head whose body is still to come: the request is being answered.
      if (held == upload) {
        // Content-Length says 100 but only 3 body bytes are sent, so the request stays in
        // progress, waiting for 97 more.
        bytes = rig.request(
            "POST /api/images HTTP/1.1\r\nHost: $HOST\r\n$PASSOrigin: http://$HOST\r\n"
            "Content-Type: image/png\r\nContent-Length: 100\r\n\r\nabc");
      }
      // For a client holding nothing, the bytes are empty, so nothing reaches the server.
      ASSERT_TRUE(nine.back()->send_raw(bytes));
      sent += bytes.size();
      // The wait ends once this client is accepted and all bytes sent so far are counted in.
      pump_until([&](const win::TransportStats& s) { return s.accepted == nine.size() && s.bytes_in == sent; });
      // Upgraded sockets must complete the 101 handshake before the next client connects.
      if (held == voice || held == game) ASSERT_EQ(nine.back()->read_handshake().status, 101);
    }

    RawConnection newcomer(rig.port());
    ASSERT_TRUE(newcomer.connected());
    // The tenth accept ends in exactly one of two outcomes: the newcomer is rejected, or an older
    // connection is closed as idle.
    pump_until([](const win::TransportStats& s) { return s.accepted == 10 && s.rejected + s.closed_idle > 0; });
    auto stats = rig.transport->stats();
    // A rejected newcomer counts under rejected, and an evicted place counts under closed_idle,
    // never both.
    EXPECT_EQ(stats.rejected, c.loses < 0 ? 1u : 0u);
    EXPECT_EQ(stats.closed_idle, c.loses < 0 ? 0u : 1u);
    for (int i = 0; i < 9; ++i) {
      if (i == c.loses) {
        // The evicted connection receives no bytes before its close.
        EXPECT_TRUE(nine[i]->read_until_close(5000).empty()) << i;
        EXPECT_TRUE(nine[i]->closed()) << i;
      } else {
        nine[i]->frames_available();
        EXPECT_FALSE(nine[i]->closed()) << i;
      }
    }
    // When all nine hold their places, the newcomer is closed with no bytes and there is nothing
    // more to check.
    if (c.loses < 0) {
      const auto received = newcomer.read_until_close(5000);
      EXPECT_TRUE(received.closed);
      EXPECT_EQ(received.bytes, "");
      continue;
    }
    // The newcomer holds its place and is served.
    ASSERT_TRUE(newcomer.send_all(rig.request("GET /health HTTP/1.1\r\nHost: $HOST\r\n\r\n")));
    // The newcomer's finished request counts under closed_done.
    pump_until([](const win::TransportStats& s) { return s.closed_done == 1; });
    EXPECT_EQ(parse_response(newcomer.read_until_close(5000).bytes).status, 200);
  }
}

// An untraded ticket's end is one of the loop's deadlines: the pass at that time tells whoever holds it
// (the program removes the page it wrote the ticket into), once.
TEST(PageTicketLife, ExpiryIsALoopDeadline) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // The manual clock starts at now = 1000.
  TransportRig rig({.manual_clock = true});
  // With nothing pending, the next deadline is infinite.
  EXPECT_EQ(rig.pump(-kInf), kInf);
  int spent = 0;
  rig.transport->page_ticket([&spent] { ++spent; });
  // The ticket's end is 1000 plus its life in milliseconds.
  const double expiry = 1000 + win::PageTickets::kLifeMs;
  // A wait with an infinite deadline returns at once, because issuing a ticket wakes the loop; it
  // reports the ticket's end as the next deadline.
  EXPECT_EQ(rig.pump(kInf), expiry) << "issuing wakes the loop";
  // One millisecond early, the callback must not fire, and the deadline stays the same.
  rig.now = expiry - 1;
  EXPECT_EQ(rig.pump(-kInf), expiry);
  EXPECT_EQ(spent, 0);
  // Expiry fires at exactly the deadline; the idle rule, by contrast, waits for more than 5,000
  // ms.
  rig.now = expiry;
  EXPECT_EQ(rig.pump(-kInf), kInf);
  EXPECT_EQ(spent, 1);
  // A later pass must not call the callback a second time.
  rig.pump(-kInf);
  EXPECT_EQ(spent, 1);
}

// A response whose head and body total exactly 1,048,576 bytes is queued and sent. One byte more
// closes the connection with nothing sent and a log line.
TEST_F(LoopbackServer, SendQueueHoldsAtMostOneMebibyte) {
  // The head of a game reply with a body of n bytes, to size the body so head + body is the limit.
  const auto head_size = [](std::size_t body) {
    // This must match the transport's head for a 200 text/plain game reply byte for byte, or the
    // computed boundary is wrong.
    return std::string(
               "HTTP/1.1 200 OK\r\nConnection: close\r\nCache-Control: no-store\r\nX-Content-Type-Options: "
               "nosniff\r\nContent-Type: text/plain\r\nContent-Length: " +
               std::to_string(body) + "\r\n\r\n")
        .size();
  };
  // 1048000 has as many digits as the real body sizes, about 1,048,4xx, so the Content-Length
  // digits, and with them the head size, come out the same.
  const std::size_t fits = 1048576 - head_size(1048000);
  const struct {
    std::size_t body;
    bool sent;
  } cases[] = {{fits, true}, {fits + 1, false}};
  for (const auto& c : cases) {
    rig.game.set_reply({200, "text/plain", std::string(c.body, 'g'), {}, {}});
    // stderr is captured to check whether the slow-consumer close is logged.
    testing::internal::CaptureStderr();
    const auto response = rig.exchange("GET /api/game/big HTTP/1.1\r\nHost: $HOST\r\n\r\n");
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(response.closed);
    if (c.sent) {
      EXPECT_EQ(response.body.size(), c.body);
      EXPECT_EQ(log.find("Slow preview consumer"), std::string::npos) << log;
    } else {
      EXPECT_EQ(response.raw, "");
      EXPECT_NE(log.find("Native transport: http connection closed: Slow preview consumer\n"), std::string::npos)
          << log;
    }
  }
  // The peak backlog is exactly the limit: the case that fits queued its whole response at once.
  EXPECT_EQ(rig.transport->stats().peak_backlog, 1048576u);
}

// The rig's loop runs on its own thread after start(), and stats() is read from the test thread.
TEST_F(LoopbackServer, StatisticsReadFromAnotherThread) {
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rig.exchange("GET /health HTTP/1.1\r\nHost: $HOST\r\n\r\n").status, 200);
  const auto stats = rig.transport->stats();
  EXPECT_EQ(stats.accepted, 3u);
  // Each accepted connection counts once under nodelay.
  EXPECT_EQ(stats.nodelay, 3u);
  // These are lower bounds, since the exact head sizes depend on the port.
  EXPECT_GE(stats.bytes_in, 3u * 40u);
  EXPECT_GE(stats.bytes_out, 3u * 150u);
  EXPECT_GE(stats.iterations, 3u);
  EXPECT_TRUE(stats.high_resolution_timer);
  EXPECT_FALSE(stats.mmcss);
}

// When a host is absent, its API paths answer a JSON 404 with that host's own message.
TEST(LoopbackServerHosts, ApisWithoutTheirHosts) {
  TransportRig rig({.conversation = false, .game_host = false});
  rig.start();
  const struct {
    const char* request;
    const char* body;
  } cases[] = {
      {"GET /api/game/state HTTP/1.1\r\nHost: $HOST\r\n\r\n", R"({"error":"not found"})"},
      {"GET /api/images HTTP/1.1\r\nHost: $HOST\r\n$PASS\r\n", R"({"error":"Picture not found"})"},
  };
  for (const auto& c : cases) {
    const auto response = rig.exchange(c.request);
    EXPECT_EQ(response.status_line, "HTTP/1.1 404 Error");
    EXPECT_EQ(header_value(response, "Content-Type"), "application/json");
    EXPECT_EQ(response.body, c.body);
  }
}

// PortBlocker holds a port, so the rig's preferred port is taken at construction.
TEST(LoopbackServerPort, TakenPreferredPortFallsBackToATemporaryOne) {
  PortBlocker blocker;
  ASSERT_GT(blocker.port(), 0);
  testing::internal::CaptureStderr();
  // The fallback is logged while the transport is being built, before start().
  TransportRig rig({.port = blocker.port()});
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log, "Native preview: port " + std::to_string(blocker.port()) +
                     " is taken; using a temporary port, so the jar's saved state is not visible this run\n");
  EXPECT_FALSE(rig.transport->preferred_port());
  EXPECT_NE(rig.port(), blocker.port());
  // The host string uses the port actually bound, not the preferred one.
  EXPECT_EQ(rig.host(), "127.0.0.1:" + std::to_string(rig.port()));
  rig.start();
  EXPECT_EQ(rig.exchange("GET /health HTTP/1.1\r\nHost: $HOST\r\n\r\n").status, 200);
}

// Two rigs exist at once: the first gets its preferred port, and the tokens are 48 characters and
// differ between the two.
TEST(LoopbackServerPort, FreePortIsPreferredAndTokenIsFresh) {
  TransportRig first;
  TransportRig second;
  EXPECT_TRUE(first.transport->preferred_port());
  EXPECT_EQ(first.transport->session_token().size(), 48u);
  EXPECT_NE(first.transport->session_token(), second.transport->session_token());
}

// A web root that is a file throws invalid_argument with a set message, while a missing folder
// throws filesystem_error.
TEST(LoopbackServerSetup, WebRootMustBeAFolder) {
  TempDir dir;
  dir.write("file.txt", "x");
  win::TransportOptions options;
  // Port 0 keeps the port out of this test.
  options.port = 0;
  options.web_root = dir.path() / "file.txt";
  try {
    win::LoopbackTransport transport(options);
    ADD_FAILURE() << "a file was taken as the web root";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "Preview assets required");
  }
  options.web_root = dir.path() / "missing";
  EXPECT_THROW(win::LoopbackTransport transport(options), std::filesystem::filesystem_error);
}

}  // namespace
}  // namespace pimlet::test
