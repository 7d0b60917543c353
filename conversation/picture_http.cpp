// The "/api/images" routes of the jar page and the picture list it is sent after each change.

#include "conversation/picture_http.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "conversation/conversation.h"
#include "text/js_string.h"

namespace pimlet {

namespace {

// The path after this prefix is an id, then an optional "/action".
constexpr std::string_view kPrefix = "/api/images/";
// The largest interact body accepted, in bytes.
constexpr std::size_t kMaxActionBody = 1024;

win::HttpReply error_reply(int status, std::string_view text) {
  return json_http_response(status, nlohmann::json{{"error", text}});
}

// An id is "i" and at least one digit: "i12" passes, while "i" and "ix" do not.
bool well_formed_id(std::string_view id) {
  if (id.size() < 2 || id[0] != 'i') return false;
  for (const char c : id.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The span views the body's bytes without copying and is valid only while the body lives.
std::span<const std::uint8_t> bytes_of(std::string_view body) {
  return {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()};
}

}  // namespace

win::HttpReply json_http_response(int status, const nlohmann::json& value) {
  win::HttpReply reply;
  reply.status = status;
  // A picture text is the user's own; never let a stray byte make the reply unwritable.
  reply.body = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return reply;
}

// The page gets the new list first. Then a running proactive reply is interrupted if it answers
// only painting remarks whose picture no longer matches the easel, and the proactive tick runs.
void Conversation::send_images(double now) {
  send(nlohmann::json{{"type", "images"}, {"images", pictures_.page_json()}}, now);

  // A proactive reply about the painting on the easel is moot once another picture (or none, or one
  // not yet described) stands there.
  if (active_reply_ && active_reply_->source == "proactive") {
    const auto answered = proactive_reply_events_.find(active_reply_->request_id);
    if (answered != proactive_reply_events_.end() && !answered->second.empty()) {
      const std::vector<QueuedEvent>& events = answered->second;
      std::optional<std::u16string> easel;
      for (const StoredPicture& row : pictures_.rows()) {
        if (row.displayed && row.status == "ready") {
          easel = js_text::utf8_to_utf16(row.id);
          break;
        }
      }
      // Every answered event must be social.quiet with the motive "painting", so a reply that also
      // answers anything else is left alone.
      const bool all_painting = std::all_of(events.begin(), events.end(), [](const QueuedEvent& event) {
        return event.kind == u"social.quiet" &&
               std::any_of(event.facts.begin(), event.facts.end(), [](const EventFact& fact) {
                 const auto* text = std::get_if<std::u16string>(&fact.value);
                 return fact.name == u"motive" && text != nullptr && *text == u"painting";
               });
      });
      // A change is when any event has no target, no picture is displayed and ready, or the target
      // differs from the easel's id.
      const bool changed = std::any_of(events.begin(), events.end(), [&](const QueuedEvent& event) {
        return !event.target || !easel || *event.target != *easel;
      });
      if (all_painting && changed) interrupt_reply("painting changed", now);
    }
  }
  proactive_tick(now);
}

win::HttpReply Conversation::handle_http(std::string_view method, std::string_view path, std::string_view content_type,
                                         std::string_view body, double now) {
  if (now > clock_) clock_ = now;
  try {
    if (path == "/api/images") {
      if (method == "GET") return json_http_response(200, pictures_.page_json());
      if (method == "POST") {
        if (away_) return error_reply(409, "Wait until Pimlet returns to the jar before adding a picture.");
        // Parameters are dropped, so "image/png; q=1" is stored as "image/png".
        const std::string_view mime = content_type.substr(0, content_type.find(';'));
        const std::string id = pictures_.add(bytes_of(body), mime);
        // The new picture is on the easel and goes first: the running inspection gives way and its
        // picture returns to "pending".
        if (picture_inspection_) brain_->interrupt_background();
        save_images();
        send_images(now);
        request_tick(now);
        return json_http_response(201, nlohmann::json{{"id", id}});
      }
    }
    if (!path.starts_with(kPrefix)) return error_reply(404, "Picture not found");
    const std::string_view rest = path.substr(kPrefix.size());
    const std::size_t slash = rest.find('/');
    const std::string_view id = rest.substr(0, slash);
    // For "/api/images/i3/display", the id is "i3" and the action "display". Without a slash, the
    // action is empty.
    const std::string_view action = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (!well_formed_id(id)) return error_reply(404, "Picture not found");
    // An unknown action is answered 404 before the store is consulted.
    if (!action.empty() && action != "file" && action != "display" && action != "retry" && action != "interact") {
      return error_reply(404, "Picture not found");
    }
    const StoredPicture* picture = pictures_.find(id);
    if (picture == nullptr) return error_reply(404, "Picture not found");
    const nlohmann::json id_body{{"id", id}};

    if (method == "POST" && action == "display") {
      pictures_.display(id);
      save_images();
      send_images(now);
      return json_http_response(200, id_body);
    }
    if (method == "POST" && action == "retry") {
      pictures_.set_inspection(id, "pending", std::nullopt, std::nullopt, u"");
      save_images();
      send_images(now);
      request_tick(now);
      return json_http_response(200, id_body);
    }
    if (method == "POST" && action == "interact") {
      // Both this throw and parse errors are caught below and become a 400 with their message.
      if (body.size() > kMaxActionBody) throw std::runtime_error("Action request too large");
      const nlohmann::json request = nlohmann::json::parse(body);
      std::optional<std::string> expected;
      if (request.is_object()) {
        const auto found = request.find("expected");
        if (found != request.end() && found->is_string()) expected = found->get<std::string>();
      }
      // On a body that is not an object, value throws, which also ends as a 400.
      const std::string verb = request.value("verb", std::string());
      pictures_.apply_action(id, verb, expected);
      save_images();
      send_images(now);
      return json_http_response(200, id_body);
    }
    if (method == "GET" && action == "file") {
      if (config_.data_dir.empty()) return error_reply(404, "Picture not found");
      std::error_code error;
      const std::filesystem::path file = picture_file_path(picture->seq);
      if (!std::filesystem::is_regular_file(file, error)) return error_reply(404, "Picture not found");
      win::HttpReply reply;
      reply.status = 200;
      // The JSON content type is cleared, and the picture's own mime type is sent with the file.
      reply.content_type.clear();
      reply.file = file;
      reply.file_content_type = picture->mime;
      return reply;
    }
    if (method == "DELETE" && action.empty()) {
      // An inspection of the picture being removed is cancelled before the row goes.
      if (picture_inspection_ && picture_inspection_->id == id) cancel_picture_inspection();
      pictures_.remove(id);
      save_images();
      send_images(now);
      return json_http_response(200, nlohmann::json{{"ok", true}});
    }
    return error_reply(405, "Unsupported image operation");
  } catch (const std::exception& e) {
    return error_reply(400, e.what());
  }
}

}  // namespace pimlet
