/*
 * Maps a remembered entity whose key has the form-id prefix onto a live reference, for item
 * intents only. identity_continuity gathers the live replacements. A single replacement is chosen
 * outright, and several are narrowed to the one that matches the current look target. The answer
 * holds target, candidates and an ambiguous flag, plus either a repair report, when one target or
 * none is found, or an ambiguity record, when several remain.
 */
#include <string>

#include "game/world/entity_identity.h"
#include "game/world/entity_tests.h"
#include "game/world/intent_tests.h"
#include "game/world/resolution_records.h"
#include "game/world/resolver_words.h"
#include "game/world/target_continuity.h"
#include "game/world/target_resolver.h"
#include "game/world/value_accessors.h"
#include "text/js_json.h"
#include "text/js_rule.h"
#include "text/js_string.h"

namespace pimlet::game {

std::optional<Json> TargetResolver::remap_remembered_referent(const Json* remembered, const Json* intent) {
  // Returning no answer leaves the caller to resolve by its own path; this happens unless the
  // intent is an item intent and the remembered key has the form-id prefix.
  if (!is_item_intent(intent) || !skyrim_form_id_rule().test(entity_key(remembered))) return std::nullopt;
  IdentityReplacements found;
  identity_continuity(*this, found, remembered, intent);
  const std::vector<const Json*>& replacements = found.replacements;

  const std::u16string look_key = entity_key(member_path(world_json(), "focus", "lookTarget"));
  std::vector<const Json*> narrowed;
  // Narrowing only runs with at least two replacements and a non-empty look-target key; a single
  // replacement is taken directly below.
  if (replacements.size() > 1 && !look_key.empty()) {
    for (const Json* replacement : replacements) {
      if (entity_has_id(replacement, look_key)) narrowed.push_back(replacement);
    }
  }

  const Json* chosen = nullptr;
  std::u16string evidence = found.evidence;
  if (replacements.size() == 1) {
    chosen = replacements.front();
  } else if (narrowed.size() == 1) {
    chosen = narrowed.front();
    evidence += u"+look_target";
  }

  Json result = Json::object();
  const auto repair = [&](const Json* replacement, std::u16string_view code) {
    Json report = Json::object();
    report["type"] = "form_referent_to_live_ref";
    report["original"] = js_text::utf16_to_utf8(entity_key(remembered));
    report["interpreted"] = js_text::utf16_to_utf8(replacement != nullptr ? entity_name_or_id(replacement) : u"");
    report["targetId"] = js_text::utf16_to_utf8(replacement != nullptr ? entity_key(replacement) : u"");
    report["evidence"] = js_text::utf16_to_utf8(code);
    // A chosen replacement reports 0.9; the no-replacement report gives 0 with an empty name and
    // target id.
    report["confidence"] = replacement != nullptr ? Json(0.9) : Json(0);
    return report;
  };
  if (chosen != nullptr) {
    result["target"] = *chosen;
    result["candidates"] = Json::array({*chosen});
    result["ambiguous"] = false;
    result["repair"] = repair(chosen, evidence);
  } else if (replacements.size() > 1) {
    result["target"] = nullptr;
    Json candidates = Json::array();
    for (const Json* replacement : replacements) candidates.push_back(*replacement);
    result["candidates"] = std::move(candidates);
    result["ambiguous"] = true;
    result["ambiguity"] = make_ambiguity(replacements, u"multiple_live_identity_replacements");
  } else {
    result["target"] = nullptr;
    result["candidates"] = Json::array();
    result["ambiguous"] = false;
    result["repair"] = repair(nullptr, u"no_current_identity_replacement");
  }
  return result;
}

}  // namespace pimlet::game
