/*
 * Holds the office model's reply back from the voice until its speech line arrives, then repairs
 * the base class's canonical text. feed only accumulates chunks until a "SAY:" line appears or the
 * reply ends, then lets the base compute the speakable text. canonical_text strips stray lines
 * before the first action, turns a bare N opening into "ACT:N:-", moves action lines that leaked
 * into the speech back before "SAY:", and drops a half-written keyword at the end.
 */
#include "game/host/office_reply.h"

#include "text/js_rule.h"

namespace pimlet::game {
namespace {

using js_text::Rule;

// Compiled once per process by the function-local static in rules().
struct Rules {
  Rule preamble = Rule::from_js(
      u"^(\\s*(?:[\u2460-\u2465]\\s*)?)(?:(?:\\d+|thought|thinking|A|\\\\?#)[ \\t]*\\n\\s*)+(?=(?:ACT:|:?N:))", true);
  Rule opening_none = Rule::from_js(u"^(\\s*(?:[\u2460-\u2465]\\s*)?):?N:(?:-)?[ \\t]*(?=\\n|$)", false);
  Rule act_head = Rule::from_js(u"^\\s*(?:[\u2460-\u2465]\\s*)?ACT:", false);
  Rule misplaced = Rule::from_js(u"\\n[ \\t]*(?:ACT:|SAY:)", false);
  Rule act_begin = Rule::from_js(u"^\\s*ACT:", false);
  Rule dangling = Rule::from_js(u"\\n[ \\t]*(?:A(?:C(?:T)?)?|S(?:A(?:Y)?)?)?$", false);
};

const Rules& rules() {
  static const Rules compiled;
  return compiled;
}

}  // namespace

std::u16string OfficeReply::feed(std::u16string_view chunk, bool final) {
  append(chunk);
  // The chunk was already appended, so the base is fed an empty chunk to avoid adding it twice.
  if (final || has_say()) return GameReply::feed(u"", final);
  return {};
}

std::u16string OfficeReply::canonical_text() const {
  const Rules& r = rules();
  std::u16string d = GameReply::canonical_text();
  d = js_text::replace_first(d, r.preamble, u"$1");
  d = js_text::replace_first(d, r.opening_none, u"$1ACT:N:-");
  const std::size_t c = d.find(u"\nSAY:");
  if (!r.act_head.test(d) || c == std::u16string::npos) return d;
  const std::u16string_view g = std::u16string_view(d).substr(c + 5);
  // From the first ACT/SAY line inside the speech on, only ACT lines are kept and moved before
  // "SAY:"; everything else there is dropped.
  if (const js_text::Match m = r.misplaced.exec(g, 0); m.matched) {
    const std::size_t h = m.groups[0].first;
    std::u16string out = d.substr(0, c);
    for (const std::u16string_view line : split_lines(g.substr(h))) {
      if (r.act_begin.test(line)) {
        out += u'\n';
        out += line;
      }
    }
    out += u"\nSAY:";
    out += g.substr(0, h);
    return out;
  }
  // Trailing "\nA", "\nAC", "\nS" and similar fragments are cut so a keyword still streaming in is
  // not spoken.
  return d.substr(0, c + 5) + js_text::replace_first(g, r.dangling, u"");
}

}  // namespace pimlet::game
