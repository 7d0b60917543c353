/*
 * Test doubles for the window's update flow: a message recorder that keeps each dialog's texts and
 * button ids and gives a fixed answer, and an updater whose callbacks count calls, remember their
 * paths and return preset outcomes. Both hand out lambdas that capture this, so each double must
 * outlive what it returns.
 */
#include "tests/support/update_flow_doubles.h"

#include <utility>


namespace pimlet::test {

win::MessageFunction RecordingMessages::function() {
  return [this](std::string_view instruction, std::string_view content, const std::vector<win::MessageButton>& buttons,
                bool error) {
    ShownMessage message{std::string(instruction), std::string(content), {}, error};
    for (const auto& button : buttons) message.buttons.push_back(button.id);
    shown.push_back(std::move(message));
    // Every dialog gets the same answer, whatever buttons it offered.
    return answer;
  };
}

StandInUpdater::~StandInUpdater() {
  for (auto& thread : threads_) thread.join();
}

win::UpdateCalls StandInUpdater::calls() {
  win::UpdateCalls calls;
  calls.start_check = [this](std::unique_ptr<win::UpdateCheckArgs> args) {
    ++checks;
    feed_base = args->feed_base;
    // With no preset result the args wait in held so a test can post later; a set next is moved
    // out, leaving the following check held unless next is set again.
    if (!next) {
      held.push_back(std::move(args));
      return;
    }
    threads_.emplace_back([args = std::move(args), result = std::move(next)]() mutable {
      args->post(std::move(result));
    });
  };
  if (folder_ok) {
    calls.folder_is_replaceable = [this](const std::filesystem::path&) { return *folder_ok; };
  }
  calls.download = [this](const win::UpdateInfo&, const std::filesystem::path& from, const std::filesystem::path& to) {
    ++downloads;
    install = from;
    staged = to;
    return download_ok;
  };
  calls.hand_off = [this](const std::filesystem::path&, const std::filesystem::path&, const std::filesystem::path& in) {
    ++hand_offs;
    work = in;
    return hand_off_ok;
  };
  return calls;
}

std::unique_ptr<win::UpdateCheckResult> update_offer(const std::string& version, const std::string& build) {
  auto result = std::make_unique<win::UpdateCheckResult>();
  result->offer = win::UpdateInfo{version, build, "https://updates.example/feed/", "{}", "notes", 0};
  return result;
}

std::unique_ptr<win::UpdateCheckResult> update_answer(const std::string& error) {
  auto result = std::make_unique<win::UpdateCheckResult>();
  result->error = error;
  return result;
}

}  // namespace pimlet::test
