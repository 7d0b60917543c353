/*
 * Adapts an owned brain::Response to the ConversationBrain interface the conversation calls. Most
 * calls forward straight to the response. Completion goes to the response's reply pipeline.
 * Finished chats, the review label, review, typing and game-chat cancellation go to its worker,
 * and background interruption goes to the worker's runtime. The handle holds the response for its
 * whole life, and every call dereferences it.
 */
#include "conversation/conversation_brain.h"

#include <utility>

namespace pimlet {

// Takes ownership without checking for null, so every later call needs a non-null response.
ResponseBrain::ResponseBrain(std::unique_ptr<brain::Response> response) : response_(std::move(response)) {}

brain::Started ResponseBrain::start(ResponseRequest request, brain::ChatRequest chat) {
  return response_->start(std::move(request), std::move(chat));
}

// The response's poll is always given a default-constructed argument.
brain::Polled ResponseBrain::poll() { return response_->poll({}); }

std::vector<ResponseItem> ResponseBrain::abort() { return response_->abort(); }

// Completion bypasses Response and goes straight to the implementation's reply pipeline.
std::vector<ResponseItem> ResponseBrain::complete(std::uint64_t reply_id) {
  return response_->implementation().pipeline().complete(reply_id);
}

std::uint64_t ResponseBrain::typing(std::string text, bool soft, std::optional<brain::TurnContext> context) {
  return response_->typing(std::move(text), soft, std::move(context));
}

std::optional<brain::Typing> ResponseBrain::take_typing() { return response_->take_typing(); }

std::uint64_t ResponseBrain::reinstall(std::int32_t keep, std::optional<std::string> system_text) {
  return response_->reinstall(keep, std::move(system_text));
}

std::optional<brain::TaskResult> ResponseBrain::take_task_result() { return response_->take_task_result(); }

std::uint64_t ResponseBrain::inspect_picture(std::vector<std::uint8_t> bytes) {
  return response_->inspect_picture(std::move(bytes));
}

// Reaches through the worker to its runtime, which does the interrupting.
void ResponseBrain::interrupt_background() { response_->implementation().worker().runtime().interrupt_background(); }

std::optional<brain::Result> ResponseBrain::take_chat_result() {
  // Reads the worker's finished chat directly, then converts it with brain::to_result; nullopt
  // when the worker holds none.
  std::optional<llama::Worker::ChatResult> result = response_->implementation().worker().take_result();
  if (!result) return std::nullopt;
  return brain::to_result(std::move(*result));
}

void ResponseBrain::set_wake(std::function<void()> wake) {
  // The static setter gets the raw pointer, and ownership stays with this handle.
  brain::Response::set_wake(response_.get(), std::move(wake));
}

// Running means the implementation is active, not the response's loaded state.
bool ResponseBrain::running() { return response_->implementation().active(); }

bool ResponseBrain::loaded() { return response_->loaded(); }

std::uint64_t ResponseBrain::reset(std::optional<std::string> system_text) {
  return response_->reset(std::move(system_text));
}

std::uint64_t ResponseBrain::review(std::string label, std::string body, std::int64_t mode) {
  return response_->review(std::move(label), std::move(body), mode);
}

std::string ResponseBrain::review_label() { return response_->implementation().worker().review_label(); }

void ResponseBrain::cancel_review(const std::string& label) {
  response_->implementation().worker().cancel_review(label);
}

void ResponseBrain::cancel_typing(std::uint64_t ticket) { response_->implementation().worker().cancel_typing(ticket); }

std::uint64_t ResponseBrain::acquire_game(std::string lease, std::string system_text, std::string game) {
  return response_->acquire_game(std::move(lease), std::move(system_text), std::move(game));
}

std::uint64_t ResponseBrain::control(std::string name, std::string lease) {
  // Builds a control task from the name and lease, with empty strings for its two other fields,
  // and returns the submit ticket unchanged.
  return response_->implementation().submit_task(llama::Task::make_control(std::move(name), std::move(lease), "", ""));
}

std::uint64_t ResponseBrain::game_chat(brain::ChatRequest request, brain::ChatCallback callback) {
  return response_->chat(std::move(request), std::move(callback));
}

// A game chat is cancelled through the worker's general cancel by ticket.
void ResponseBrain::cancel_game_chat(std::uint64_t ticket) { response_->implementation().worker().cancel(ticket); }

}  // namespace pimlet
