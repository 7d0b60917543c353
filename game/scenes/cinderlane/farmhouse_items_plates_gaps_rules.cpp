#include "game/scenes/cinderlane/farmhouse_items_plates_gaps_rules.h"

#include <algorithm>
#include <vector>

#include "game/actions/json_reads.h"
#include "text/js_json.h"
#include "text/js_rule.h"
#include "text/js_string.h"

namespace pimlet::game::cinderlane {

std::u16string which_plate_question(const Snapshot& snapshot) {
  static const js_text::Rule the_plate_name_rule = js_text::Rule::from_js(u"^the ([a-z0-9]+) plate$", true);
  std::vector<std::u16string> labels;
  for (const Snapshot::Entry& entry : snapshot.entries) {
    if (!has_tag(&entry.entity, "plate")) continue;
    std::u16string label = js_text::to_utf16(json_string_or_empty(js_text::member(&entry.entity, "name")));
    if (label.empty()) continue;
    const js_text::Match match = the_plate_name_rule.exec(label, 0);
    if (match.matched) label = u"the " + std::u16string(match.group(label, 1));
    if (std::find(labels.begin(), labels.end(), label) == labels.end()) labels.push_back(std::move(label));
  }
  if (labels.empty() || labels.size() > 4) return u"Which plate do you mean?";
  std::u16string question = u"Which plate, ";
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) question += i + 1 < labels.size() ? u", " : labels.size() == 2 ? u" or " : u", or ";
    question += labels[i];
  }
  return question + u"?";
}

}  // namespace pimlet::game::cinderlane
