/*
 * Builds the records that callers hand to the worker: heard_of makes a heard record only for a
 * non-empty reference, set_context fills a chat's turn context, and the Task factories set the
 * kind together with the fields for that kind.
 */
#include "brain/session/session_records.h"

namespace pimlet::llama {

std::optional<Heard> heard_of(std::string reference, double weight) {
  if (reference.empty()) return std::nullopt;
  // The weight is stored as given, with no clamping.
  return Heard{std::move(reference), weight};
}

// has_context becomes true even for empty words, and an empty reference clears any earlier heard
// record.
void SessionChat::set_context(std::string words, std::string heard_reference, double heard_weight) {
  has_context = true;
  context_words = std::move(words);
  heard = heard_of(std::move(heard_reference), heard_weight);
}

Task Task::review(std::string label, std::string body, std::int64_t mode) {
  Task task;
  task.kind = kind_review;
  task.label = std::move(label);
  task.body = std::move(body);
  // Mode 3 stays 3, while 0, 5 or -1 become 0.
  task.mode = mode >= 1 && mode <= 4 ? static_cast<std::uint32_t>(mode) : 0u;
  return task;
}

Task Task::make_control(std::string name, std::string lease, std::string game_prompt, std::string game) {
  Task task;
  task.kind = kind_control;
  task.control = std::move(name);
  task.lease = std::move(lease);
  task.game_prompt = std::move(game_prompt);
  task.game = std::move(game);
  return task;
}

}  // namespace pimlet::llama
