/*
 * Tests the picture routes that Conversation::handle_http answers, plus json_http_response and
 * send_personality. PictureRig builds a conversation whose data folder lies in a temporary
 * directory and attaches it, so every message the conversation sends is recorded in rig.sent. The
 * tests cover status codes and error texts by route, the "images" list sent after each change, and
 * the order in which a delete writes the list and then removes the file. They also cover upload
 * type checks, interact body limits, file replies, and one upload and fetch through a real
 * loopback server.
 */
#include "conversation/picture_http.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "conversation/conversation.h"
#include "conversation/conversation_text.h"
#include "tests/support/conversation_doubles.h"
#include "tests/support/hostile_local.h"
#include "tests/support/http_client.h"
#include "transport/loopback_transport.h"

namespace pimlet {
namespace {

using nlohmann::json;
using test::ConversationTestAccess;

// Begins with the eight-byte PNG signature and goes on in plain text, so these tests do not depend
// on the bytes being a decodable image.
constexpr std::string_view kPng = "\x89PNG\r\n\x1a\nnot really decoded";

struct PictureRig {
  // data_dir must be set before build() for uploads to be stored under folder/data; whatever
  // attaching sent is then cleared, so each test counts only its own messages.
  PictureRig() {
    rig.config.data_dir = (folder.path() / "data").string();
    conversation = rig.build();
    rig.attach(*conversation);
    rig.sent.clear();
  }
  win::HttpReply call(std::string_view method, std::string_view path, std::string_view body = {},
                      std::string_view type = "image/png") {
    // Each request gets a new, rising time: 1001, then 1002, and so on.
    return conversation->handle_http(method, path, type, body, ++now);
  }
  // Uploads pictures until i<last> exists.
  void upload_through(int last) {
    // Ids start at i0, so upload_through(3) makes four pictures, i0 to i3; their files are 1.bin
    // to 4.bin.
    for (int i = 0; i <= last; ++i) ASSERT_EQ(call("POST", "/api/images", kPng).status, 201);
  }
  // Returns "" when the reply has no "error" member; a body that is not JSON throws.
  std::string error_of(const win::HttpReply& reply) const { return json::parse(reply.body).value("error", ""); }

  test::ConversationTempDir folder;
  test::ConversationRig rig;
  std::unique_ptr<Conversation> conversation;
  double now = 1000;
};

TEST(PictureHttp, RoutesAnswerByPathMethodAndPicture) {
  struct Case {
    const char* method;
    const char* path;
    bool i3_exists;
    int status;
    const char* error;
  };
  // The same route on an existing i3 gives 405 for a wrong method but 404 when i3 is missing; ids
  // that are malformed, negative or too large give 404 either way.
  const Case cases[] = {
      {"DELETE", "/api/images", true, 404, "Picture not found"},
      {"GET", "/api/images/i3", true, 405, "Unsupported image operation"},
      {"GET", "/api/images/i3", false, 404, "Picture not found"},
      {"POST", "/api/images/i3/file", true, 405, "Unsupported image operation"},
      {"POST", "/api/images/i3/file", false, 404, "Picture not found"},
      {"DELETE", "/api/images/i3/display", true, 405, "Unsupported image operation"},
      {"GET", "/api/images/x3", true, 404, "Picture not found"},
      {"GET", "/api/images/i", true, 404, "Picture not found"},
      {"GET", "/api/images/i3x", true, 404, "Picture not found"},
      {"POST", "/api/images/i3/remove", true, 404, "Picture not found"},
      {"GET", "/api/images/i-3/file", true, 404, "Picture not found"},
      {"GET", "/api/images/i99999999999999999999999/file", true, 404, "Picture not found"},
      {"GET", "/api/imagesfoo", true, 404, "Picture not found"},
      {"GET", "/api/images/", true, 404, "Picture not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + (c.i3_exists ? " with i3" : " without i3"));
    PictureRig rig;
    // With two as the argument, only i0 to i2 exist, so every path naming i3 points at a missing
    // picture.
    rig.upload_through(c.i3_exists ? 3 : 2);
    const std::size_t sent = rig.rig.sent.size();
    const auto reply = rig.call(c.method, c.path);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.content_type, "application/json");
    EXPECT_EQ(rig.error_of(reply), c.error);
    EXPECT_EQ(rig.rig.sent.size(), sent) << "a failed request sends no list";
  }
}

TEST(PictureHttp, ChangesAnswerAndSendTheList) {
  PictureRig rig;
  rig.upload_through(3);
  // Each upload sends one "images" message.
  EXPECT_EQ(rig.rig.types(), std::vector<std::string>(4, "images"));
  const json listed = json::parse(rig.call("GET", "/api/images").body);
  ASSERT_EQ(listed.size(), 4u);
  // The newest upload comes first and is the one displayed.
  EXPECT_EQ(listed[0]["id"], "i3") << "newest first";
  EXPECT_TRUE(listed[0]["displayed"]);

  EXPECT_EQ(rig.call("POST", "/api/images/i1/display").body, R"({"id":"i1"})");
  const json shown = rig.rig.messages().back();
  EXPECT_EQ(shown["type"], "images");
  // Only one picture is marked displayed after the call.
  for (const json& row : shown["images"]) EXPECT_EQ(row["displayed"], row["id"] == "i1");

  // Marks i2 as failed with an error, so the retry below has a state to reset: "pending" with the
  // error cleared.
  ConversationTestAccess::pictures(*rig.conversation).set_inspection("i2", "failed", std::nullopt, std::nullopt, u"no");
  EXPECT_EQ(rig.call("POST", "/api/images/i2/retry").body, R"({"id":"i2"})");
  const auto* retried = ConversationTestAccess::pictures(*rig.conversation).find("i2");
  EXPECT_EQ(retried->status, "pending");
  EXPECT_EQ(retried->error, "");

  const auto file = rig.folder.path() / "data" / "images" / "4.bin";
  ASSERT_TRUE(std::filesystem::exists(file));
  // The trailing slash is accepted on a delete.
  const auto removed = rig.call("DELETE", "/api/images/i3/");
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(removed.body, R"({"ok":true})");
  EXPECT_EQ(ConversationTestAccess::pictures(*rig.conversation).find("i3"), nullptr);
  // The file goes only after the save that writes the list without i3, so the test waits for that
  // save before checking.
  ConversationTestAccess::wait_saved(*rig.conversation);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(rig.rig.messages().back()["images"].size(), 3u);
}

// The two steps of a delete: images.json without the picture, then its file. Wherever the writer
// stops (held before the list, the list's write failing), every listed picture still has its file.
TEST(PictureHttp, ADeletedPictureLeavesTheListBeforeItsFile) {
  PictureRig rig;
  rig.upload_through(1);
  // Waits for the upload saves, so the list on disk names both seq 1 and seq 2.
  ConversationTestAccess::wait_saved(*rig.conversation);
  const auto data = rig.folder.path() / "data";
  const auto list = data / "images.json";
  const auto file = data / "images" / "2.bin";  // i1
  const auto listed_on_disk = [&] {
    std::set<int> seqs;
    // The parsed list is kept: a range-for over a member of a temporary would read freed memory.
    const json parsed = json::parse(read_text_file(list));
    for (const json& row : parsed.at("rows")) seqs.insert(row.at("seq").get<int>());
    return seqs;
  };
  ASSERT_EQ(listed_on_disk().size(), 2u);

  // A FIFO in place of the list's temporary file holds the writer before the list is written; its
  // write then fails (a pipe cannot be synced), as a full disk would make it.
  ASSERT_TRUE(test::make_fifo(list.string() + ".tmp"));
  // The delete answers 200 at once, while the writer is still held at the FIFO.
  ASSERT_EQ(rig.call("DELETE", "/api/images/i1").status, 200);
  EXPECT_TRUE(std::filesystem::exists(file)) << "held before the list";
  // Opening the FIFO for reading releases the writer; what it wrote is the list without seq 2, yet
  // that write still fails.
  std::ifstream gate(list.string() + ".tmp", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(gate), std::istreambuf_iterator<char>()).find("\"seq\":2"),
            std::string::npos);
  ConversationTestAccess::wait_saved(*rig.conversation);
  EXPECT_EQ(listed_on_disk(), (std::set<int>{1, 2})) << "the list was not written";
  EXPECT_TRUE(std::filesystem::exists(file)) << "so the file stays";

  // The next list without it takes the file with it.
  ASSERT_EQ(rig.call("POST", "/api/images/i0/display").status, 200);
  // This save writes a list with only seq 1 and then removes 2.bin, while 1.bin of i0 stays.
  ConversationTestAccess::wait_saved(*rig.conversation);
  EXPECT_EQ(listed_on_disk(), (std::set<int>{1}));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(std::filesystem::exists(data / "images" / "1.bin"));
}

TEST(PictureHttp, UploadsTakeTheTypeAsItStands) {
  struct Case {
    const char* type;
    int status;
  };
  // The type is compared as sent: a parameter after ';' is accepted, but changed case, surrounding
  // spaces or another type in front are rejected.
  const Case cases[] = {
      {"image/png; charset=binary", 201},
      {"image/webp", 201},
      {"IMAGE/PNG", 400},
      {" image/png", 400},
      {"image/png ", 400},
      {"", 400},
      {"text/plain;image/png", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    PictureRig rig;
    const auto reply = rig.call("POST", "/api/images", kPng, c.type);
    EXPECT_EQ(reply.status, c.status);
    // A rejected upload sends no list and stores no row.
    if (c.status == 400) {
      EXPECT_EQ(rig.error_of(reply), "Use a JPEG, PNG or WebP image up to 8 MB.");
      EXPECT_TRUE(rig.rig.sent.empty());
      EXPECT_TRUE(ConversationTestAccess::pictures(*rig.conversation).rows().empty());
    } else {
      EXPECT_EQ(reply.body, R"({"id":"i0"})");
    }
  }
  PictureRig rig;
  EXPECT_EQ(rig.call("POST", "/api/images", "", "image/png").status, 400) << "an empty body is no picture";
  // While the flag is set, uploads get 409, and no row and no file are made.
  ConversationTestAccess::away(*rig.conversation) = true;
  const auto away = rig.call("POST", "/api/images", kPng);
  EXPECT_EQ(away.status, 409);
  EXPECT_EQ(rig.error_of(away), "Wait until Pimlet returns to the jar before adding a picture.");
  EXPECT_TRUE(ConversationTestAccess::pictures(*rig.conversation).rows().empty());
  EXPECT_FALSE(std::filesystem::exists(rig.folder.path() / "data" / "images" / "1.bin"));
}

TEST(PictureHttp, InteractBodiesAreCheckedBeforeTheStore) {
  struct Case {
    std::string body;
    const char* error;  // a prefix of the reply's error
  };
  // The fixed text {"verb":""} is 11 bytes, so padded(n) is exactly n bytes long.
  const auto padded = [](std::size_t size) { return R"({"verb":")" + std::string(size - 11, 'x') + "\"}"; };
  ASSERT_EQ(padded(1025).size(), 1025u);
  // A body of 1025 bytes is over the limit; one of 1024 gets past the size check and fails at the
  // verb lookup instead. Parse and type errors pass on the JSON library's own message, which the
  // test matches as a prefix.
  const Case cases[] = {
      {padded(1025), "Action request too large"},
      {padded(1024), "That picture action is no longer available."},
      {"{not json", "[json.exception.parse_error"},
      {"[1,2]", "[json.exception.type_error"},
      {R"({"verb":7})", "[json.exception.type_error"},
      {std::string(512, '[') + std::string(512, ']'), "[json.exception.type_error"},
      {R"({"verb":"pet","expected":"i0"})", "That picture action is no longer available."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40));
    PictureRig rig;
    rig.upload_through(0);
    const std::size_t sent = rig.rig.sent.size();
    const auto reply = rig.call("POST", "/api/images/i0/interact", c.body);
    EXPECT_EQ(reply.status, 400);
    EXPECT_TRUE(rig.error_of(reply).starts_with(c.error)) << rig.error_of(reply);
    // A rejected action sends no list.
    EXPECT_EQ(rig.rig.sent.size(), sent);
  }
}

TEST(PictureHttp, FileIsStreamedOnlyWhenItIsThere) {
  PictureRig rig;
  rig.upload_through(1);
  const auto reply = rig.call("GET", "/api/images/i1/file");
  EXPECT_EQ(reply.status, 200);
  // The reply names the file for the transport to stream instead of carrying the bytes in its
  // body.
  EXPECT_TRUE(reply.body.empty());
  EXPECT_EQ(reply.file, rig.folder.path() / "data" / "images" / "2.bin");
  EXPECT_EQ(reply.file_content_type, "image/png");

  std::filesystem::remove(rig.folder.path() / "data" / "images" / "2.bin");
  // Once the file is gone, the same request answers 404.
  EXPECT_EQ(rig.call("GET", "/api/images/i1/file").status, 404);
  // A FIFO in the picture's place is not a picture to stream: opening it would block the server.
  const auto fifo = rig.folder.path() / "data" / "images" / "1.bin";
  std::filesystem::remove(fifo);
  ASSERT_TRUE(test::make_fifo(fifo));
  EXPECT_EQ(rig.call("GET", "/api/images/i0/file").status, 404);

  test::ConversationRig bare;  // no data folder: uploads are kept in memory only
  auto conversation = bare.build();
  ASSERT_EQ(conversation->handle_http("POST", "/api/images", "image/png", kPng, 1).status, 201);
  // With no data folder there is no file to name, so the fetch answers 404 even though the upload
  // succeeded.
  EXPECT_EQ(conversation->handle_http("GET", "/api/images/i0/file", "", "", 2).status, 404);
}

TEST(PictureHttp, AnUploadAndAFetchGoThroughTheServer) {
  PictureRig rig;
  win::TransportOptions options;
  options.web_root = rig.folder.path();
  options.conversation = rig.conversation.get();
  // Port 0 lets the system pick a free port, which transport.port() then reports.
  options.port = 0;
  win::LoopbackTransport transport(std::move(options));
  std::atomic<bool> stop = false;
  std::thread server([&] { transport.run(stop); });
  const std::string host = transport.host_text();
  // The page opened with the token takes its cookie from the answer, as a browser does.
  const auto opened = test::http_exchange(
      transport.port(), "GET /?token=" + transport.session_token() + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
  // 14 is the length of "\r\nSet-Cookie: "; the cookie is taken up to the first ';', and it is
  // left empty when the reply sets none.
  const std::size_t set = opened.head.find("\r\nSet-Cookie: ");
  const std::string cookie =
      set == std::string::npos ? "" : opened.head.substr(set + 14, opened.head.find(';', set) - set - 14);
  // Sent without the cookie, this request answers 403.
  const auto without = test::http_exchange(
      transport.port(), "GET /api/images/i0/file HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
  // The upload carries the cookie and an Origin that matches the host.
  const auto upload = test::http_exchange(
      transport.port(), "POST /api/images HTTP/1.1\r\nHost: " + host + "\r\nCookie: " + cookie + "\r\nOrigin: http://" +
                            host + "\r\nContent-Type: image/png\r\nContent-Length: " + std::to_string(kPng.size()) +
                            "\r\nConnection: close\r\n\r\n" + std::string(kPng));
  const auto fetch =
      test::http_exchange(transport.port(), "GET /api/images/i0/file HTTP/1.1\r\nHost: " + host +
                                                "\r\nCookie: " + cookie + "\r\nConnection: close\r\n\r\n");
  // Setting stop alone is not enough: the waker rouses the run loop so it sees stop and returns,
  // and only then can the thread be joined.
  stop = true;
  transport.waker()();
  server.join();
  // The page opened with the token answers 303.
  EXPECT_EQ(opened.status, 303);
  EXPECT_EQ(without.status, 403);
  EXPECT_EQ(upload.status, 201);
  EXPECT_EQ(upload.body, R"({"id":"i0"})");
  EXPECT_EQ(fetch.status, 200);
  EXPECT_EQ(fetch.body, kPng);
}

TEST(PictureHttp, JsonResponseIsCompact) {
  // The body has no spaces, and no file is set for a JSON reply.
  const auto reply = json_http_response(418, json{{"a", json::array({1, 2})}});
  EXPECT_EQ(reply.status, 418);
  EXPECT_EQ(reply.content_type, "application/json");
  EXPECT_EQ(reply.body, R"({"a":[1,2]})");
  EXPECT_TRUE(reply.file.empty());
}

TEST(PersonalityMessage, SentOnlyWhenATraitChanged) {
  test::ConversationRig rig;
  auto conversation = rig.build();
  rig.attach(*conversation);
  rig.sent.clear();
  TraitEngine& engine = ConversationTestAccess::personality(*conversation);
  // With a null state, send_personality sends nothing at all.
  engine.state = nullptr;
  conversation->send_personality(1);
  EXPECT_TRUE(rig.sent.empty()) << "nothing before the engine has a state";

  engine.state = nlohmann::ordered_json::object();
  engine.attachment = 0.25;
  engine.praise_comfort = 0.5;
  // The call at time 3 repeats the same traits, so it sends nothing; "at" holds the time of the
  // call that did send, 2.
  conversation->send_personality(2);
  conversation->send_personality(3);
  ASSERT_EQ(rig.sent.size(), 1u);
  EXPECT_EQ(rig.messages()[0]["traits"], (json{{"playerAttachment", 0.25}, {"privatePraiseComfort", 0.5}}));
  EXPECT_EQ(rig.messages()[0]["at"], 2);

  // Each call after a trait changed sends one message; the call at time 6 finds no change, so the
  // total is three.
  engine.praise_comfort = 0.75;
  conversation->send_personality(4);
  engine.attachment = 0.125;
  conversation->send_personality(5);
  conversation->send_personality(6);
  ASSERT_EQ(rig.sent.size(), 3u);
  EXPECT_EQ(rig.messages()[1]["traits"], (json{{"playerAttachment", 0.25}, {"privatePraiseComfort", 0.75}}));
  EXPECT_EQ(rig.messages()[2]["traits"], (json{{"playerAttachment", 0.125}, {"privatePraiseComfort", 0.75}}));
}

}  // namespace
}  // namespace pimlet
