/*
 * Reads one spoken clause against the office world and returns a plan, or nothing when no rule
 * settles it. interpret_instruction normalises the clause, then tries its rules in a fixed order:
 * sense and status questions answered from the office or sensor record, noise decoys, in-place
 * commands, danger warnings, a hedging filter, and last movement orders. A movement order finds
 * its destination through landmark_id, cubicle_for_code and relation_of, maps that cubicle id to
 * an entity key in the world, and may add a sneak or stay step after the go step. Each rule is a
 * function-local static, compiled on the first call.
 */
#include "game/scenes/office/instruction_interpreter.h"

#include <map>
#include <nlohmann/json.hpp>

#include "game/scenes/office/danger_belief.h"
#include "game/scenes/office/floor_map.h"
#include "game/scenes/office/instruction_rules.h"
#include "game/scenes/office/sense_reports.h"
#include "text/js_json.h"
#include "text/js_rule.h"
#include "text/js_string.h"

namespace pimlet::game::office {
namespace {

using js_text::Json;
using js_text::Rule;

// The false argument compiles the rule case-sensitive; every rule here runs on text that
// normalise_instruction has already lower-cased.
Rule compile(std::u16string_view source) { return Rule::from_js(source, false); }

// Gives the string form of any JSON value, converted from UTF-16 to UTF-8 so it can go into reply
// text.
std::string text_of(const Json* value) { return js_text::utf16_to_utf8(js_text::to_string(value)); }

// An optional group that took no part in the match keeps the unset start, which tells it apart
// from a group that matched empty text.
bool took_part(const js_text::Match& match, std::size_t group) {
  return match.groups[group].first != js_text::Match::unset;
}

// Any mention of the printer picks the printer entity; the cup and mug forms pick cell-2B. Returns
// nothing when the world has no entity with that id. The go step is left out when the entity's
// label already equals the office's current cell, so the plan is go then use, or just use.
std::optional<OfficePlan> noise_decoy(std::u16string_view what, const Json& world, const Json& office) {
  const std::string prop = what.find(u"printer") != std::u16string_view::npos ? "printer" : "cell-2B";
  const std::optional<std::string> key = entity_key_for_id(world, prop);
  if (!key) return std::nullopt;
  OfficePlan plan;
  const Json* entity = entity_by_key(world, *key);
  if (!json_equal(js_text::member(entity, "label"), js_text::find_member(&office, "cell"))) {
    plan.steps.push_back(make_step("go", *key));
  }
  plan.steps.push_back(make_step("use", *key));
  return plan;
}

// Maps a destination phrase to a relative slot name, trying the rules in the order below; the
// first match wins. The bare words "now" and "on" also mean next, so "move on" leaves the rest
// "on" and gives "next".
std::optional<std::string> relation_of(std::u16string_view d) {
  static const Rule next = compile(
      u"^(?:next(?: one| cubicle| desk)?|adjacent (?:cubicle|desk)|neighbou?ring (?:cubicle|desk)|(?:one|cubicle|desk) "
      u"(?:next (?:door|to you)|beside you))$");
  static const Rule across = compile(u"^(?:(?:one|cubicle|desk) )?(?:across|opposite)(?: from (?:you|it))?$");
  static const Rule farthest =
      compile(u"^(?:(?:one|cubicle|desk) )?(?:farthest|furthest)(?: away)?(?: one| cubicle| desk)?$");
  static const Rule nearest = compile(u"^(?:nearest|closest)(?: one| cubicle| desk)?$");
  static const Rule behind = compile(u"^(?:(?:one|cubicle|desk) )?(?:behind you|back|backwards?)$");
  static const Rule ahead = compile(u"^(?:(?:one|cubicle|desk) )?(?:ahead|forwards?|straight ahead|in front of you)$");
  static const Rule side = compile(u"^(?:(?:one|cubicle|desk) )?(?:on |to )?(?:your |the )?(left|right)$");
  if (next.test(d)) return "next";
  if (across.test(d)) return "across";
  if (farthest.test(d)) return "farthest";
  if (nearest.test(d)) return "nearest";
  if (behind.test(d)) return "behind";
  if (ahead.test(d)) return "ahead";
  // The side rule's capture becomes the slot name itself, e.g. "desk to your left" gives "left".
  if (const js_text::Match m = side.exec(d, 0); m.matched) return js_text::utf16_to_utf8(m.group(d, 1));
  if (d == u"now" || d == u"on") return "next";
  return std::nullopt;
}

// Spoken numbers and letters become characters first, so "row two bee" becomes "row 2 b", which
// row_first matches with digit '2' and letter 'b'. The letter-first form swaps the group order.
// The pair is then looked up among the cubicles, and nothing is returned when no cubicle has it.
std::optional<std::string> cubicle_for_code(std::u16string_view d) {
  static const Rule row_first = compile(u"^(?:row )?([1-4]) ?(?:cubicle |desk |column )?([a-d])$");
  static const Rule plain = compile(u"^(?:cubicle |desk )?([1-4]) ?([a-d])$");
  static const Rule letter_first = compile(u"^(?:cubicle |desk )?([a-d]) ?(?:row )?([1-4])$");
  const std::u16string code = replace_by_word_map(replace_by_word_map(d, office_spoken_number(), number_words()),
                                                  office_spoken_letter(), letter_words());
  char16_t digit = 0;
  char16_t letter = 0;
  js_text::Match m = row_first.exec(code, 0);
  if (!m.matched) m = plain.exec(code, 0);
  if (m.matched) {
    digit = m.group(code, 1)[0];
    letter = m.group(code, 2)[0];
  } else if (m = letter_first.exec(code, 0); m.matched) {
    digit = m.group(code, 2)[0];
    letter = m.group(code, 1)[0];
  } else {
    return std::nullopt;
  }
  for (const Cubicle& c : cubicles()) {
    // Subtracting '0' turns the digit into a row number, and the letter is raised to upper case to
    // match the column, so '2','b' finds row 2, column 'B'.
    if (c.row == digit - u'0' && c.column == static_cast<char>(letter - u'a' + 'A')) return c.id;
  }
  return std::nullopt;
}

// Groups of the move rule: 1 the verb, 2 an optional "hide" after it, 3 the preposition, 4 the
// rest of the clause.
std::optional<OfficePlan> movement(const js_text::Match& m, std::u16string_view t, bool urgent, const Json& world) {
  static const Rule wait_tail = compile(u" (?:and(?: then)?|then) wait(?: for my signal)?$");
  static const Rule article = compile(u"^(?:the|that|your|a) ");
  const std::u16string_view verb = m.group(t, 1);
  const std::u16string_view prep = m.group(t, 3);
  const std::u16string_view rest = m.group(t, 4);
  // A hide is wanted when the verb is hide, the "and hide" group matched, the preposition puts him
  // under something, or the rest ends in a hide phrase such as " then duck".
  const bool hide =
      verb == u"hide" || took_part(m, 2) || prep == u"under" || prep == u"underneath" || office_hide_tail().test(rest);
  const bool wait = wait_tail.test(rest);
  // Stripping the hide tail, the wait tail and a leading article leaves only the destination, e.g.
  // "the printer and then wait" becomes "printer".
  std::u16string d(rest);
  replace_first_in_place(d, office_hide_tail(), u"");
  replace_first_in_place(d, wait_tail, u"");
  replace_first_in_place(d, article, u"");

  std::optional<std::string> target;
  // A cubicle code is tried after the landmark, so if both match, the code wins.
  if (const std::string* id = landmark_id(d)) target = *id;
  if (std::optional<std::string> code = cubicle_for_code(d)) target = std::move(code);

  // A relative phrase overrides both. When the relative map was not found or has no cubicle that
  // way, the plan holds in place with a spoken reason instead of returning nothing.
  if (const std::optional<std::string> relation = relation_of(d)) {
    const RelativeCubicles r = relative_cubicles(world);
    const Cubicle* slot = r.found ? r.slot(*relation) : nullptr;
    if (!slot) {
      OfficePlan plan = plan_of(make_step("stay", "-"));
      plan.reply = "There is no reachable cubicle that way. Holding here.";
      return plan;
    }
    target = slot->id;
  }
  // An unknown destination, or one with no entity in the world, returns nothing and leaves the
  // clause to the language model.
  if (!target) return std::nullopt;
  const std::optional<std::string> key = entity_key_for_id(world, *target);
  if (!key) return std::nullopt;
  OfficeStep go = make_step("go", *key);
  // Run is always given a value here, true for urgency or the verb run and false otherwise, so it
  // is never left absent.
  go.run = urgent || verb == u"run";
  OfficePlan plan = plan_of(std::move(go));
  // Hide wins over wait: a clause asking for both gets only the sneak step after go.
  if (hide) {
    plan.steps.push_back(make_step("sneak", "-"));
  } else if (wait) {
    plan.steps.push_back(make_step("stay", "-"));
  }
  return plan;
}

}  // namespace

// Exact lookup only, so the phrase must already be lower-case and free of articles. The pointer
// refers into a static map and stays valid for the life of the program; the transparent comparator
// looks up a view without building a string.
const std::string* landmark_id(std::u16string_view spoken) {
  static const std::map<std::u16string, std::string, std::less<>> map = {
      {u"desk", "desk"},
      {u"red balloon", "balloon"},
      {u"red cubicle", "balloon"},
      {u"balloon", "balloon"},
      {u"red balloon cubicle", "balloon"},
      {u"printer", "printer"},
      {u"copy room", "printer"},
      {u"fern", "fern"},
      {u"plant", "fern"},
      {u"fern cubicle", "fern"},
      {u"water cooler", "cooler"},
      {u"cooler", "cooler"},
      {u"yellow desk", "yellow"},
      {u"yellow cubicle", "yellow"},
      {u"filing cabinets", "archive"},
      {u"archives", "archive"},
      {u"archive", "archive"},
      {u"service lift", "lift"},
      {u"lift", "lift"},
      {u"elevator", "lift"},
  };
  const auto found = map.find(spoken);
  return found == map.end() ? nullptr : &found->second;
}

// Each rule group is tried in turn and the first match decides, so the order below is part of the
// meaning.
std::optional<OfficePlan> interpret_instruction(std::u16string_view clause, const Json& world,
                                                const DangerBelief& belief) {
  static const Rule hearing = compile(
      u"^(?:what (?:do|can) you hear(?: now)?|(?:hear|hearing) anything|listen(?: carefully)?|listen for "
      u"(?:robots|footsteps)|where (?:are|is) (?:the )?(?:footsteps|noise) coming from)$");
  static const Rule sight = compile(
      u"^(?:what (?:do|can) you see(?: now)?|what did you see|what (?:did|does) (?:the |your )?peek "
      u"(?:show|reveal))$");
  static const Rule lift = compile(u"^is (?:the )?(?:elevator|lift)(?: door)? open(?: yet)?$");
  static const Rule where = compile(u"^(?:where are you(?: now)?|are you (?:hidden|hiding)(?: now)?)$");
  static const Rule sighting = compile(u"^(?:(?:do|can) you )?see (?:them|the robots|animal control)$");
  static const Rule presence = compile(u"^are (?:they|the robots|animal control) here$");
  // Group 1 holds the action alone, e.g. "jam the printer"; the optional noise or distraction tail
  // is dropped.
  static const Rule decoy = compile(
      u"^(?:(?:go (?:and )?)?)(jam (?:the )?printer|(?:drop|knock over|knock down|break) (?:the )?(?:cup|mug))(?: "
      u"(?:to |as a )?(?:make (?:a |some )?noise|distract (?:them|the robots)|distraction))?$");
  // Instructions answered by one step where he stands, tried in this order.
  struct InPlace {
    Rule rule;
    // The step name emitted with target "-"; note that "freeze" gives stop while a plain "stop"
    // gives stay.
    const char* step;
  };
  static const InPlace in_place[] = {
      {compile(u"^(?:peek|peek out|look around|peek around (?:the )?corner)$"), "observe"},
      {compile(u"^(?:hide|duck|get down|under the desk|(?:hide|crawl|get) (?:under|underneath|beneath) "
               u"(?:the|your|that|its) (?:desk|workstation)|(?:stay|keep|remain) (?:hidden|low|out of "
               u"(?:sight|view))|(?:get )?out of (?:sight|view)|keep hiding|keep your head down)$"),
       "sneak"},
      {compile(u"^(?:freeze|stop right there)$"), "stop"},
      {compile(u"^(?:stop|halt|wait|stay|hold|hold position|stay there|wait there|wait for my signal|cancel(?: "
               u"that| the (?:plan|instruction))?|never mind|nevermind|don't run|do not run|don't move|do not "
               u"move|wait until (?:he|they|the officers?) (?:passes|pass|leaves?|goes?))$"),
       "stay"},
      {compile(u"^(?:stand up|come out|stop hiding)$"), "unsneak"},
  };
  static const Rule warning = compile(
      u"^(?:animal control (?:is|are) coming(?: to (?:get|capture|take|kill) you(?: out)?)?|they're coming(?: for "
      u"you)?|you(?:'re| are) in (?:(?:grave|great|real|serious|immediate) )?danger|i(?:'m| am) serious|trust "
      u"me|believe me|listen to me|(?:this is |i am |i'm )?not (?:a joke|kidding|joking))$");
  // Any negation or condition word, e.g. "go to the printer unless they come", returns nothing
  // rather than a move.
  static const Rule hedging = compile(u"\\b(?:not|don't|never|unless|until|if|instead|actually)\\b");
  // The verb, an optional "and hide", an optional preposition (possibly after "over"), then the
  // rest; a bare verb with nothing after it does not match.
  static const Rule move = compile(
      u"^(go|walk|run|move|sneak|hide|head|get)(?: (?:and )?(hide))?(?: (?:over "
      u")?(to|in|into|at|on|under|underneath))? "
      u"(.+)$");

  // The text comes back lower-cased and stripped of address words and trailing urgency, with
  // urgency reported as a separate flag.
  const auto [t, urgent] = normalise_instruction(clause);
  const Json* office_value = office_state(world);
  const Json& office = js_text::as_object(office_value);
  const Json* sensor = js_text::find_member(&world, "sensorOffice");
  // A truthy sensorOffice record supplies the senses and the last peek in place of the office
  // state; the status answers still read office.
  const Json& source = js_text::truthy(sensor) ? *sensor : office;
  const Json* senses = js_text::member(&source, "senses");

  if (hearing.test(t)) return answer_plan(sense_report(senses, "heard"), "office hearing");
  if (sight.test(t)) {
    const Json* last_peek = js_text::member(&source, "lastPeek");
    // Only a past-tense question such as "what did you see" uses the last peek text, and only when
    // a peek exists; otherwise the current seen report answers.
    if (t.find(u"did") != std::u16string::npos && js_text::truthy(last_peek)) {
      return answer_plan("On my last peek: " + text_of(js_text::member(last_peek, "text")), "office sight");
    }
    return answer_plan(sense_report(senses, "seen"), "office sight");
  }
  if (lift.test(t)) {
    return answer_plan(js_text::truthy(js_text::find_member(&office, "liftOpen"))
                           ? "Yes. Get me to the elevator."
                           : "No. The final shutter is still locked.",
                       "office status");
  }
  if (where.test(t)) {
    const Json* cell = js_text::find_member(&office, "cell");
    // Moving is checked before hidden, so a move under way reports its destination even while the
    // hidden flag is set.
    if (const Json* moving = js_text::find_member(&office, "moving"); js_text::truthy(moving)) {
      return answer_plan("Heading to " + text_of(moving) + ".", "office status");
    }
    if (js_text::truthy(js_text::find_member(&office, "hidden"))) {
      return answer_plan("Under the desk at " + text_of(cell) + ".", "office status");
    }
    return answer_plan("At " + text_of(cell) + ". Still exposed.", "office status");
  }
  if (sighting.test(t)) return answer_plan(sense_report(senses, "seen"), "office sight");
  if (presence.test(t)) {
    const Json* officers = js_text::find_member(&office, "officers");
    // A grave danger belief answers yes even when no officer is listed.
    const bool here = belief.grave || (officers && officers->is_array() && !officers->empty());
    return answer_plan(here ? "Yes. Animal Control is here. Get me out." : "Not yet. Keep watching the cameras.",
                       "office status");
  }
  if (const js_text::Match m = decoy.exec(t, 0); m.matched) return noise_decoy(m.group(t, 1), world, office);
  for (const InPlace& in : in_place) {
    if (in.rule.test(t)) return plan_of(make_step(in.step, "-"));
  }
  // A warning needs both the danger-claim check, which is told whether earlier claims exist, and
  // the warning phrasing. After the first attempt it returns nothing, so no fixed reply is given.
  if (is_danger_claim(t, !belief.claims.empty()) && warning.test(t)) {
    if (belief.attempt > 1) return std::nullopt;
    return answer_plan(warning_reply(belief), "office warning");
  }
  // This comes after the warning test because warnings such as "i'm not kidding" contain "not" and
  // would otherwise be dropped here.
  if (hedging.test(t)) return std::nullopt;
  if (const js_text::Match m = move.exec(t, 0); m.matched) return movement(m, t, urgent, world);
  return std::nullopt;
}

}  // namespace pimlet::game::office
