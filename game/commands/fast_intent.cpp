/*
 * Builds the JSON intent records of the fast classifier. make_fast_intent returns an unknown
 * record with every field present. The chat and command helpers overwrite kind, intent,
 * confidence, response flag and reason in place, and return the same record so calls can be
 * chained. Text arrives as UTF-16 and is stored as UTF-8.
 */
#include "game/commands/fast_intent.h"

#include "game/commands/referents.h"
#include "text/js_string.h"

namespace pimlet::game {
namespace {

std::string utf8(std::u16string_view text) { return js_text::utf16_to_utf8(text); }

}  // namespace

FastIntent make_fast_intent(std::u16string_view utterance) {
  FastIntent record = Json::object();
  record["source"] = "fast";
  record["rawText"] = utf8(utterance);
  record["kind"] = "unknown";
  record["intent"] = "unknown";
  // Null action and mode keep the keys present; only make_command_intent sets action, and nothing
  // here sets mode.
  record["action"] = nullptr;
  record["mode"] = nullptr;
  record["targetHint"] = make_target_hint(std::nullopt, u"none", u"none");
  // An integer, so an untouched record serialises its confidence as 0, not 0.0.
  record["confidence"] = 0;
  record["shouldRespond"] = false;
  record["reason"] = "";
  return record;
}

FastIntent& make_chat_intent(FastIntent& record, std::u16string_view kind, std::u16string_view intent,
                             double confidence, bool should_respond, std::u16string_view reason) {
  record["kind"] = utf8(kind);
  record["intent"] = utf8(intent);
  record["confidence"] = confidence;
  record["shouldRespond"] = should_respond;
  record["reason"] = utf8(reason);
  return record;
}

FastIntent& make_command_intent(FastIntent& record, std::u16string_view intent,
                                std::optional<std::u16string_view> action, double confidence, bool should_respond,
                                std::u16string_view reason) {
  record["kind"] = "command";
  record["intent"] = utf8(intent);
  // An empty optional stores JSON null, so a command without an action keeps the untouched
  // record's action value.
  record["action"] = action ? Json(utf8(*action)) : Json(nullptr);
  record["confidence"] = confidence;
  record["shouldRespond"] = should_respond;
  record["reason"] = utf8(reason);
  return record;
}

Json make_speech_candidate(std::u16string_view text, std::u16string_view reason, bool body_promise) {
  Json candidate = Json::object();
  candidate["mode"] = "text";
  candidate["text"] = utf8(text);
  candidate["reason"] = utf8(reason);
  candidate["bodyPromise"] = body_promise;
  return candidate;
}

}  // namespace pimlet::game
