// What the game host says of itself: the session published to the jar, and its HTTP answers.
#include "game/host/game_host.h"
#include "game/host/game_host_support.h"
#include "game/host/office_runtime.h"

#include "game/host/cubicle_names.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <stdexcept>
#include <utility>

#include "platform/random.h"
#include "text/embedded_asset.h"
#include "text/js_string.h"
#include "text/json_parse.h"
#include "transport/game_link.h"

namespace pimlet {

// Re-announces the session to the jar page. An ended client gets only a restoring notice that
// carries its restore error. A live client has its microphone state reset to "unknown" until the
// jar reports it again, then gets game_session. When a runtime exists it also gets game_ready and,
// if they changed, the emotions. The closing app_audio message goes to the game socket.
void GameHost::publish_session(double now) {
  guarded("publish", now, [&] {
    raise_clock(now);
    if (!client_) return;
    Client& client = *client_;
    if (client.ended) {
      send_app({{"type", "game_session"},
                {"active", true},
                {"restoring", true},
                {"restoreError", client.restore_error},
                {"sessionId", client.id}},
               now);
      return;
    }
    client.mic_state = "unknown";
    const bool ready = client.runtime != nullptr;
    // The runtime is switched to the jar's audio before any message announces that the app owns
    // the audio.
    if (ready) client.runtime->set_app_audio(true);
    send_app({{"type", "game_session"},
              {"active", true},
              {"sessionId", client.id},
              {"ready", ready},
              {"mouthFull", client.mouth_full},
              {"produced", true}},
             now);
    if (ready) {
      send_app({{"type", "game_ready"},
                {"gameSession", client.id},
                {"audioOwner", "app"},
                {"appConnected", true},
                {"produced", true}},
               now);
      if (client.runtime->emotions_changed())
        send_app({{"type", "game_emotions"}, {"gameSession", client.id}, {"emotions", client.runtime->emotions_json()}},
                 now);
    }
    send_to(client.link_id, {{"type", "app_audio"}, {"connected", true}, {"state", client.mic_state}}, now);
  });
}

win::HttpReply GameHost::handle_http(std::string_view method, std::string_view path, std::string_view query,
                                     std::string_view origin, double now) {
  win::HttpReply reply;
  try {
    raise_clock(now);
    if (path == "/api/game/disconnect") {
      // Only the two pages of this origin hold the session id; a POST from elsewhere ends nothing.
      if (method != "POST" || (!origin.empty() && !origin.starts_with("http://127.0.0.1:"))) {
        reply.status = 403;
        reply.body = "{}";
        return reply;
      }
      std::string_view id;
      // The offset 8 is the length of "session=". For "a=1&session=abc&x=2" the id becomes "abc";
      // with no '&' after it, the id runs to the end of the query.
      if (const auto at = query.find("session="); at != std::string_view::npos) {
        id = query.substr(at + 8);
        id = id.substr(0, id.find('&'));
      }
      // A missing, stale or mismatched id changes nothing but still gets the same 204.
      if (client_ && !id.empty() && client_->id == id) end_session("page exit", now);
      reply.status = 204;
      return reply;
    }
    if (path == "/api/game") {
      // The checks run in this order: no client means "dormant", an ended client "returning", one
      // with a runtime "connected", and anything else "starting".
      const char* state = !client_           ? "dormant"
                          : client_->ended   ? "returning"
                          : client_->runtime ? "connected"
                                             : "starting";
      const nlohmann::json body = {{"protocol", kProtocol},
                                   {"state", state},
                                   {"game", client_ ? nlohmann::json(client_->game_id) : nlohmann::json(nullptr)},
                                   {"audioOwner", "app"},
                                   {"appConnected", link_ != nullptr && link_->voice_connected()}};
      reply.status = 200;
      reply.body = json_text(body);
      return reply;
    }
    // Any other path gets the not-found body with the status the reply was built with.
    reply.body = R"({"error":"not found"})";
    return reply;
  } catch (...) {
    const std::string reason = current_exception_text();
    log("http failed: " + reason);
    guarded("game_error", now, [&] { relay_error(reason, now); });
    win::HttpReply failed;
    failed.status = 500;
    failed.body = json_text({{"error", reason}});
    return failed;
  }
}

}  // namespace pimlet
