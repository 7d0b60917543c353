#pragma once

// Doubles of the conversation's engines. ScriptedBrain answers tasks from its own thread and wakes
// the waiter as the brain worker does; FakeSpeech plays the speech controller on the calling thread.
// ConversationTestAccess reaches the conversation's state that no message sets yet.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "conversation/conversation.h"
#include "conversation/conversation_brain.h"
#include "conversation/conversation_speech.h"

namespace pimlet::test {

class ScriptedBrain : public ConversationBrain {
 public:
  // on_wait answers only once a waiter has installed its wake callback, so the wait itself is run.
  enum class Install { answer, fail, refuse, never, other_ticket_first, on_wait };

  struct Script {
    Install install = Install::answer;
    std::string install_error = "model lost";
    bool running = false;  // a jar reply runs until stop_running()
  };

  explicit ScriptedBrain(Script script) : script_(std::move(script)), running_(script_.running) {}
  ~ScriptedBrain() override;

  // --- what happened (any thread) ---
  std::vector<std::string> reinstalled_texts();
  int polls();
  bool has_wake();
  // Ends the running reply from another thread and wakes the waiter, as a finished chat does.
  void stop_running();

  brain::Started start(ResponseRequest request, brain::ChatRequest chat) override;
  brain::Polled poll() override;
  std::vector<ResponseItem> abort() override { return {}; }
  std::uint64_t typing(std::string, bool, std::optional<brain::TurnContext>) override { return 0; }
  std::optional<brain::Typing> take_typing() override { return std::nullopt; }
  std::uint64_t reinstall(std::int32_t keep, std::optional<std::string> system_text) override;
  std::optional<brain::TaskResult> take_task_result() override;
  void set_wake(std::function<void()> wake) override;
  bool running() override;
  bool loaded() override { return true; }

 private:
  void deliver(brain::TaskResult result);

  Script script_;
  std::mutex lock_;
  std::mutex wake_lock_;  // the wake callback is called under it, as the worker does
  std::function<void()> wake_;
  std::deque<brain::TaskResult> results_;
  std::vector<std::string> reinstalled_;
  std::uint64_t next_ticket_ = 1;
  bool running_ = false;
  int polls_ = 0;
  std::vector<std::thread> deliveries_;
  std::optional<brain::TaskResult> held_;
};

class FakeSpeech : public ConversationSpeech {
 public:
  struct Script {
    std::optional<std::uint32_t> refuse_kind;  // feeding this kind answers busy
    bool fail = false;                         // the segment fails, audio still follows
    bool never_idle = false;
    std::size_t samples = 4000;                // audio of a segment, in chunks of at most 1920
  };

  explicit FakeSpeech(Script script) : script_(script) {}

  int feed(const ResponseItem& item, const pocket::Policy::Options& style) override;
  void drain(const std::function<void(SpeechEvent&)>& consumer) override;
  bool active() const override { return script_.never_idle || !ready_.empty() || open_; }

  std::vector<ResponseItem> fed;
  std::vector<std::string> styles;
  int drains = 0;

 private:
  Script script_;
  std::deque<SpeechEvent> ready_;
  bool open_ = false;
};

// A fresh folder under the system's temporary folder, removed with everything in it.
class ConversationTempDir {
 public:
  ConversationTempDir();
  ~ConversationTempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct ConversationTestAccess {
  static bool& voice_turn_open(Conversation& c) { return c.voice_turn_open_; }
  static bool& compaction_needed(Conversation& c) { return c.compaction_needed_; }
  static std::uint64_t& install_ticket(Conversation& c) { return c.install_ticket_; }
  static std::uint64_t context_generation(const Conversation& c) { return c.context_generation_; }
  static const PictureFiles& picture_files(const Conversation& c) { return c.pictures_.files; }
  static void start_reply(Conversation& c, std::string request_id) { c.active_reply_ = Conversation::ActiveReply{std::move(request_id)}; }
  static void set_clock(Conversation& c, double now) { c.clock_ = now; }
  static std::u16string& jar_state(Conversation& c) { return c.jar_state_; }
  static const std::optional<std::u16string>& installed_block(Conversation& c) { return c.memory_->persona.installed_block; }
  static ConversationPersonality& personality(Conversation& c) { return c.personality_; }
  static std::optional<std::u16string>& installed_block_of(Conversation& c) { return c.memory_->persona.installed_block; }
  static std::deque<ActionResult>& action_results(Conversation& c) { return c.action_results_; }
  static std::vector<PictureRow>& picture_rows(Conversation& c) { return c.pictures_.rows; }
  static bool& jar_mode(Conversation& c) { return c.jar_mode_; }
  static bool& away(Conversation& c) { return c.away_; }
  static void note_heard(Conversation& c, std::string request_id, double fraction) {
    c.heard_note_ = Conversation::HeardNote{std::move(request_id), fraction};
  }
  static std::size_t prepared_turn_count(const Conversation& c) { return c.prepared_turns_.size(); }
  static bool has_prepared_turn(const Conversation& c, const std::string& key) { return c.prepared_turns_.contains(key); }
  static void drop_prepared_turn(Conversation& c, const std::string& key) { c.prepared_turns_.erase(key); }
  static void set_warmed(Conversation& c, std::u16string state, double at, double changed) {
    c.warmed_ = true;
    c.warmed_state_ = std::move(state);
    c.warmed_at_ = at;
    c.last_world_change_ = changed;
  }
};

}  // namespace pimlet::test
