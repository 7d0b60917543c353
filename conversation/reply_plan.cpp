/*
 * Turns a parsed action section into a ReplyPlan and then reshapes it. Each action's code and
 * target are normalised through the alias and no-target word lists from command_rules, and the
 * action list is rewritten into a canonical sequence. resolve_plan then lets a direct command
 * replace everything, or adjusts the plan from the human's words when the spoken text does not
 * refuse. The rule texts are read once, into function-local statics, on first use.
 */
#include "conversation/reply_plan.h"

#include <cstddef>
#include <stdexcept>
#include <vector>

#include "conversation/command_rules.h"

namespace pimlet {

namespace {

// Largest spoken text, in UTF-16 units, that resolve_plan accepts; the check is strictly greater,
// so exactly 65,536 units still pass.
constexpr std::size_t spoken_limit = 65536;

// Lowers ASCII capitals only, e.g. 'A' (65) plus 32 gives 'a' (97), and maps the Kelvin sign
// U+212A to k; every other unit stays as it is, so targets are compared after this partial fold.
std::u16string fold_target(std::u16string_view target) {
  std::u16string out(target);
  for (char16_t& unit : out) {
    if (unit >= u'A' && unit <= u'Z') unit = static_cast<char16_t>(unit + 32);
    if (unit == u'\u212a') unit = u'k';
  }
  return out;
}

// The items of a "|"-separated command text.
std::vector<std::u16string_view> items(std::u16string_view text) {
  // Splits at every bar and keeps empty items: "a||b" gives a, an empty item and b, and an empty
  // text gives one empty item. The views point into text, so that string must outlive them.
  std::vector<std::u16string_view> out;
  while (true) {
    const std::size_t bar = text.find(u'|');
    out.push_back(text.substr(0, bar));
    if (bar == std::u16string_view::npos) return out;
    text.remove_prefix(bar + 1);
  }
}

// The alias list is read once from command_rules; its items are name:replacement pairs, matched
// against the folded target.
const std::u16string& aliases() {
  static const std::u16string text = command_rules::text(command_rules::target_aliases);
  return text;
}

// The no-target word list is read once; normalize_action drops an L or M target that equals one of
// its items.
const std::u16string& no_target_words() {
  static const std::u16string text = command_rules::text(command_rules::no_target_words);
  return text;
}

// Codes are strings, so only a code of exactly one unit equal to code counts; "MM" never matches
// u'M'.
bool is_code(const ReplyAction& action, char16_t code) { return action.code.size() == 1 && action.code[0] == code; }

bool same_target(const ReplyAction& a, const ReplyAction& b) { return a.target == b.target; }

// The spoken text refuses or puts off what was asked: the plan stays as the model wrote it.
bool refused(std::u16string_view spoken) { return command_rules::matches(15, spoken); }

// True when rule 19 matches the heard text outright, or when rule 20 splits it so that group 2
// matches rule 19 and group 1 does not match rule 17; a miss by rule 20 gives false.
bool asks_for_sleep_in_castle(std::u16string_view words) {
  if (command_rules::matches(19, words)) return true;
  const js_text::Match parts = command_rules::find(20, words, 0);
  if (!parts.matched) return false;
  return command_rules::matches(19, parts.group(words, 2)) && !command_rules::matches(17, parts.group(words, 1));
}

}  // namespace

bool has_real_target(const ReplyAction& action) {
  return action.target && !action.target->empty() && *action.target != u"-";
}

bool want_repeats_action(const ReplyWant& want, const ReplyAction& action) {
  return want.code == action.code && want.target == action.target.value_or(u"-");
}

ReplyPlan build_plan(const ActionSection& section) {
  if (section.actions.empty()) throw std::invalid_argument("Empty parsed plan");
  ReplyPlan plan;
  plan.first = section.actions.front();
  // rest holds every action, first included, but only for two or three of them; with one action,
  // or with more than three, only first reaches the plan.
  if (section.actions.size() >= 2 && section.actions.size() <= 3) plan.rest = section.actions;
  plan.lines = section.lines;
  plan.offset = section.offset;
  plan.from_lines = 1;
  return plan;
}

ReplyAction normalize_action(const ReplyAction& action) {
  ReplyAction out = action;
  // The alias step comes first. The first pair whose name equals the folded target wins, and pairs
  // without a colon are skipped.
  if (out.target) {
    const std::u16string folded = fold_target(*out.target);
    for (std::u16string_view pair : items(aliases())) {
      const std::size_t colon = pair.find(u':');
      if (colon != std::u16string_view::npos && pair.substr(0, colon) == folded) {
        out.target = std::u16string(pair.substr(colon + 1));
        break;
      }
    }
  }
  const bool one_letter = out.code.size() == 1;
  // A one-letter code found in targetless_codes loses any real target; an empty or "-" target is
  // left as it is.
  if (one_letter && targetless_codes.find(out.code[0]) != std::u16string_view::npos && has_real_target(out)) {
    out.target.reset();
  }
  // This runs before the no-target check below, so a V that becomes M here is also checked against
  // the no-target words.
  if (is_code(out, u'V') && has_real_target(out)) out.code = u"M";
  if (is_code(out, u'D') && (out.target == u"t0" || out.target == u"t1")) out.target.reset();
  // The target is folded before the comparison, and a target of exactly U is never dropped here.
  if ((is_code(out, u'L') || is_code(out, u'M')) && out.target && *out.target != u"U") {
    const std::u16string folded = fold_target(*out.target);
    for (std::u16string_view word : items(no_target_words())) {
      if (word == folded) {
        out.target.reset();
        break;
      }
    }
  }
  return out;
}

ReplyPlan canonicalize_plan(const ReplyPlan& plan) {
  // A rest list that is empty or longer than three is returned untouched; without rest, the single
  // first action is the source.
  if (plan.rest && (plan.rest->empty() || plan.rest->size() > 3)) return plan;
  const std::vector<ReplyAction> source = plan.rest ? *plan.rest : std::vector<ReplyAction>{plan.first};

  std::vector<ReplyAction> work;
  // First pass. C throws away everything gathered so far, stands alone and ends the loop. N is
  // dropped when the source has more than one action. A D that still has a real target after
  // normalisation splits into M to that target followed by a bare D.
  for (const ReplyAction& original : source) {
    ReplyAction action = normalize_action(original);
    if (is_code(action, u'C')) {
      work.assign(1, action);
      break;
    }
    if (is_code(action, u'N') && source.size() > 1) continue;
    if (is_code(action, u'D') && has_real_target(action)) {
      work.push_back({u"M", action.target});
      work.push_back({u"D", std::nullopt});
      continue;
    }
    work.push_back(std::move(action));
  }
  // When every action was a dropped N, e.g. [N, N], the plan falls back to a single N.
  if (work.empty()) work.push_back({u"N", std::nullopt});

  // Second pass, in place. F, then M with a real target, then D turns the F into P. F followed by
  // an M without a real target loses that M. Two Ms in a row with the same target collapse into
  // one. An erase does not advance p, so the new neighbour is checked too: [M t2, M t2, M t2] ends
  // as [M t2].
  std::size_t p = 0;
  while (p < work.size()) {
    const bool next_is_m = p + 1 < work.size() && is_code(work[p + 1], u'M');
    if (is_code(work[p], u'F') && next_is_m && has_real_target(work[p + 1]) && p + 2 < work.size() &&
        is_code(work[p + 2], u'D')) {
      work[p].code = u"P";
    } else if (is_code(work[p], u'F') && next_is_m && !has_real_target(work[p + 1])) {
      work.erase(work.begin() + static_cast<std::ptrdiff_t>(p + 1));
      continue;
    } else if (is_code(work[p], u'M') && next_is_m && same_target(work[p], work[p + 1])) {
      work.erase(work.begin() + static_cast<std::ptrdiff_t>(p + 1));
      continue;
    }
    ++p;
  }

  // When nothing changed, the input plan is returned as is. Otherwise first and rest are rebuilt,
  // rest only for two or more actions, and lines, offset and from_lines are copied.
  if (work == source) return plan;
  ReplyPlan out = plan;
  out.first = work.front();
  if (work.size() >= 2) {
    out.rest = std::move(work);
  } else {
    out.rest.reset();
  }
  return out;
}

std::optional<ReplyPlan> resolve_plan(const std::optional<ReplyPlan>& plan, const std::optional<ReplyAction>& direct,
                                      std::u16string_view words, std::u16string_view spoken) {
  // A direct action wins before any check, so neither the length limit nor normalize_command_text
  // runs for it. For all other calls both run even when plan is absent, and that case then yields
  // nullopt.
  if (direct) {
    ReplyPlan only;
    only.first = *direct;
    return only;
  }
  if (spoken.size() > spoken_limit) throw std::length_error("Action speech limit exceeded");
  const std::u16string heard = normalize_command_text(words);
  if (!plan) return std::nullopt;

  // single is taken from the plan as given, before canonicalize_plan can split a D into two
  // actions.
  const bool single = !plan->rest;
  // A lone L at C skips canonicalisation and only loses its target when the heard words equal the
  // fixed phrase and the speech does not refuse; in every other case it falls through.
  if (single && is_code(plan->first, u'L') && plan->first.target == u"C") {
    if (heard == command_rules::text(command_rules::fixed_phrase) && !refused(spoken)) {
      ReplyPlan out = *plan;
      out.first.target.reset();
      return out;
    }
  }
  ReplyPlan out = canonicalize_plan(*plan);
  // A plan that was single and is now a lone M or V gains a trailing bare V, giving [first, V],
  // when rule 18 matches the heard words.
  if (single && (is_code(out.first, u'M') || is_code(out.first, u'V')) && command_rules::matches(18, heard) &&
      !refused(spoken)) {
    out.rest = std::vector<ReplyAction>{out.first, ReplyAction{u"V", std::nullopt}};
    return out;
  }
  // An M to t4 becomes a lone Z at t4, with any later actions dropped, when
  // asks_for_sleep_in_castle accepts the heard words.
  if (is_code(out.first, u'M') && out.first.target == u"t4" && asks_for_sleep_in_castle(heard) && !refused(spoken)) {
    out.first = ReplyAction{u"Z", u"t4"};
    out.rest.reset();
    return out;
  }
  return out;
}

}  // namespace pimlet
