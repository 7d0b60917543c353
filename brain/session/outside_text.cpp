#include "brain/session/outside_text.h"

#include "text/native_rules.h"

namespace pimlet {

std::string clean_outside_text(std::string_view text) {
  std::string current = strip_native_rule_13(text);
  for (;;) {
    std::string next = strip_native_rule_13(current);
    if (next == current) return current;
    current = std::move(next);
  }
}

std::string drop_special_text(std::string_view text) {
  // A letter at each end keeps the rule's two white-space branches from matching; a special-token
  // text starts with '<' and ends with '>', so it can never take either letter in.
  std::string current(text);
  for (;;) {
    std::string guarded;
    guarded.reserve(current.size() + 2);
    guarded.append("x").append(current).append("x");
    std::string stripped = strip_native_rule_13(guarded);
    stripped = stripped.substr(1, stripped.size() - 2);
    if (stripped == current) return current;
    current = std::move(stripped);
  }
}

}  // namespace pimlet
