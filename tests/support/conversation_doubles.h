#pragma once

// Doubles of the conversation's engines. ScriptedBrain answers tasks from its own thread and wakes
// the waiter as the brain worker does; FakeSpeech plays the speech controller on the calling thread.
// ConversationTestAccess reaches the conversation's state that no message sets yet.

#include <atomic>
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
#include <utility>

#include <nlohmann/json.hpp>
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
    // A chat streams these UTF-8 pieces from a second thread into a real reply pipeline.
    std::vector<std::string> pieces{"<warmly> Hello there."};
    bool refuse_chat = false;  // start gives ticket 0
    std::string start_error;   // start fails with this error
    std::string fail_chat;     // the chat fails with this message once its pieces are in
    // The finish carries the brain's blank test over the whole reply, as its chat sets it; otherwise the
    // reply is never judged blank.
    bool judge_blank = false;
    int refuse_typings = 0;    // this many typing prefills are refused (ticket 0) before any is taken
    bool refuse_reset = false;
    bool refuse_review = false;
    bool loaded = true;
    bool refuse_control = false;   // game lease control tasks and context resets get ticket 0
    std::string control_throws;    // those submissions throw std::overflow_error with this text
    bool refuse_pictures = false;  // inspect_picture gives ticket 0
    bool throw_pictures = false;   // inspect_picture throws, as an exhausted ticket counter does
  };

  // A typing prefill or background pass as it was submitted.
  struct TypingCall {
    std::string text;
    bool soft = false;
    std::optional<brain::TurnContext> context;
    std::uint64_t ticket = 0;  // 0 when refused
  };
  struct ReviewCall {
    std::string label;
    std::string body;
    std::int64_t mode = 0;
    std::uint64_t ticket = 0;
  };

  explicit ScriptedBrain(Script script) : script_(std::move(script)), running_(script_.running) {}
  ~ScriptedBrain() override;

  // --- what happened (any thread) ---
  std::vector<std::string> reinstalled_texts();
  int polls();
  bool has_wake();
  // Ends the running reply from another thread and wakes the waiter, as a finished chat does.
  void stop_running();
  std::vector<brain::ChatRequest> chats();
  // Returns once the streaming thread of the last chat has pushed everything.
  void wait_streamed();

  brain::Started start(ResponseRequest request, brain::ChatRequest chat) override;
  brain::Polled poll() override;
  std::vector<ResponseItem> abort() override;
  std::vector<ResponseItem> complete(std::uint64_t reply_id) override { return pipeline_.complete(reply_id); }
  std::uint64_t typing(std::string text, bool soft, std::optional<brain::TurnContext> context) override;
  std::optional<brain::Typing> take_typing() override;
  std::uint64_t reinstall(std::int32_t keep, std::optional<std::string> system_text) override;
  std::optional<brain::TaskResult> take_task_result() override;
  std::uint64_t inspect_picture(std::vector<std::uint8_t> bytes) override;
  // Answers every open picture task as interrupted, as the worker does for running background work.
  void interrupt_background() override;
  std::optional<brain::Result> take_chat_result() override { return std::nullopt; }

  // --- picture tasks (any thread) ---
  // The sizes of the pictures submitted, in order, and the tickets still open.
  std::vector<std::size_t> pictures();
  std::vector<std::uint64_t> open_pictures();
  int background_interrupts();
  // Finishes a task from another thread, as the worker does.
  void finish_task(brain::TaskResult result);
  void set_wake(std::function<void()> wake) override;
  bool running() override;
  bool loaded() override { return script_.loaded; }
  std::uint64_t reset(std::optional<std::string> system_text) override;
  std::uint64_t review(std::string label, std::string body, std::int64_t mode) override;
  std::string review_label() override { return running_label; }
  void cancel_review(const std::string& label) override { cancelled_reviews.push_back(label); }
  void cancel_typing(std::uint64_t ticket) override { cancelled_typings.push_back(ticket); }
  std::uint64_t acquire_game(std::string lease, std::string system_text, std::string game) override;
  std::uint64_t control(std::string name, std::string lease) override;

  // --- game lease control tasks and context resets; answered only through answer_task ---
  struct ControlCall {
    std::string name;  // "acquire", "heartbeat", "release" or "reset"
    std::string lease;
    std::string text;  // acquire: the system text; reset: the maintenance text
    std::string game;
    std::uint64_t ticket = 0;  // 0: refused
  };
  std::vector<ControlCall> controls();

  // --- typing prefills and background passes (transport thread only) ---
  // Makes the typing result of that ticket ready for the next take.
  void finish_typing(std::uint64_t ticket, bool skipped = false, std::string error = {}, std::string how = "computed");
  std::vector<TypingCall> typings;
  std::vector<ReviewCall> reviews;
  std::vector<std::optional<std::string>> resets;  // each reset's ticket is reset_tickets' entry
  std::vector<std::uint64_t> reset_tickets;
  std::vector<std::string> cancelled_reviews;
  std::vector<std::uint64_t> cancelled_typings;
  std::string running_label;
  // Queues a review pass's result with this answer; error, skipped and cancelled as given.
  void answer_review(std::uint64_t ticket, std::string answer, std::string error = {}, bool skipped = false,
                     bool cancelled = false);
  void answer_task(brain::TaskResult result) { deliver(std::move(result)); }
  // The typing prefill's result, handed out by the next take_typing.
  void answer_typing(brain::Typing typing);
  // Script changes after construction (the conversation owns the brain).
  Script& script() { return script_; }

 private:
  void deliver(brain::TaskResult result);

  Script script_;
  std::mutex lock_;
  std::mutex wake_lock_;  // the wake callback is called under it, as the worker does
  std::function<void()> wake_;
  std::deque<brain::TaskResult> results_;
  std::deque<brain::Typing> typing_results_;
  std::uint64_t next_typing_ = 1001;
  int typings_refused_ = 0;
  std::vector<std::string> reinstalled_;
  std::uint64_t next_ticket_ = 1;
  bool running_ = false;
  int polls_ = 0;
  std::vector<std::thread> deliveries_;
  std::optional<brain::TaskResult> held_;
  ReplyPipeline pipeline_{brain::Response::chunk_limits};
  std::vector<brain::ChatRequest> chats_;
  std::uint64_t active_ticket_ = 0;
  std::uint64_t stream_ = 0;
  std::atomic<bool> streamed_{false};
  std::thread streamer_;
  std::vector<std::size_t> pictures_;
  std::vector<std::uint64_t> open_pictures_;
  int background_interrupts_ = 0;
  std::vector<ReviewCall> reviews_;
  std::vector<std::string> cancelled_reviews_;
  std::vector<TypingCall> typed_;
  std::deque<brain::Typing> typings_;
  std::vector<ControlCall> controls_;
  std::uint64_t submit_control(ControlCall call);
};

class FakeSpeech : public ConversationSpeech {
 public:
  struct Script {
    std::optional<std::uint32_t> refuse_kind;  // feeding this kind answers busy
    bool fail = false;                         // the segment fails, audio still follows
    bool never_idle = false;
    std::size_t samples = 4000;  // audio of a segment, in chunks of at most 1920
    bool silent = false;         // takes every event and makes no audio
  };

  explicit FakeSpeech(Script script) : script_(script) {}

  int feed(const ResponseItem& item, const pocket::Policy::Options& style) override;
  void drain(const std::function<void(SpeechEvent&)>& consumer) override;
  bool active() const override { return script_.never_idle || !ready_.empty() || open_; }
  void set_wake(std::function<void()> wake) override { this->wake = std::move(wake); }
  // Hands the events to the next drains as if the worker had made them.
  void push_event(SpeechEvent event) { ready_.push_back(std::move(event)); }

  std::function<void()> wake;
  bool drain_all = false;  // each drain hands out every ready event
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

// A conversation over the doubles, with the page's messages captured.
struct ConversationRig {
  ConversationRig();
  std::unique_ptr<Conversation> build();
  void attach(Conversation& conversation);
  // A silent jar at home with its state under `data`, the page attached, and the one picture uploaded
  // at 1000 ms under inspection since 1100 ms.
  std::unique_ptr<Conversation> build_inspecting(const std::filesystem::path& data);
  // The captured messages, parsed; types() their "type" members in order.
  std::vector<nlohmann::json> messages() const;
  std::vector<std::string> types() const;
  // The first captured message of the type; throws when there is none.
  nlohmann::json first(const std::string& type) const;

  ScriptedBrain::Script brain_script;
  FakeSpeech::Script speech_script;
  Conversation::Config config;
  Conversation::Limits limits;
  ScriptedBrain* brain = nullptr;  // owned by the conversation
  FakeSpeech* speech = nullptr;
  std::vector<std::string> sent;
};

struct ConversationTestAccess {
  // One poll of the brain into the reply stream, then the completion check, as the tick does.
  static void pump(Conversation& c, double now) {
    c.stream_reply(c.brain_->poll().events, now);
    c.finish_reply(now);
  }
  static void stream(Conversation& c, const std::vector<ResponseItem>& events, double now) {
    c.stream_reply(events, now);
  }
  static void finish(Conversation& c, double now) { c.finish_reply(now); }
  static void set_voice_turn(Conversation& c, std::string id) { c.voice_turn_id_ = std::move(id); }
  static bool has_active_reply(const Conversation& c) { return c.active_reply_.has_value(); }
  static std::vector<Conversation::SegmentCount> segments(const Conversation& c) { return c.active_reply_->segments; }
  // Use with auto&: the reply's type is the conversation's own.
  static auto& active_reply(Conversation& c) { return *c.active_reply_; }
  static void interrupt(Conversation& c, std::string_view reason, double now, bool force = false, bool keep = false,
                        std::int64_t delay = 0) {
    c.interrupt_reply(reason, now, force, keep, delay);
  }
  static void set_barge_in_detail(Conversation& c, std::string detail) { c.barge_in_detail_ = std::move(detail); }
  static const std::optional<BargeInTurn::Turn>& barge_in_turn(const Conversation& c) { return c.barge_in_.peek(); }
  static std::optional<BargeInTurn::Turn> take_barge_in(Conversation& c) { return c.barge_in_.take(true); }
  static bool& page_playing(Conversation& c) { return c.page_playing_; }
  static std::uint64_t& reply_serial(Conversation& c) { return c.reply_serial_; }
  static double& last_turn_close(Conversation& c) { return c.last_turn_close_; }
  static void drain(Conversation& c, double now) { c.drain_speech(now); }
  static void feed(Conversation& c, const ResponseItem& item) { c.feed_speech(item); }
  static void start_game_speech(Conversation& c, std::uint64_t serial, bool holding) {
    c.game_speech_.active = true;
    c.game_speech_.serial = serial;
    c.game_speech_.response_id = serial + 2000000;
    c.game_speech_.chunks = 0;
    c.held_speech_.clear();
    c.held_speech_.holding = holding;
  }
  static void release_held_speech(Conversation& c) { c.held_speech_.holding = false; }
  static bool held_speech_dropped(const Conversation& c) { return c.held_speech_.dropped; }
  static std::size_t held_chunks(const Conversation& c) { return c.held_speech_.chunks.size(); }
  static void set_game_speech_hooks(Conversation& c, std::function<void(std::uint64_t)> started,
                                    std::function<void(std::uint64_t, std::uint64_t, std::string)> ended) {
    c.game_hooks_.speech_started = std::move(started);
    c.game_hooks_.speech_ended = std::move(ended);
  }
  static void hold_brain_for_game(Conversation& c) {
    c.game_hooks_.chat = [](brain::Result) {};
  }
  static void hide_jar(Conversation& c, double since) {
    c.jar_visible_ = false;
    c.hidden_since_ = since;
  }
  static bool jar_suspended(const Conversation& c) { return c.jar_suspended_; }
  static void set_continuation_time(Conversation& c, double time) {
    c.continuation_.emplace();
    c.continuation_->time = time;
  }
  static void make_scripted(Conversation& c, std::string source) {
    c.active_reply_->scripted = true;
    c.active_reply_->source = std::move(source);
    c.active_reply_->final_seen = true;
  }
  static std::optional<std::pair<std::string, double>> heard_note(const Conversation& c) {
    if (!c.heard_note_) return std::nullopt;
    return std::make_pair(c.heard_note_->request_id, c.heard_note_->fraction);
  }
  static bool has_pending_turn(const Conversation& c) { return c.pending_turn_.has_value(); }
  static std::size_t plan_note_count(const Conversation& c) { return c.plan_notes_.size(); }
  static const Conversation::PlanNote* plan_note(const Conversation& c, const std::string& id) {
    const auto found = c.plan_notes_.find(id);
    return found == c.plan_notes_.end() ? nullptr : &found->second;
  }
  static std::size_t request_id_count(const Conversation& c) { return c.request_ids_.size(); }
  static bool has_request_for(const Conversation& c, const std::string& interaction) {
    return c.request_ids_.contains(interaction);
  }
  static const std::deque<std::u16string>& recent_fact_ids(const Conversation& c) { return c.recent_fact_ids_; }
  static std::optional<EmotionState>& emotions(Conversation& c) { return c.emotions_; }
  static const std::optional<Conversation::ContinuationCandidate>& continuation(const Conversation& c) {
    return c.continuation_;
  }
  static const std::vector<AppraisalQueue::Experience>& experiences(const Conversation& c) {
    return c.appraisal_->experiences();
  }
  static const std::optional<Conversation::LastExchange>& last_exchange(const Conversation& c) {
    return c.last_exchange_;
  }
  static const std::u16string& mood(const Conversation& c) { return c.mood_; }
  static std::size_t waiting_speech(const Conversation& c) { return c.speech_waiting_.size(); }
  static bool& voice_turn_open(Conversation& c) { return c.voice_turn_open_; }
  static bool& compaction_needed(Conversation& c) { return c.compaction_needed_; }
  static std::uint64_t& install_ticket(Conversation& c) { return c.install_ticket_; }
  static std::uint64_t context_generation(const Conversation& c) { return c.context_generation_; }
  static const PictureStoreHooks& picture_hooks(const Conversation& c) { return c.picture_hooks_; }
  // Queues images.json as the conversation does and waits until every queued file is written.
  static void save_images(Conversation& c) {
    c.save_images();
    c.writer_.wait_idle();
  }
  static void wait_saved(Conversation& c) { c.writer_.wait_idle(); }
  static void start_reply(Conversation& c, std::string request_id) {
    c.active_reply_.emplace();
    c.active_reply_->request_id = std::move(request_id);
  }
  static void set_clock(Conversation& c, double now) { c.clock_ = now; }
  static std::u16string& jar_state(Conversation& c) { return c.jar_state_; }
  static const std::optional<std::u16string>& installed_block(Conversation& c) {
    return c.memory_->persona.installed_block;
  }
  static TraitEngine& personality(Conversation& c) { return c.personality_; }
  static std::optional<std::u16string>& installed_block_of(Conversation& c) {
    return c.memory_->persona.installed_block;
  }
  static std::deque<ActionResult>& action_results(Conversation& c) { return c.action_results_; }
  static PictureStore& pictures(Conversation& c) { return c.pictures_; }
  static LifeState& life(Conversation& c) { return *c.life_; }
  static JarEventQueue& jar_events(Conversation& c) { return c.jar_events_; }
  static bool& jar_mode(Conversation& c) { return c.jar_mode_; }
  static bool& away(Conversation& c) { return c.away_; }
  static void note_heard(Conversation& c, std::string request_id, double fraction) {
    c.heard_note_ = Conversation::HeardNote{std::move(request_id), fraction};
  }
  static std::size_t prepared_turn_count(const Conversation& c) { return c.prepared_turns_.size(); }
  static bool has_prepared_turn(const Conversation& c, const std::string& key) {
    return c.prepared_turns_.contains(key);
  }
  static void drop_prepared_turn(Conversation& c, const std::string& key) { c.prepared_turns_.erase(key); }
  static void set_warmed(Conversation& c, std::u16string state, double at, double changed) {
    c.warmed_ = true;
    c.warmed_state_ = std::move(state);
    c.warmed_at_ = at;
    c.last_world_change_ = changed;
  }
  // Voice turns, typing prefills and the idle warm-up.
  static double clock(const Conversation& c) { return c.clock_; }
  static double& prefill_retry_at(Conversation& c) { return c.prefill_retry_at_; }
  static bool prefill_armed(const Conversation& c) { return c.prefill_armed_; }
  static std::size_t prefill_ticket_count(const Conversation& c) { return c.prefill_tickets_.size(); }
  static double& warm_up_due(Conversation& c) { return c.warm_up_due_; }
  static std::uint64_t warm_up_ticket(const Conversation& c) { return c.warm_up_ticket_; }
  static double& warm_up_reference(Conversation& c) { return c.warm_up_reference_; }
  static bool& warmed(Conversation& c) { return c.warmed_; }
  static bool& page_focused(Conversation& c) { return c.page_focused_; }
  static bool& stale(Conversation& c) { return c.stale_; }
  static double& last_world_change(Conversation& c) { return c.last_world_change_; }
  static std::optional<Conversation::PreparedTurn>& typed_turn(Conversation& c) { return c.prepared_typed_; }
  static SummoningState& summoning(Conversation& c) { return c.summoning_; }
  static bool has_event_key(const Conversation& c, const std::u16string& key) { return c.event_keys_.contains(key); }
  static std::uint64_t silent_turns(const Conversation& c) { return c.voice_stats_.silent_turns; }
  static void queue_greeting(Conversation& c, double time) {
    c.queued_greeting_ = Conversation::QueuedGreeting{nlohmann::json::object(), time, time};
  }
  static std::optional<double> queued_greeting_earliest(const Conversation& c) {
    if (!c.queued_greeting_) return std::nullopt;
    return c.queued_greeting_->due;
  }
  static bool greeting_set_aside(const Conversation& c) { return c.set_aside_greeting_.has_value(); }
  // Page messages, task results and the appraisal.
  static void add_experience(Conversation& c, std::u16string key, std::u16string text, double now) {
    c.appraisal_->add_experience(key, text, now);
  }
  static bool appraisal_awaiting(const Conversation& c) { return c.appraisal_->awaiting(); }
  static bool appraisal_pending(const Conversation& c) { return c.pending_appraisal_.has_value(); }
  static std::size_t cancelled_appraisals(const Conversation& c) { return c.cancelled_appraisals_.size(); }
  static bool build_appraisal(Conversation& c, double now) {
    return c.appraisal_->build_request(now, false, emotion_state_list(EmotionState{}), u"").has_value();
  }
  static void bump_context_generation(Conversation& c) { ++c.context_generation_; }
  static void set_continuation_ticket(Conversation& c, std::uint64_t ticket) { c.continuation_ticket_ = ticket; }
  static bool& restoring(Conversation& c) { return c.restoring_; }
  static void set_plan_note(Conversation& c, const std::string& request_id, std::u16string code,
                            std::u16string target) {
    c.plan_notes_[request_id] = Conversation::PlanNote{std::move(code), std::move(target), false, std::nullopt};
    c.plan_note_keys_.push_back(request_id);
  }

  // Picture inspection and the return from a game.
  static double& picture_tick(Conversation& c) { return c.picture_tick_; }
  static double& settle_time(Conversation& c) { return c.settle_time_; }
  static bool& pictures_paused(Conversation& c) { return c.pictures_paused_; }
  static std::optional<std::string> inspected_picture(const Conversation& c) {
    if (!c.picture_inspection_) return std::nullopt;
    return c.picture_inspection_->id;
  }
  static std::uint64_t inspection_ticket(const Conversation& c) {
    return c.picture_inspection_ ? c.picture_inspection_->ticket : 0;
  }
  static void set_proactive_events(Conversation& c, const std::string& request_id, std::vector<QueuedEvent> events) {
    c.proactive_reply_events_[request_id] = std::move(events);
  }
  static void set_source(Conversation& c, std::string source) { c.active_reply_->source = std::move(source); }
  // The queued greeting's record, or null.
  static const nlohmann::json* queued_greeting(const Conversation& c) {
    return c.queued_greeting_ ? &c.queued_greeting_->message : nullptr;
  }
  static double greeting_due(const Conversation& c) { return c.queued_greeting_->due; }
  static const nlohmann::json* greeting_in_progress(const Conversation& c) {
    return c.greeting_in_progress_ ? &c.greeting_in_progress_->message : nullptr;
  }
  static int return_turns(const Conversation& c) { return c.return_turns_; }
  static int& return_turns_of(Conversation& c) { return c.return_turns_; }
  static auto& game_return(Conversation& c) { return c.game_return_; }
  static const std::u16string& return_remark_mood(const Conversation& c) { return c.return_remark_mood_; }
  static std::u16string& return_remark_mood_of(Conversation& c) { return c.return_remark_mood_; }
  static std::optional<std::u16string> return_context(const Conversation& c) {
    if (!c.game_return_context_) return std::nullopt;
    return c.game_return_context_->text;
  }
  static const std::u16string& return_dialogue(const Conversation& c) { return c.return_dialogue_; }
  static std::size_t recent_dialogue_size(const Conversation& c) { return c.recent_dialogue_.size(); }
  static std::u16string recent_dialogue_text(const Conversation& c, std::size_t i) {
    return c.recent_dialogue_[i].text;
  }
  static double sound_quiet_until(const Conversation& c) { return c.sound_quiet_until_; }
  static double human_return_quiet_until(const Conversation& c) { return c.human_return_quiet_until_; }
  static const std::u16string& said_on_return(const Conversation& c) { return c.said_on_return_; }
  static const std::u16string& return_words(const Conversation& c) { return c.return_words_; }
  static std::vector<MemoryRecord>& memories(Conversation& c) { return c.memory_->records; }
  static std::size_t evidence_count(const Conversation& c) { return c.personality_.evidence.size(); }
  static void set_last_exchange(Conversation& c, std::string request_id, std::string source, std::u16string human,
                                std::u16string reply, bool angry, bool item) {
    c.last_exchange_ = Conversation::LastExchange{
        std::move(request_id), std::move(source), std::move(human), std::move(reply), false, angry, item};
  }
  // The latest reply as the continuation check's candidate; time is when its playback finished.
  static void set_candidate(Conversation& c, std::string request_id, double time,
                            std::vector<std::pair<std::u16string, std::u16string>> dialogue = {}) {
    c.continuation_.emplace();
    c.continuation_->request_id = std::move(request_id);
    c.continuation_->time = time;
    for (auto& [role, text] : dialogue) c.continuation_->dialogue.push_back({std::move(role), std::move(text)});
  }
  static std::uint64_t continuation_ticket(const Conversation& c) { return c.continuation_ticket_; }
  static bool contemplating(const Conversation& c) { return c.contemplating_; }
  static int contemplation_phase(const Conversation& c) { return c.contemplation_ ? c.contemplation_->phase : -1; }
  static std::string contemplation_label(const Conversation& c) {
    return c.contemplation_ ? c.contemplation_->label : "";
  }
  static std::u16string& contemplation_message(Conversation& c) { return c.contemplation_message_; }
  static double& contemplation_not_before(Conversation& c) { return c.contemplation_not_before_; }
  static double& last_pass_time(Conversation& c) { return c.last_pass_time_; }
  static double proactive_due_at(const Conversation& c) { return c.proactive_due_at_; }
  static void add_dialogue(Conversation& c, std::u16string role, std::u16string text) {
    c.recent_dialogue_.push_back({std::move(role), std::move(text)});
  }
  static bool game_speech_active(const Conversation& c) { return c.game_speech_.active; }
  static std::uint64_t game_serial(const Conversation& c) { return c.game_speech_.serial; }
  // A held line whose audio is complete, as the drain leaves it.
  static void finish_held_speech(Conversation& c, std::size_t samples) {
    c.held_speech_.finished = true;
    c.held_speech_.total = samples;
    c.held_speech_.chunks.push_back(std::vector<std::int16_t>(samples, 3));
  }
  static bool held_speech_holding(const Conversation& c) { return c.held_speech_.holding; }
  static void fail_held_speech(Conversation& c) {
    c.held_speech_.dropped = true;
    c.held_speech_.chunks.clear();
    c.held_speech_.total = 0;
  }
  static void note_barge_in(Conversation& c, std::string turn_id, std::u16string text) {
    c.barge_in_.note("barge_in", "voice", 0.1, std::move(turn_id), std::move(text), "other-turn");
  }
  static std::vector<double>& proactive_starts(Conversation& c) { return c.proactive_starts_; }
  static double& human_return_quiet_until(Conversation& c) { return c.human_return_quiet_until_; }
  static double& sound_quiet_until(Conversation& c) { return c.sound_quiet_until_; }
  static bool& jar_visible(Conversation& c) { return c.jar_visible_; }
  static bool has_meal_outcome(const Conversation& c, const std::u16string& id) {
    return c.meal_outcomes_.contains(id);
  }
  static bool personality_dirty(const Conversation& c) { return c.personality_dirty_; }
  static bool life_dirty(const Conversation& c) { return c.life_dirty_; }
};

}  // namespace pimlet::test
