/*
 * Drives a whole LoopbackTransport through TransportRig with real WebSocketClient connections. It
 * covers the upgrade answer and the order of refusals, and the voice socket's framing, limits and
 * routing between the page, the conversation host, the voice endpoint and the game host. It also
 * covers game socket limits and the GameLink, and in the last test, the loop stepped pass by pass
 * under a manual clock. Most tests start the rig on its own thread and wait on client round trips;
 * Sequence records calls made on that thread so the test can read their order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/transport/transport_rig.h"
#include "transport/game_link.h"

namespace pimlet::test {
namespace {

using namespace std::chrono_literals;

constexpr double kInf = std::numeric_limits<double>::infinity();
// Opcodes as the WebSocket protocol numbers them; 0 in the send calls below is the continuation
// opcode.
constexpr std::uint8_t kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10;

// The usual handshake headers, for requests written out in full.
constexpr const char* kHandshake =
    "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: "
    "dGhlIHNhbXBsZSBub25jZQ==\r\n";

// Calls made on the transport thread, in order, read by the test thread.
class Sequence {
 public:
  void add(std::string step) {
    std::lock_guard lock(mutex_);
    steps_.push_back(std::move(step));
  }
  // Returns a copy, so the test can compare it while the transport thread may still add steps.
  std::vector<std::string> steps() const {
    std::lock_guard lock(mutex_);
    return steps_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    steps_.clear();
  }

 private:
  // mutable so the const steps() can lock it; every access takes the lock because add runs on the
  // transport thread.
  mutable std::mutex mutex_;
  std::vector<std::string> steps_;
};

// The payload of each frame in order, so a whole run of messages can be compared in one EXPECT_EQ.
std::vector<std::string> payloads(const std::vector<WsFrame>& frames) {
  std::vector<std::string> texts;
  for (const auto& frame : frames) texts.push_back(frame.payload);
  return texts;
}

// Takes what follows the first space of a recorded call such as opened <id>; with no space, npos +
// 1 wraps to 0 and the whole line is returned.
std::string peer_id(const std::string& opened_line) { return opened_line.substr(opened_line.find(' ') + 1); }

// Opens the voice socket and takes the endpoint's hello off the socket.
void open_voice_and_take_hello(const TransportRig& rig, WebSocketClient& client) {
  // The first message after a 101 is the endpoint's hello; it is read off here so later reads see
  // only what the test causes.
  ASSERT_EQ(rig.open_voice(client).status, 101);
  const auto hello = client.next_message();
  ASSERT_TRUE(hello.has_value());
  ASSERT_NE(hello->payload.find("\"type\":\"hello\""), std::string::npos) << hello->payload;
}

// Both answers are compared whole, so an extra or reordered header fails; only the voice answer
// carries Set-Cookie with the run cookie, Path=/, HttpOnly and SameSite=Strict.
TEST(WebSocketUpgrade, AcceptsWithTheExactSwitchingResponse) {
  TransportRig rig;
  rig.start();
  // The voice socket proved the token in its address: its answer gives the page the run cookie.
  const std::string accept =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n";
  const struct {
    std::string target;
    std::string extra;
    std::string raw;
  } sockets[] = {
      {rig.voice_target(), "",
       accept + "Set-Cookie: " + rig.transport->run_cookie() + "; Path=/; HttpOnly; SameSite=Strict\r\n\r\n"},
      {"/ws/game", rig.pass(), accept + "\r\n"},
  };
  for (const auto& socket : sockets) {
    WebSocketClient client(rig.port());
    const auto response = client.handshake(
        upgrade_request(socket.target, rig.host(), rig.origin(), "dGhlIHNhbXBsZSBub25jZQ==", socket.extra));
    EXPECT_EQ(response.raw, socket.raw) << socket.target;
  }
  // Mixed-case Upgrade and a Connection list, as written out by hand.
  WebSocketClient client(rig.port());
  // Origin and the run cookie are correct, and a permessage-deflate offer is included to show it
  // goes unanswered.
  const auto response = client.handshake(rig.request(
      "GET /ws/game HTTP/1.1\r\nHost: $HOST\r\n$PASSOrigin: http://$HOST\r\nUpgrade: WebSocket\r\n"
      "Connection: keep-alive, Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: AQIDBAUGBwgJCgsMDQ4PEA==\r\n"
      "Sec-WebSocket-Extensions: permessage-deflate\r\n\r\n"));
  EXPECT_EQ(response.status, 101);
  // A different key gives a different accept value, so the value is taken from this request's key.
  EXPECT_NE(response.head.find("Sec-WebSocket-Accept: C/0nmHhBztSRGR1CwL6Tf4ZjwpY=\r\n"), std::string::npos);
  // No extension is agreed: frames stay plain.
  EXPECT_EQ(response.head.find("Extensions"), std::string::npos);
}

// A first voice socket stays open throughout, so a second correct voice request meets the busy
// session and gets 409.
TEST(WebSocketUpgrade, RefusalsComeInTheirOrder) {
  TransportRig rig;
  rig.start();
  WebSocketClient first(rig.port());
  ASSERT_EQ(rig.open_voice(first).status, 101);
  const std::string token = rig.transport->session_token();
  std::string upper = token;
  // Upper-casing the hex token changes each letter digit, so a case-insensitive comparison would
  // let that row through.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  const std::string cookie = rig.transport->run_cookie();
  // The cookie is name=value; cookie_name keeps the part before the first =, used below to build
  // wrong cookies under the right name.
  const std::string cookie_name = cookie.substr(0, cookie.find('='));
  const std::string forbidden = "Forbidden", busy = "Voice session already connected", invalid = "Invalid upgrade";
  const std::string good = kHandshake;
  const struct {
    const char* name;
    std::string target;
    std::string headers;  // after Host
    int status;
    std::string body;
  } cases[] = {
      // The kind and the token come first.
      {"wrong token", "/ws/pimlet?token=" + std::string(48, '0'), "Origin: http://$HOST\r\n" + good, 403, forbidden},
      {"token and more", "/ws/pimlet?token=" + token + "0", "Origin: http://$HOST\r\n" + good, 403, forbidden},
      {"token cut short", "/ws/pimlet?token=" + token.substr(0, 47), "Origin: http://$HOST\r\n" + good, 403, forbidden},
      {"token in capitals", "/ws/pimlet?token=" + upper, "Origin: http://$HOST\r\n" + good, 403, forbidden},
      {"token with another query", "/ws/pimlet?token=" + token + "&x=1", "Origin: http://$HOST\r\n" + good, 403,
       forbidden},
      {"no token", "/ws/pimlet", "Origin: http://$HOST\r\n" + good, 403, forbidden},
      {"another socket", "/ws/other", "Origin: http://$HOST\r\n" + good, 403, forbidden},
      {"game with a query", "/ws/game?x=1", "Origin: http://$HOST\r\n" + good, 403, forbidden},
      {"wrong token and no origin", "/ws/pimlet?token=" + std::string(48, '0'), good, 403, forbidden},
      // Then the Origin, before the busy voice session.
      {"no origin", "/ws/pimlet?token=" + token, good, 403, forbidden},
      {"origin by name", "/ws/pimlet?token=" + token, "Origin: http://localhost:$PORT\r\n" + good, 403, forbidden},
      {"origin over https", "/ws/pimlet?token=" + token, "Origin: https://$HOST\r\n" + good, 403, forbidden},
      {"origin with a path", "/ws/pimlet?token=" + token, "Origin: http://$HOST/\r\n" + good, 403, forbidden},
      {"game without origin", "/ws/game", "$PASS" + good, 403, forbidden},
      {"game from another site", "/ws/game", "$PASSOrigin: http://evil.example\r\n" + good, 403, forbidden},
      // A game page must hold the run cookie as well: an Origin header proves nothing to a local process.
      {"game without the run cookie", "/ws/game", "Origin: http://$HOST\r\n" + good, 403, forbidden},
      {"game with a wrong run cookie", "/ws/game",
       "Cookie: " + cookie_name + "=" + std::string(48, '0') + "\r\nOrigin: http://$HOST\r\n" + good, 403, forbidden},
      {"game with the run cookie cut short", "/ws/game",
       "Cookie: " + cookie.substr(0, cookie.size() - 1) + "\r\nOrigin: http://$HOST\r\n" + good, 403, forbidden},
      {"game with the cookie of another port", "/ws/game",
       "Cookie: pimlet_run_1" + cookie.substr(cookie_name.size()) + "\r\nOrigin: http://$HOST\r\n" + good, 403,
       forbidden},
      {"game with the voice token as its cookie", "/ws/game",
       "Cookie: " + cookie_name + "=" + token + "\r\nOrigin: http://$HOST\r\n" + good, 403, forbidden},
      // Then the busy voice session, before the handshake headers.
      {"second voice socket", "/ws/pimlet?token=" + token, "Origin: http://$HOST\r\n" + good, 409, busy},
      {"second voice socket, bad key", "/ws/pimlet?token=" + token,
       "Origin: http://$HOST\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=a\r\n",
       409, busy},
      // Last the handshake headers (the game socket is free).
      {"key without ==", "/ws/game",
       "$PASSOrigin: http://$HOST\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=a\r\n",
       400, invalid},
      {"no key", "/ws/game",
       "$PASSOrigin: http://$HOST\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n", 400,
       invalid},
      {"version 8", "/ws/game",
       "$PASSOrigin: http://$HOST\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 8\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n",
       400, invalid},
      {"no upgrade header", "/ws/game",
       "$PASSOrigin: http://$HOST\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n",
       400, invalid},
      {"connection keep-alive only", "/ws/game",
       "$PASSOrigin: http://$HOST\r\nUpgrade: websocket\r\nConnection: keep-alive\r\nSec-WebSocket-Version: 13\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n",
       400, invalid},
  };
  // Every refusal has the same shape: a status line ending in Error, a text/plain body naming the
  // reason, and a closed connection.
  for (const auto& c : cases) {
    WebSocketClient client(rig.port());
    const auto response =
        client.handshake(rig.request("GET " + c.target + " HTTP/1.1\r\nHost: $HOST\r\n" + c.headers + "\r\n"));
    EXPECT_EQ(response.status_line, "HTTP/1.1 " + std::to_string(c.status) + " Error") << c.name;
    EXPECT_NE(response.head.find("Content-Type: text/plain\r\n"), std::string::npos) << c.name;
    EXPECT_EQ(response.body, c.body) << c.name;
    EXPECT_TRUE(response.closed) << c.name;
  }
  // The HTTP checks come before all of these.
  WebSocketClient wrong_host(rig.port());
  // A Host other than the rig's own is refused with 400 although token and Origin are correct,
  // which places the HTTP checks ahead of all the rows above.
  const auto response = wrong_host.handshake(upgrade_request(rig.voice_target(), "localhost", rig.origin()));
  EXPECT_EQ(response.status, 400);
  EXPECT_EQ(response.body, "Invalid request");
  // None of the refused sockets reached a host; the first voice socket is still served.
  EXPECT_EQ(rig.voice->session_ids().size(), 1u);
  EXPECT_TRUE(rig.game.calls("opened").empty());
  first.round_trip();
  EXPECT_FALSE(first.closed());
}

// Without a game host, even a game request with the right cookie and Origin gets 403.
TEST(WebSocketUpgrade, GameSocketNeedsAGameHost) {
  TransportRig rig({.game_host = false});
  rig.start();
  WebSocketClient client(rig.port());
  const auto response = rig.open_game(client);
  EXPECT_EQ(response.status_line, "HTTP/1.1 403 Error");
  EXPECT_EQ(response.body, "Forbidden");
}

// Exercises the paths that could write the token: a good upgrade, a 409 refusal and a logged
// protocol fault.
TEST(WebSocketUpgrade, TokenIsNeverLogged) {
  testing::internal::CaptureStderr();
  {
    TransportRig rig;
    rig.start();
    WebSocketClient voice(rig.port());
    ASSERT_EQ(rig.open_voice(voice).status, 101);
    WebSocketClient second(rig.port());
    EXPECT_EQ(rig.open_voice(second).status, 409);
    voice.send(kText, "", {.mask = false});  // a protocol fault: logged and closed
    voice.read_until_close();
    // The transport is stopped and destroyed before the capture ends, so anything written during
    // shutdown is checked too; the token is read first because transport is gone after the reset.
    rig.stop();
    const std::string token = rig.transport->session_token();
    rig.transport.reset();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("voice connection closed: Invalid websocket frame"), std::string::npos) << log;
    EXPECT_EQ(log.find(token), std::string::npos);
  }
}

// The server answers a client close frame with an empty close frame and closes; only then does a
// new voice socket get 101.
TEST(VoiceSocket, SecondSocketIsRefusedUntilTheFirstSendsClose) {
  TransportRig rig;
  rig.start();
  WebSocketClient first(rig.port());
  open_voice_and_take_hello(rig, first);
  WebSocketClient second(rig.port());
  EXPECT_EQ(rig.open_voice(second).status, 409);

  ASSERT_TRUE(first.send(kClose, ""));
  const auto frames = first.read_until_close();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].opcode, kClose);
  EXPECT_EQ(frames[0].payload, "");
  EXPECT_TRUE(first.closed());

  WebSocketClient third(rig.port());
  open_voice_and_take_hello(rig, third);
  const auto ids = rig.voice->session_ids();
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_NE(ids[0], ids[1]);
  // The first endpoint went at its close frame (torn down on the voice closer's thread); the
  // conversation was detached with its peer.
  EXPECT_TRUE(rig.voice->wait_live(1, 5s));
  EXPECT_EQ(rig.voice->calls("destroyed"), std::vector<std::string>{"destroyed " + ids[0]});
  EXPECT_EQ(rig.conversation.calls("attach").size(), 2u);
  EXPECT_EQ(rig.conversation.calls("detach").size(), 1u);
}

// Fragments are joined before delivery: the text in three frames reaches the conversation as one
// page call and the endpoint as one text call.
TEST(VoiceSocket, MessagesInFragmentsArriveOnceAndWhole) {
  TransportRig rig;
  rig.start();
  WebSocketClient client(rig.port());
  open_voice_and_take_hello(rig, client);

  const std::string text = R"({"type":"mute","reason":"a message in three parts"})";
  ASSERT_TRUE(client.send(kText, text.substr(0, 10), {.fin = false}));
  ASSERT_TRUE(client.send(kPing, "between"));  // control frames may come between fragments
  ASSERT_TRUE(client.send(0, text.substr(10, 20), {.fin = false}));
  ASSERT_TRUE(client.send(0, text.substr(30)));
  const std::string audio = patterned_bytes(1000);
  ASSERT_TRUE(client.send(kBinary, audio.substr(0, 1)));  // a whole one-byte message first
  ASSERT_TRUE(client.send(kBinary, audio.substr(0, 400), {.fin = false}));
  ASSERT_TRUE(client.send(0, audio.substr(400, 400), {.fin = false}));
  ASSERT_TRUE(client.send(0, audio.substr(800)));
  // The largest message, whole and in three parts written at once.
  const std::string largest = patterned_bytes(65536);
  ASSERT_TRUE(client.send(kBinary, largest));
  // Three frames of 30000, 30000 and 5536 bytes in one write add up to exactly 65536, the largest
  // message, so they are taken like the single frame before them.
  ASSERT_TRUE(client.send_raw(client_frame(kBinary, largest.substr(0, 30000), {.fin = false}) +
                              client_frame(0, largest.substr(30000, 30000), {.fin = false}) +
                              client_frame(0, largest.substr(60000))));
  const auto before = client.round_trip();
  // The only frame sent back for all of this is the pong carrying the ping's payload.
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0].opcode, kPong);
  EXPECT_EQ(before[0].payload, "between");

  EXPECT_EQ(rig.voice->calls("text"), std::vector<std::string>{"text " + text});
  // Audio is counted per whole message: 1, then 1000 from 400 + 400 + 200, then 65536 twice.
  EXPECT_EQ(rig.voice->calls("audio"),
            (std::vector<std::string>{"audio 1", "audio 1000", "audio 65536", "audio 65536"}));
  EXPECT_EQ(rig.conversation.calls("page"), std::vector<std::string>{"page " + text});
  EXPECT_FALSE(client.closed());
}

// Each row opens its own voice socket because every fault closes the socket it arrives on.
TEST(VoiceSocket, ProtocolFaultsCloseTheSocket) {
  TransportRig rig;
  rig.start();
  // One byte past the largest message. Sent in three frames, each frame is within limits but the
  // sum is not, which gives Fragment limit instead of Websocket message limit.
  const std::string over = patterned_bytes(65537);
  const struct {
    const char* name;
    std::string bytes;
    std::string reason;
  } cases[] = {
      {"unmasked frame", client_frame(kText, "{}", {.mask = false}), "Invalid websocket frame"},
      {"reserved bit", client_frame(kText, "{}", {.reserved = 0x10}), "Invalid websocket frame"},
      {"126 carrying 100", client_frame(kBinary, std::string(100, 'x'), {.length_form = 126}), "Noncanonical length"},
      {"ping of 126 bytes", client_frame(kPing, std::string(126, 'p')), "Websocket message limit"},
      {"fragmented ping", client_frame(kPing, "p", {.fin = false}), "Websocket message limit"},
      {"65,537 bytes in one frame", client_frame(kBinary, over), "Websocket message limit"},
      {"65,537 bytes in three frames",
       client_frame(kBinary, over.substr(0, 30000), {.fin = false}) +
           client_frame(0, over.substr(30000, 30000), {.fin = false}) + client_frame(0, over.substr(60000)),
       "Fragment limit"},
      {"continuation without a start", client_frame(0, "x"), "Invalid continuation"},
      {"new message inside a fragmented one", client_frame(kText, "a", {.fin = false}) + client_frame(kText, "b"),
       "Invalid continuation"},
      {"unknown opcode", client_frame(3, "x"), "Unknown websocket opcode"},
  };
  std::uint64_t errors = 0;
  for (const auto& c : cases) {
    WebSocketClient client(rig.port());
    open_voice_and_take_hello(rig, client);
    // Capture starts after the hello, so the log must be exactly the one close line.
    testing::internal::CaptureStderr();
    ASSERT_TRUE(client.send_raw(c.bytes));
    const auto frames = client.read_until_close();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(client.closed()) << c.name;
    EXPECT_TRUE(frames.empty()) << c.name;  // closed without a close frame
    EXPECT_EQ(log, "Native transport: voice connection closed: " + c.reason + "\n") << c.name;
    // closed_error rises by one per row, so each fault is counted once.
    EXPECT_EQ(rig.transport->stats().closed_error, ++errors) << c.name;
  }
  // Nothing of the refused messages reached the endpoint.
  EXPECT_TRUE(rig.voice->calls("audio").empty());
  EXPECT_TRUE(rig.voice->calls("text").empty());
}

TEST(VoiceSocket, PingIsAnsweredWithThePayload) {
  TransportRig rig;
  rig.start();
  WebSocketClient client(rig.port());
  open_voice_and_take_hello(rig, client);
  // Payloads of 10, 0 and 125 bytes; 125 is the most a control frame may carry.
  for (const std::string& payload : {std::string("0123456789"), std::string(), std::string(125, 'p')}) {
    ASSERT_TRUE(client.send(kPing, payload));
    const auto pong = client.next_frame();
    ASSERT_TRUE(pong.has_value());
    EXPECT_EQ(pong->opcode, kPong);
    EXPECT_EQ(pong->payload, payload);
    // A pong is one final frame, unmasked, with no reserved bits set.
    EXPECT_TRUE(pong->fin);
    EXPECT_FALSE(pong->masked);
    EXPECT_EQ(pong->reserved, 0);
  }
  // A pong from the page is taken quietly.
  ASSERT_TRUE(client.send(kPong, "late"));
  EXPECT_TRUE(client.round_trip().empty());
  EXPECT_FALSE(client.closed());
}

TEST(VoiceSocket, BytesAfterTheUpgradeRequestAreReadAsFrames) {
  TransportRig rig;
  rig.start();
  WebSocketClient client(rig.port());
  const std::string request = upgrade_request(rig.voice_target(), rig.host(), rig.origin());
  // The frame goes in the same write as the upgrade request, so it sits in the read buffer right
  // after the headers; the endpoint must still get it.
  ASSERT_EQ(client.handshake(request + client_frame(kText, "early words")).status, 101);
  client.round_trip();
  EXPECT_EQ(rig.voice->calls("text"), std::vector<std::string>{"text early words"});
}

TEST(VoiceSocket, BurstOfMicrophoneFramesIsReadWhole) {
  // 400 packets of 656 bytes written at once: far more than one frame's worth of unread bytes.
  TransportRig rig;
  rig.start();
  WebSocketClient client(rig.port());
  open_voice_and_take_hello(rig, client);
  std::string burst;
  // Each 656-byte payload takes the 16-bit length form, 8 header bytes with the mask, so the burst
  // is 400 x 664 = 265,600 bytes.
  for (int i = 0; i < 400; ++i) burst += client_frame(kBinary, patterned_bytes(656));
  ASSERT_TRUE(client.send_raw(burst));
  client.round_trip();
  EXPECT_FALSE(client.closed());
  // All 400 packets arrive whole and in order, none merged or lost.
  EXPECT_EQ(rig.voice->calls("audio"), std::vector<std::string>(400, "audio 656"));
}

TEST(VoiceSocket, ServerFramesAreWholeUnmaskedAndBounded) {
  TransportRig rig;
  rig.start();
  WebSocketClient client(rig.port());
  open_voice_and_take_hello(rig, client);
  const struct {
    std::size_t size;
    std::size_t header;
  } cases[] = {{10, 2}, {125, 2}, {126, 4}, {65535, 4}};
  for (const auto& c : cases) {
    // The wrapper {"p":""} is 8 characters, so the padding is c.size - 8 and the event is exactly
    // c.size bytes.
    const std::string event = "{\"p\":\"" + std::string(c.size - 8, 'x') + "\"}";
    ASSERT_EQ(event.size(), c.size);
    rig.voice->post(event);
    const auto frame = client.next_message();
    ASSERT_TRUE(frame.has_value()) << c.size;
    EXPECT_TRUE(frame->fin) << c.size;
    EXPECT_FALSE(frame->masked) << c.size;
    EXPECT_EQ(frame->opcode, kText) << c.size;
    EXPECT_EQ(frame->header_size, c.header) << c.size;
    EXPECT_TRUE(frame->payload == event) << c.size;
  }

  testing::internal::CaptureStderr();
  // 65536 bytes is one past the largest event: the socket closes with no frame sent and the log
  // names Preview event limit.
  rig.voice->post("{\"p\":\"" + std::string(65536 - 8, 'x') + "\"}");
  const auto frames = client.read_until_close();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(frames.empty());
  EXPECT_TRUE(client.closed());
  EXPECT_EQ(log, "Native transport: voice connection closed: Preview event limit\n");
}

TEST(VoiceSocket, PageThatDoesNotReadIsClosedAsSlow) {
  TransportRig rig;
  rig.start();
  WebSocketClient client(rig.port());
  open_voice_and_take_hello(rig, client);
  testing::internal::CaptureStderr();
  // Far more than the kernel's buffers and the 1 MiB queue take together, while the page reads nothing.
  const std::string event = "{\"type\":\"level\",\"pad\":\"" + std::string(60000, 'x') + "\"}";
  // 400 events of about 60 KB each, some 24 MB, are posted while the page reads nothing.
  for (int i = 0; i < 400; ++i) rig.voice->post(event);
  // Read only once the queue has filled: a client that reads while the server still sends may
  // keep it from ever overflowing.
  const std::uint64_t full = 1048576u - 2 * (event.size() + 4);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The transport's peak backlog is polled for up to 20 seconds before the client reads anything.
  while (rig.transport->stats().peak_backlog <= full && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  client.read_until_close(20000);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(client.closed());
  // (Writing megabytes in one session poll may also be reported as a stall on a slow machine.)
  EXPECT_NE(log.find("Native transport: voice connection closed: Slow preview consumer\n"), std::string::npos) << log;
  // The close must be for slowness, not for an event that was too large.
  EXPECT_EQ(log.find("connection closed: Preview"), std::string::npos) << log;
  const auto peak = rig.transport->stats().peak_backlog;
  // The peak stays within 1 MiB yet above full, so the queue came close to its limit before the
  // close.
  EXPECT_LE(peak, 1048576u);
  EXPECT_GT(peak, full);
}

TEST(VoiceSocket, HelloOfTheEndpointAndOfTheTransport) {
  {
    // With an endpoint, the hello is the endpoint's own, opened with the status JSON, and the
    // conversation gets attach and then that same hello as a voice event.
    TransportRig rig({.status_json = R"({"model":"tiny"})"});
    rig.start();
    WebSocketClient client(rig.port());
    ASSERT_EQ(rig.open_voice(client).status, 101);
    const auto hello = client.next_message();
    ASSERT_TRUE(hello.has_value());
    const std::string id = rig.voice->session_ids().at(0);
    const std::string expected =
        "{\"type\":\"hello\",\"session\":\"" + id + "\",\"yamnet\":{\"enabled\":true},\"silero\":{\"ready\":true}}";
    EXPECT_EQ(hello->payload, expected);
    EXPECT_EQ(rig.voice->calls("open"), std::vector<std::string>{R"(open {"model":"tiny"})"});
    EXPECT_EQ(rig.conversation.calls(), (std::vector<std::string>{"attach", "voice " + expected}));
  }
  // Without an endpoint the transport writes its own hello with keys in sorted order and at from
  // the manual clock. Members of a status object replace or add to its own, as tts, model and
  // silero show. A status that is not a JSON object, or not JSON at all, adds nothing.
  const struct {
    std::string status;
    std::string hello;
  } cases[] = {
      {"{}", R"({"asr":{"ready":true},"at":1000.0,"brain":true,"native":true,"silero":{"ready":false},"tts":false,)"
             R"("type":"hello","yamnet":{"enabled":false}})"},
      {R"({"tts":true,"model":"tiny","silero":{"ready":true}})",
       R"({"asr":{"ready":true},"at":1000.0,"brain":true,"model":"tiny","native":true,"silero":{"ready":true},)"
       R"("tts":true,"type":"hello","yamnet":{"enabled":false}})"},
      {"not json",
       R"({"asr":{"ready":true},"at":1000.0,"brain":true,"native":true,"silero":{"ready":false},"tts":false,)"
       R"("type":"hello","yamnet":{"enabled":false}})"},
      {"[1,2]", R"({"asr":{"ready":true},"at":1000.0,"brain":true,"native":true,"silero":{"ready":false},"tts":false,)"
                R"("type":"hello","yamnet":{"enabled":false}})"},
  };
  for (const auto& c : cases) {
    // voice = false gives no voice_factory, and manual_clock fixes at to 1000.0.
    TransportRig rig({.voice = false, .status_json = c.status, .manual_clock = true});
    rig.start();
    WebSocketClient client(rig.port());
    ASSERT_EQ(rig.open_voice(client).status, 101);
    const auto hello = client.next_message();
    ASSERT_TRUE(hello.has_value()) << c.status;
    EXPECT_EQ(hello->payload, c.hello) << c.status;
    EXPECT_EQ(rig.conversation.calls("voice"), std::vector<std::string>{"voice " + c.hello}) << c.status;
  }
}

TEST(VoiceSocket, VoiceEventsGoToThePageThenTheConversation) {
  TransportRig rig;
  rig.start();
  WebSocketClient client(rig.port());
  open_voice_and_take_hello(rig, client);
  // long_partial is longer than 300 characters, so its log line keeps only the first 300.
  const std::string long_partial = R"({"type":"partial","text":")" + std::string(400, 'a') + "\"}";
  const struct {
    std::string event;
    bool logged;
  } cases[] = {
      {R"({"type":"turn_open","turn":1})", true},
      {R"({"type":"level","db":-30})", false},
      {R"({"type":"level","note":"partially"})", false},  // only the quoted word counts
      {long_partial, true},
      {R"({"type":"asr_error","message":"x"})", true},
  };
  // Only some types are logged with the [ear] prefix: turn_open, partial and asr_error are, level
  // is not. Every event still reaches the page and then the conversation.
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    rig.voice->post(c.event);
    const auto frame = client.next_message();
    client.round_trip();
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(frame.has_value()) << c.event;
    EXPECT_EQ(frame->payload, c.event);
    EXPECT_EQ(log, c.logged ? "[ear] " + c.event.substr(0, 300) + "\n" : "");
    EXPECT_EQ(rig.conversation.calls("voice").back(), "voice " + c.event);
  }
}

TEST(VoiceSocket, PageCommandsGoToTheConversationFirst) {
  TransportRig rig;
  // The conversation claims any command containing "speak"; a claimed command does not reach the
  // endpoint, as its text calls show.
  rig.conversation.set_handles([](std::string_view json) { return json.find("\"speak\"") != std::string_view::npos; });
  // The endpoint throws for explode, which the transport logs and survives.
  rig.voice->on_text([](std::string_view text, const FakeVoice::Emit&) {
    if (text.find("\"explode\"") != std::string_view::npos) throw std::runtime_error("no such command");
  });
  rig.start();
  WebSocketClient client(rig.port());
  open_voice_and_take_hello(rig, client);

  const std::string speak = R"({"type":"speak","text":"woof"})";
  const std::string mute = R"({"type":"mute"})";
  const std::string explode = R"({"type":"explode","pad":")" + std::string(300, 'z') + "\"}";
  ASSERT_TRUE(client.send_text(speak));
  ASSERT_TRUE(client.send_text(mute));
  testing::internal::CaptureStderr();
  ASSERT_TRUE(client.send_text(explode));
  client.round_trip();
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(client.send_text(mute));
  client.round_trip();

  // The socket stays open after a failed command, and the next one is handled.
  EXPECT_FALSE(client.closed());
  // The failure log holds the exception's message and the command cut to its first 200 characters.
  EXPECT_EQ(log, "Native transport: command failed (no such command): " + explode.substr(0, 200) + "\n");
  // The conversation sees all four commands, claimed or not; the endpoint gets the three it did
  // not claim, the failed one included.
  EXPECT_EQ(rig.conversation.calls("page"),
            (std::vector<std::string>{"page " + speak, "page " + mute, "page " + explode, "page " + mute}));
  EXPECT_EQ(rig.voice->calls("text"), (std::vector<std::string>{"text " + mute, "text " + explode, "text " + mute}));
}

TEST(VoiceSocket, ConversationMessagesTellTheEndpointAboutPlayback) {
  TransportRig rig;
  rig.start();
  WebSocketClient client(rig.port());
  open_voice_and_take_hello(rig, client);
  // Each outgoing line records a message type and a flag: 1 when playback is to stop (an abort for
  // barge_in, or a playback_stop with keepPlayback false), 0 otherwise. assistant_delta and a
  // playback_stop that keeps playback are not passed on.
  const struct {
    std::string text;
    std::string outgoing;  // empty: the endpoint is not told
  } cases[] = {
      {R"({"type":"assistant_start","requestId":"native:1"})", "outgoing assistant_start 0"},
      {R"({"type":"assistant_delta","text":"wo"})", ""},
      {R"({"type":"assistant_done"})", "outgoing assistant_done 0"},
      {R"({"type":"assistant_complete"})", "outgoing assistant_complete 0"},
      {R"({"type":"tts_audio","audio":"AAAA"})", "outgoing tts_audio 0"},
      {R"({"type":"assistant_abort","reason":"barge_in"})", "outgoing assistant_abort 1"},
      {R"({"type":"assistant_abort","keepPlayback":true})", "outgoing assistant_abort 0"},
      {R"({"type":"playback_stop","keepPlayback":false})", "outgoing playback_stop 1"},
      {R"({"type":"playback_stop","keepPlayback":true})", ""},
      {R"({"kind":"x","type":"assistant_done"})", "outgoing assistant_done 0"},
      {R"({"a":1})", ""},  // seven bytes: too short to carry a type
      {R"({"type":"assistant_start)", ""},
  };
  // 3856 bytes of binary speech, told to the endpoint as tts_audio, then one more text to show
  // order holds after a binary frame.
  const std::string speech = patterned_bytes(3856);
  // Starts at 1 so the final check fails if the posted callback never ran.
  std::atomic<std::uint64_t> backlog{1};
  // Every row goes through the page client in one posted callback, followed by the speech and a
  // final text, and backlog() is read right after.
  rig.conversation.post([&](const FakeConversationHost::PageClient& page) {
    for (const auto& c : cases) page.text(c.text);
    page.binary(speech);
    page.text(R"({"type":"assistant_done","after":"audio"})");
    backlog = page.backlog();
  });
  std::vector<std::string> expected_frames;
  std::vector<std::string> expected_outgoing;
  for (const auto& c : cases) {
    expected_frames.push_back(c.text);
    if (!c.outgoing.empty()) expected_outgoing.push_back(c.outgoing);
  }
  expected_frames.push_back(speech);
  expected_frames.push_back(R"({"type":"assistant_done","after":"audio"})");
  expected_outgoing.push_back("outgoing tts_audio 0");
  expected_outgoing.push_back("outgoing assistant_done 0");

  std::vector<WsFrame> frames;
  // Reads exactly as many messages as were posted, in order.
  while (frames.size() < expected_frames.size()) {
    auto frame = client.next_message();
    ASSERT_TRUE(frame.has_value()) << frames.size();
    frames.push_back(std::move(*frame));
  }
  client.round_trip();
  EXPECT_EQ(payloads(frames), expected_frames);
  // The binary speech follows the last row, at index std::size(cases).
  EXPECT_EQ(frames[std::size(cases)].opcode, kBinary);
  EXPECT_EQ(rig.voice->calls("outgoing"), expected_outgoing);
  EXPECT_EQ(backlog, 0u);  // small frames leave at once
}

TEST(VoiceSocket, DuringAGameVoiceGoesToTheGameHost) {
  TransportRig rig;
  // active_flag is set before the voice socket opens, so the page arrives while a game runs.
  rig.game.active_flag = true;
  rig.start();
  WebSocketClient client(rig.port());
  // The hello still reaches the page and the conversation; the game host learns the page is back.
  open_voice_and_take_hello(rig, client);
  // During a game, opening the voice socket makes the game host publish, and nothing else is
  // called on it yet.
  EXPECT_EQ(rig.game.calls(), std::vector<std::string>{"publish"});
  ASSERT_EQ(rig.conversation.calls("voice").size(), 1u);

  const std::string partial = R"({"type":"partial","text":"sit"})";
  rig.voice->post(partial);
  const std::string command = R"({"type":"mute"})";
  ASSERT_TRUE(client.send_text(command));
  const std::string packet = patterned_bytes(656);
  ASSERT_TRUE(client.send_binary(packet));  // dropped: the runtime is not ready
  EXPECT_TRUE(client.round_trip().empty());
  // The partial event is posted apart from the socket's traffic, so the test waits up to 100 round
  // trips for the game host to record it.
  for (int i = 0; i < 100 && rig.game.calls("voice").empty(); ++i) client.round_trip();
  EXPECT_EQ(rig.game.calls("voice"), std::vector<std::string>{"voice " + partial});
  EXPECT_EQ(rig.game.calls("app"), std::vector<std::string>{"app " + command});
  // While the game runs, the conversation gets nothing past the hello, and the endpoint gets
  // neither the command nor the dropped audio.
  EXPECT_EQ(rig.conversation.calls("voice").size(), 1u);
  EXPECT_TRUE(rig.conversation.calls("page").empty());
  EXPECT_TRUE(rig.voice->calls("text").empty());
  EXPECT_TRUE(rig.voice->calls("audio").empty());

  // Once ready_flag is set, audio goes to the endpoint even while the game stays active.
  rig.game.ready_flag = true;
  ASSERT_TRUE(client.send_binary(packet));
  client.round_trip();
  EXPECT_EQ(rig.voice->calls("audio"), std::vector<std::string>{"audio 656"});

  // The game ends: everything goes the jar's way again.
  rig.game.active_flag = false;
  ASSERT_TRUE(client.send_text(command));
  client.round_trip();
  EXPECT_EQ(rig.conversation.calls("page"), std::vector<std::string>{"page " + command});
  EXPECT_EQ(rig.voice->calls("text"), std::vector<std::string>{"text " + command});

  // The page leaves while a game runs: the game host hears of it.
  rig.game.active_flag = true;
  ASSERT_TRUE(client.send(kClose, ""));
  client.read_until_close();
  EXPECT_TRUE(client.closed());
  // Leaving during a game makes the game host record exactly one audio change.
  EXPECT_EQ(rig.game.audio_changes, 1);
}

// A text sent to the endpoint from inside a game host call runs only after that call returns, in
// the order sent. So does a text that a call into the endpoint causes, such as nested.
TEST(VoiceSocket, EndpointTextsFromTheGameWaitForTheCallToReturn) {
  TransportRig rig;
  Sequence sequence;
  rig.game.active_flag = true;
  rig.game.ready_flag = true;
  rig.game.set_on_app_message([&](GameLink& link, std::uint64_t, std::string_view text) {
    sequence.add("app begin " + std::string(text));
    link.to_voice_endpoint("first");
    link.to_voice_endpoint("second");
    sequence.add("app end");
  });
  rig.game.set_on_voice_event([&](GameLink& link, std::uint64_t, std::string_view text) {
    if (text.find("\"echo\"") != std::string_view::npos) link.to_voice_endpoint("nested");
  });
  rig.game.set_on_client_message([&](GameLink& link, std::uint64_t, std::string_view text) {
    sequence.add("game begin " + std::string(text));
    link.to_voice_endpoint("direct");
    sequence.add("game end");
  });
  rig.voice->on_text([&](std::string_view text, const FakeVoice::Emit& emit) {
    sequence.add("endpoint begin " + std::string(text));
    if (text == "first") emit(R"({"type":"echo"})");  // goes to the game host, which answers "nested"
    sequence.add("endpoint end " + std::string(text));
  });
  rig.voice->on_audio([&](std::string_view, const FakeVoice::Emit&) {
    sequence.add("audio begin");
    rig.game.link()->to_voice_endpoint("after audio");
    sequence.add("audio end");
  });
  rig.start();

  WebSocketClient voice(rig.port());
  open_voice_and_take_hello(rig, voice);
  ASSERT_TRUE(voice.send_text("go"));
  voice.round_trip();
  // Trace: the app message runs whole, then first runs and emits echo. The game host answers echo
  // with nested, which is queued behind second, so nested runs last.
  EXPECT_EQ(sequence.steps(),
            (std::vector<std::string>{"app begin go", "app end", "endpoint begin first", "endpoint end first",
                                      "endpoint begin second", "endpoint end second", "endpoint begin nested",
                                      "endpoint end nested"}));

  sequence.clear();
  // The audio handler asks for after audio while inside the endpoint, so that text waits until
  // audio end.
  ASSERT_TRUE(voice.send_binary("pcm"));
  voice.round_trip();
  WebSocketClient game(rig.port());
  ASSERT_EQ(rig.open_game(game).status, 101);
  ASSERT_TRUE(game.send_text("hi"));
  game.round_trip();
  // Inside a call into the endpoint the text waits for it; outside such a call (a game page's message)
  // it reaches the endpoint at once.
  EXPECT_EQ(sequence.steps(), (std::vector<std::string>{"audio begin", "audio end", "endpoint begin after audio",
                                                        "endpoint end after audio", "game begin hi",
                                                        "endpoint begin direct", "endpoint end direct", "game end"}));
}

// Each row spends 150 ms of the manual clock inside one handler. The log names it by label: game
// app message for text during a game, audio for audio with or without a game.
TEST(VoiceSocket, SlowHandlersAreReportedByLabel) {
  const struct {
    const char* label;
    bool game;
    bool binary;
  } cases[] = {
      {"audio", false, true}, {"command", false, false}, {"game app message", true, false}, {"audio", true, true}};
  for (const auto& c : cases) {
    TransportRig rig({.manual_clock = true});
    rig.game.active_flag = c.game;
    rig.game.ready_flag = true;
    // The handler moves the manual clock on by 150, which the log reports as 150 ms.
    const auto slow = [&rig] { rig.now = rig.now + 150.0; };
    rig.voice->on_audio([slow](std::string_view, const FakeVoice::Emit&) { slow(); });
    rig.voice->on_text([slow](std::string_view, const FakeVoice::Emit&) { slow(); });
    rig.game.set_on_app_message([slow](GameLink&, std::uint64_t, std::string_view) { slow(); });
    rig.start();
    WebSocketClient client(rig.port());
    open_voice_and_take_hello(rig, client);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(c.binary ? client.send_binary("pcm") : client.send_text("{}"));
    client.round_trip();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log, std::string("Native transport: ") + c.label + " stalled the transport thread for 150 ms\n")
        << c.label;
    // Exactly one stall is counted for each rig.
    EXPECT_EQ(rig.transport->stats().stalls, 1u) << c.label;
  }
}

// The threads of this process, from the kernel's task list.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(VoiceSocket, ClosingDuringAModelRunHoldsNoOtherSocket) {
  TransportRig rig;
  rig.voice->model_run(3s);
  rig.start();
  WebSocketClient game(rig.port());
  ASSERT_EQ(rig.open_game(game).status, 101);
  WebSocketClient voice(rig.port());
  open_voice_and_take_hello(rig, voice);
  // The thread count is taken once both sockets are open, so any worker started for the run must
  // be gone again by the end.
  const std::size_t threads = thread_count();

  ASSERT_TRUE(voice.send_binary("pcm"));
  voice.round_trip();
  ASSERT_EQ(rig.voice->runs_started, 1);
  const auto closing = std::chrono::steady_clock::now();
  ASSERT_TRUE(voice.send(kClose, ""));
  const auto frames = voice.read_until_close();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].opcode, kClose);
  // The close is answered within 50 ms although the run has about three seconds left.
  EXPECT_LT(std::chrono::steady_clock::now() - closing, 50ms);
  // The run is still going, yet the game socket is served at once, pass after pass.
  EXPECT_EQ(rig.voice->live, 1);
  // Twenty pings on the game socket, each answered within 50 ms, and no loop pass over 50,000 us,
  // show the pending teardown does not hold the loop.
  for (int i = 0; i < 20; ++i) {
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(game.send(kPing, "tick"));
    const auto pong = game.next_frame();
    ASSERT_TRUE(pong.has_value());
    EXPECT_EQ(pong->opcode, kPong);
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 50ms);
  }
  EXPECT_LT(rig.transport->stats().max_iteration_us, 50'000u);

  EXPECT_TRUE(rig.voice->wait_live(0, 5s)) << "the endpoint is destroyed once its run ends";
  EXPECT_EQ(thread_count(), threads) << "its worker is joined";
  EXPECT_EQ(rig.voice->calls("destroyed").size(), 1u);
}

TEST(VoiceSocket, EndpointInTeardownIsFinishedWhenTheServerStops) {
  TransportRig rig;
  // Stopping and destroying the transport while the endpoint is in its 300 ms run must still leave
  // no endpoint alive.
  rig.voice->model_run(300ms);
  rig.start();
  WebSocketClient voice(rig.port());
  open_voice_and_take_hello(rig, voice);
  ASSERT_TRUE(voice.send_binary("pcm"));
  voice.round_trip();
  rig.stop();
  rig.transport.reset();
  EXPECT_EQ(rig.voice->live, 0) << "the server waits for every teardown it handed over";
}

TEST(GameSocket, QuietGameSocketsLeaveRoomForTheJar) {
  TransportRig rig;
  rig.game.set_reply({200, "application/json", "{\"game\":1}", {}, {}});
  rig.start();
  // Nine pages that open the game socket and never say a word: three are let in, the rest refused.
  std::vector<std::unique_ptr<WebSocketClient>> quiet;
  std::vector<int> statuses;
  for (int i = 0; i < 9; ++i) {
    quiet.push_back(std::make_unique<WebSocketClient>(rig.port()));
    statuses.push_back(rig.open_game(*quiet.back()).status);
  }
  // Quiet game sockets are held to three; the other six get 503.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 101), 3);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 503), 6);

  // The game host's 200 reply and a working voice socket show HTTP and voice are still served
  // while the quiet sockets hold their places.
  EXPECT_EQ(rig.exchange("GET /api/game HTTP/1.1\r\nHost: $HOST\r\n\r\n").status, 200);
  WebSocketClient voice(rig.port());
  open_voice_and_take_hello(rig, voice);

  // A game page that has spoken no longer counts: another may open.
  const auto first = std::find(statuses.begin(), statuses.end(), 101) - statuses.begin();
  ASSERT_TRUE(quiet[static_cast<std::size_t>(first)]->send_text("hello"));
  quiet[static_cast<std::size_t>(first)]->round_trip();
  WebSocketClient late(rig.port());
  EXPECT_EQ(rig.open_game(late).status, 101);
  WebSocketClient refused(rig.port());
  EXPECT_EQ(rig.open_game(refused).status, 503);
}

TEST(GameSocket, LinkReachesThePages) {
  TransportRig rig;
  Sequence connected;
  // Each text the game page sends triggers one GameLink action from the host's handler.
  rig.game.set_on_client_message([&](GameLink& link, std::uint64_t peer, std::string_view text) {
    if (text == "echo") link.send_text(peer, "echoed");
    if (text == "ping me") link.ping(peer);
    if (text == "bye") link.close(peer);
    // An id with no peer behind it changes nothing, and nothing reaches this page.
    if (text == "stray") link.send_text(peer + 1000, "lost");
    if (text == "jar") {
      // Records whether a voice socket is connected: none at the first jar, one at the second.
      connected.add(link.voice_connected() ? "voice connected" : "no voice");
      link.send_voice_text(R"({"type":"game_session","active":true})");
    }
  });
  rig.start();

  WebSocketClient game(rig.port());
  ASSERT_EQ(rig.open_game(game).status, 101);
  EXPECT_TRUE(game.round_trip().empty());  // nothing is sent on opening
  const auto opened = rig.game.calls("opened");
  ASSERT_EQ(opened.size(), 1u);
  const std::string id = peer_id(opened[0]);

  ASSERT_TRUE(game.send_text("echo"));
  auto frame = game.next_message();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->payload, "echoed");
  EXPECT_EQ(frame->opcode, kText);

  ASSERT_TRUE(game.send_text("ping me"));
  frame = game.next_frame();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->opcode, kPing);
  EXPECT_EQ(frame->payload, "");
  ASSERT_TRUE(game.send(kPong, ""));
  ASSERT_TRUE(game.send_binary("ignored"));
  ASSERT_TRUE(game.send_text("stray"));
  ASSERT_TRUE(game.send_text("jar"));
  // The pong, the binary frame, stray and the first jar, sent with no voice socket open, bring
  // nothing back.
  EXPECT_TRUE(game.round_trip().empty());

  WebSocketClient voice(rig.port());
  open_voice_and_take_hello(rig, voice);
  ASSERT_TRUE(game.send_text("jar"));
  frame = voice.next_message();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->payload, R"({"type":"game_session","active":true})");
  EXPECT_EQ(connected.steps(), (std::vector<std::string>{"no voice", "voice connected"}));

  ASSERT_TRUE(game.send_text("bye"));
  const auto last = game.read_until_close();
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].opcode, kClose);
  EXPECT_TRUE(game.closed());
  voice.round_trip();
  // Every frame, the pong, the ignored binary one and the round trips' pings too, counts as the page's
  // activity, before its message.
  const std::string activity = "activity " + id;
  // Trace: opening and then each frame adds one activity before any message call. This covers the
  // round trips after opening and after the first jar, plus echo, ping me, the pong, the binary
  // frame, stray, both jars and bye. The binary frame and pong give activity but no message.
  EXPECT_EQ(rig.game.calls(),
            (std::vector<std::string>{"opened " + id, activity, activity, "message " + id + " echo", activity,
                                      "message " + id + " ping me", activity, activity, activity,
                                      "message " + id + " stray", activity, "message " + id + " jar", activity,
                                      activity, "message " + id + " jar", activity, "message " + id + " bye"}));
}

TEST(GameSocket, ClosedByThePage) {
  TransportRig rig;
  rig.start();
  // A close frame, and a page that just goes away: the host hears of each exactly once.
  for (const bool close_frame : {true, false}) {
    auto game = std::make_unique<WebSocketClient>(rig.port());
    ASSERT_EQ(rig.open_game(*game).status, 101);
    game->round_trip();
    const std::string id = peer_id(rig.game.calls("opened").back());
    if (close_frame) {
      ASSERT_TRUE(game->send(kClose, ""));
      const auto frames = game->read_until_close();
      ASSERT_EQ(frames.size(), 1u);
      EXPECT_EQ(frames[0].opcode, kClose);
    } else {
      game.reset();
    }
    // Up to 100 requests, stopping as soon as the host records the close; the check after requires
    // exactly one closed call.
    for (int i = 0; i < 100 && rig.game.calls("closed " + id).empty(); ++i) {
      rig.exchange("GET /health HTTP/1.1\r\nHost: $HOST\r\n\r\n");  // one more pass of the loop
    }
    EXPECT_EQ(rig.game.calls("closed " + id).size(), 1u) << close_frame;
  }
}

// The loop run pass by pass on the test thread, with a clock the test moves.
TEST(VoiceSocketLoop, ConversationIsTickedOnlyWhileItsVoiceSocketIsConnected) {
  TransportRig rig({.manual_clock = true});  // now = 1000
  rig.conversation.deadline = 1500;
  rig.voice->deadline = 1200;
  WebSocketClient client(rig.port());
  // The rig is never started, so each pump runs one pass on this thread and returns the next
  // deadline it wants.
  double deadline = rig.pump(kInf);
  for (int i = 0; i < 3; ++i) deadline = rig.pump(-kInf);
  EXPECT_EQ(rig.conversation.ticks, 0);
  // With now at 1000, 6000.001 is 5000.001 later; the voice socket is not open yet, so the
  // conversation is not ticked.
  EXPECT_DOUBLE_EQ(deadline, 6000.001);  // an HTTP peer's idle deadline; no host deadlines yet

  // The upgrade is written raw, and the 101 is read after the pass that handled it, with no wait.
  ASSERT_TRUE(client.send_raw(upgrade_request(rig.voice_target(), rig.host(), rig.origin())));
  deadline = rig.pump(-kInf);
  EXPECT_EQ(client.read_handshake(0).status, 101);
  EXPECT_EQ(rig.conversation.ticks, 1);
  EXPECT_EQ(rig.voice->ticks, 1);
  // The pass that upgraded the socket ticks both hosts. The next deadline is min(1200, 1500) =
  // 1200, and once the endpoint moves to 2000 it is min(2000, 1500) = 1500.
  EXPECT_DOUBLE_EQ(deadline, 1200);  // the endpoint's and the conversation's deadlines; no idle one
  rig.voice->deadline = 2000;
  EXPECT_DOUBLE_EQ(rig.pump(-kInf), 1500);

  // The conversation's asleep flag reaches the endpoint on each pass; these three passes bring
  // ticks and host_flags to 5 (1 + 1 + 3).
  for (const bool asleep : {true, false, true}) {
    rig.conversation.asleep_flag = asleep;
    rig.pump(-kInf);
    EXPECT_EQ(rig.voice->last_host_flag, asleep);
  }
  EXPECT_EQ(rig.conversation.ticks, 5);
  EXPECT_EQ(rig.voice->ticks, 5);
  EXPECT_EQ(rig.voice->host_flags, 5);

  rig.now = 60000;  // an upgraded peer is never idle
  rig.pump(-kInf);
  EXPECT_EQ(rig.transport->stats().closed_idle, 0u);
  // The pass at now = 60000 ticks again, to 6, because the upgraded socket stays open.
  EXPECT_EQ(rig.conversation.ticks, 6);

  ASSERT_TRUE(client.send(kClose, ""));
  // Five passes carry the close through: the endpoint's teardown ends within five seconds,
  // closed_done counts it and the conversation is detached once.
  for (int i = 0; i < 5; ++i) rig.pump(-kInf);
  // The pass that read the close frame ticked neither: the peer was closing.
  EXPECT_EQ(rig.conversation.ticks, 6);
  EXPECT_EQ(rig.voice->ticks, 6);
  EXPECT_TRUE(rig.voice->wait_live(0, 5s));
  EXPECT_EQ(rig.transport->stats().closed_done, 1u);
  EXPECT_EQ(rig.conversation.calls("detach").size(), 1u);
  // The client's last frame is the server's close answer.
  const auto frames = client.frames_available();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().opcode, kClose);
}

}  // namespace
}  // namespace pimlet::test
