#pragma once

// The jar companion's conversation engine. The transport thread drives it through ConversationHost;
// it is built on the host loader's thread before the transport starts and destroyed after it stopped.
// Besides the transport thread, three threads meet it: the brain worker (through the brain's wake and
// results), the speech worker (through the speech controller) and its own file writer.

#include <cstdarg>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "conversation/barge_in_turn.h"
#include "conversation/conversation_brain.h"
#include "conversation/conversation_config.h"
#include "conversation/conversation_host.h"
#include "conversation/conversation_speech.h"
#include "conversation/conversation_state.h"
#include "conversation/jar_records.h"
#include "conversation/json_file_writer.h"
#include "life/life_state.h"
#include "life/picture_store.h"
#include "memory/cached_memory_store.h"
#include "memory/emotions/appraisal_queue.h"
#include "memory/emotions/emotion_levels.h"
#include "memory/emotions/praise_scold.h"
#include "memory/memory_selection.h"
#include "memory/trait_engine.h"
#include "memory/trait_review.h"

namespace pimlet {

namespace test {
struct ConversationTestAccess;
}

class Conversation : public ConversationHost {
 public:
  using Config = ConversationConfig;

  // The waits of construction and destruction; tests shorten them.
  struct Limits {
    int warm_rounds = 60000;            // 1 ms polls of the speech warm-up
    double install_wait_ms = 120000.0;  // the base prompt install
    double shutdown_wait_ms = 10000.0;  // a reply still running at destruction
  };

  // How the engines are made. An empty brain maker builds the brain handle from the configuration's
  // brain group; the speech maker is required.
  struct Engines {
    std::function<std::unique_ptr<ConversationBrain>(const Config&)> brain;
    std::function<std::unique_ptr<ConversationSpeech>(const Config&)> speech;
    SaveLog save_log;  // the file writer's log; standard error when empty
    Limits limits;
  };

  // Throws whatever a step of the construction throws; nothing is left running then.
  Conversation(Config config, Engines engines);
  ~Conversation() override;
  Conversation(const Conversation&) = delete;
  Conversation& operator=(const Conversation&) = delete;

  // ConversationHost.
  void attach(TextSink text, BinarySink binary, BacklogQuery backlog) override;
  void detach(double now) override;
  void on_voice_message(std::string_view json, double now) override;
  bool on_page_message(std::string_view json, double now) override;
  void tick(double now) override;
  bool asleep() const override;
  win::HttpReply handle_http(std::string_view method, std::string_view path, std::string_view content_type,
                             std::string_view body, double now) override;
  double next_deadline(double now) override;
  void set_wake(std::function<void()> wake) override;

  // Sends a message to the page with "at" set to now; dropped while no page is attached.
  void send(nlohmann::json message, double now);

  // Runs one short line through the speech output so its models are loaded. Throws on failure.
  void warm();
  // Installs the base prompt and the persona prompt in the brain and waits for it. Throws on failure.
  void install_context();
  // The base prompt may be installed again now: it is needed and nothing uses the brain.
  bool compaction_due();

  // The wall-clock time (ms since 1970) of a transport time.
  double clock_now(double now) const;
  std::filesystem::path picture_file_path(std::int32_t sequence) const;
  // Queues memories.json and memory-state.json.
  void save_memories();
  // With now false only marks the personality for the next periodic save; with now true queues
  // personality.json.
  void save_personality(bool now);
  // With now false only marks the life state for the next periodic save; with now true queues life.json.
  void save_life(bool now);
  void save_images();
  void save_summoning();
  // Sends the page the picture list.
  void send_images(double now);
  // Sends the two traits the page shows, when they changed since the last message.
  void send_personality(double now);

  // Picture inspection: one picture at a time goes to the brain's vision pass while the jar is idle.
  // Schedules an attempt 100 ms ahead unless held, running or already scheduled.
  void request_tick(double now);
  // The running inspection's brain work stops early; its picture goes back to "pending".
  void cancel_picture_inspection();
  void inspect_next_picture(double now);
  void apply_picture_inspection(const brain::TaskResult& result, double now);

  // The return from a game: the return record, the greeting queued for when the jar is ready, and
  // what he said once it played.
  void return_from_game(const nlohmann::json& record, double now);
  void game_return_tick(double now);
  void start_game_return_reply(std::u16string_view prompt, double now);
  void remember_return_words(const std::string& request_id, double now);
  void clear_game_return();

  // The prompt context of one turn, built once per turn key and shared by its typing prefill and
  // its reply.
  struct PreparedTurn {
    double prepared_at = 0;
    std::u16string merged_events;
    int sleep_decision = 0;  // 0 awake, 1 asleep and not woken, 2 woken
    std::u16string woken_state;
    std::u16string prompt;
    std::string time_stamp;
    bool sleep_response_sent = false;
    std::u16string prefilled_words;
    bool context_slot = false;
    bool prefill_deferred = false;
    // The prepared typed turn only: what he typed, when its prefill is due (-1 none) and when it lapses.
    std::u16string typed_words;
    double prefill_at = -1;
    double expires = 0;
  };

  // The state text the prompt starts from: the warmed one while a change within 300 ms of the idle
  // warm-up would only spoil the prefilled prompt.
  const std::u16string& prompt_state_block() const;
  std::u16string build_prompt(std::u16string_view state, std::u16string_view words);
  const PreparedTurn& prepare_turn(const std::string& key, std::u16string_view words);
  std::optional<brain::TurnContext> turn_context(std::u16string_view prompt) const;

  // A human turn becomes the pending turn (a stop request stops the companion instead) and is answered.
  void accept_human_turn(std::u16string text, int kind, std::string label, double now);
  // True when the words asked the companion to stop talking and were handled so.
  bool speech_stop(std::u16string_view words, double now);
  // Starts the brain's answer to the pending turn, or leaves it pending while a reply still runs.
  void respond(double now);
  // Answers the words of a barge-in that brought nothing new again, as a revision of their turn.
  void answer_again(std::optional<BargeInTurn::Turn> turn, double now);
  // A barge-in of the voice turn `detail` interrupts the reply.
  void barge_in(std::string detail, double now);
  // The reply events of the reply in flight: page messages, speech, jar life.
  void stream_reply(const std::vector<ResponseItem>& events, double now);
  // Closes the reply once its final text was seen and its audio has played.
  void finish_reply(double now);

  // The companion is occupied: nothing of his own (a scripted line, a continuation) may start.
  bool busy() const;
  // After a reply has played and the human stays quiet, asks the brain once whether to add something.
  void check_continuation(double now);

  // The personality review in quiet moments, and the 5000 ms housekeeping pass (files, active time).
  void contemplate(double now);
  // The page paused the jar for the contemplation ("contemplation_ready").
  void contemplation_ready(std::string_view id, bool ready, double now);
  // The answer of the running proposal or verification pass.
  void contemplation_review_result(const brain::TaskResult& result, double now);
  void complete_contemplation(double now);
  void fail_contemplation(std::string_view message, double now);
  void cancel_contemplation(double now);
  void end_contemplation(double now);

  // Lending the brain and the voice to a game visit.
  struct GameBrainHooks {
    std::function<void(const brain::Typing&)> typing;
    std::function<void(const brain::TaskResult&)> task;
    std::function<void(const brain::Result&)> chat;
    std::function<void(std::uint64_t serial, std::uint64_t segment, std::string message)> speech_ended;
    std::function<void(std::uint64_t serial)> speech_started;
  };
  // The jar stops what it does; returns its recent dialogue, oldest first.
  nlohmann::json suspend_for_game(double now);
  void install_game_hooks(GameBrainHooks hooks);
  std::string personality_text() const;
  nlohmann::json emotions_json() const;
  // Takes the brain back and prefills the jar's own prompt again.
  void restore_after_game(double now);
  void poll_restore(double now);
  bool restore_in_progress() const { return restoring_; }
  bool restore_failed() const { return restore_.failed; }
  // A new game speech stream (its serial), or the release of a complete held line.
  std::uint64_t begin_game_speech(double now, bool release_held);
  void game_speech_segment(std::uint64_t index, std::u16string_view text, const pocket::Policy::Options& style);
  void stop_game_speech();
  // Keeps the audio of the stream's next line back until a release; the line is its first segment.
  void hold_game_speech(std::u16string line);
  // What a game session reads and writes of the jar while it holds the brain.
  ConversationBrain& brain() { return *brain_; }
  CachedMemoryStore& memory_store() { return *memory_; }
  void raise_clock(double now) {
    if (now > clock_) clock_ = now;
  }
  // The jar's emotion state, from then on counted as set.
  void set_emotions(const EmotionState& state) { emotions_ = state; }
  const std::u16string& prompt_state_text() const { return jar_state_; }
  void set_prompt_state_text(std::u16string text) { jar_state_ = std::move(text); }
  // The "game_return" greeting is the reply in progress and has not begun to play.
  bool return_greeting_waiting() const;

  // One jar event: the queue and its rules, what life and personality learn, whether it cuts the reply
  // short, and then proactive talk.
  void handle_jar_event(JarEvent event, double now);
  // Starts a proactive reply about the pending jar events when they are due and the jar is idle.
  void proactive_tick(double now);
  void start_proactive_reply(TakenEvents taken, bool replace, double now);
  // Releases a meal remark held back until the meal's outcome, or ends it.
  void meal_remark_tick(double now);

  // Says a text without the brain ("scripted", "game_return", "continuation").
  void speak_scripted(std::u16string_view text, std::u16string_view style, std::string_view source, double now);

  const Config& config() const { return config_; }

  // Typing prefills of the coming turn and the idle warm-up of the jar's prompt context.
  std::string prefill_text(const PreparedTurn& turn, std::u16string_view words, std::string_view interaction_id) const;
  std::uint64_t submit_prefill(const PreparedTurn& turn, std::string text, bool soft);
  void run_deferred_prefill(double now);
  void note_world_change(double now);
  void schedule_warm_up(double now);
  bool check_warm_up_fresh(double now);
  bool warm_up_prefill();
  // Throws std::invalid_argument for invalid UTF-8; the state text is then unchanged.
  void set_state_block(std::string_view text, bool away);
  void remember_event_key(std::u16string_view key, bool flag);
  // Like busy, but ignoring the appraisal and counting the continuation check.
  bool busy_for_review() const;

  // Page messages, background task results and the emotion appraisal.
  void apply_action_status(const nlohmann::json& message, double now);
  void set_jar_visible(bool visible, double now);
  void dispatch_task_results(double now);
  void maintenance_results(brain::TaskResult result, double now);
  void cancel_appraisal(double now, bool timed_out);
  void appraise(double now);

 private:
  friend struct test::ConversationTestAccess;

  // The one human turn waiting for an answer.
  struct PendingTurn {
    std::u16string text;
    int kind = 0;  // 0 typed, 1 voice, 2 voice revision
    std::string label;
    double time = 0;
  };
  struct SegmentCount {
    std::uint64_t characters = 0;
    std::uint64_t samples = 0;
  };
  // The reply in flight.
  struct ActiveReply {
    std::uint64_t brain_ticket = 0;  // the reply pipeline's reply id
    std::string request_id;
    std::string source;
    std::string interaction_id;
    bool scripted = false;
    std::u16string scripted_text;
    std::u16string human_text;
    std::string voice_turn_id;
    double request_time = 0;
    double first_output_time = -1;
    double first_audio_time = -1;
    double last_audio_time = -1;
    double playback_report_time = -1;
    std::vector<SegmentCount> segments;
    bool final_seen = false;
    bool abort_sent = false;
    bool real_action = false;
    std::uint64_t audio_chunks = 0;
    std::optional<pocket::Policy::Options> style;
    bool nap_announcement = false;
    bool meal_held = false;
    bool replace_playback = false;
    double nap_start = 0;
    std::vector<ResponseItem> held_events;
    bool returned_after_betrayal = false;
    bool returned_angry = false;
    bool returned_with_item = false;
    std::u16string backstory;
    // The human's last noteworthy doing the reply follows (a proactive reply: the first answered event
    // of those kinds), handed with its actions to the life state as the cue of a shared activity.
    std::optional<LastEvent> event_context;
    // Proactive replies.
    bool event_reply = false;
    std::u16string meal_id;
    double meal_time = 0;
    std::string motive;
  };
  struct PlanNote {
    std::u16string code;
    std::u16string target;
    bool flag = false;
    std::optional<LastEvent> cue;  // the reply's event context
  };
  struct LastExchange {
    std::string request_id;
    std::string source;
    std::u16string human_text;
    std::u16string reply_text;
    bool returned_after_betrayal = false;
    bool returned_angry = false;
    bool returned_with_item = false;
  };
  struct DialogueLine {
    std::u16string role;
    std::u16string text;
  };
  struct ContinuationCandidate {
    std::string request_id;
    std::vector<DialogueLine> dialogue;
    std::u16string facts;  // a JSON object literal
    double time = -1;
  };
  struct LastFeedback {
    std::u16string word;
    std::string interaction_id;
    double time = 0;
    bool quiet = false;
  };
  struct GameReturnState {
    bool after_betrayal = false;
    bool angry = false;
    bool plain = false;
    std::optional<std::u16string> item;
    double words_until = -1;  // the words-said-on-return window
  };
  struct GameSpeech {
    bool active = false;
    std::uint64_t serial = 0;
    std::uint64_t response_id = 0;  // serial + 2,000,000
    std::uint64_t chunks = 0;
    std::optional<pocket::Policy::Options> style;
    std::deque<ResponseItem> waiting;
  };
  // Game speech held back instead of sent, released as a whole later.
  struct BufferedSpeech {
    static constexpr std::uint64_t max_samples = 720000;  // 30 s at 24 kHz
    bool holding = false;
    bool finished = false;
    bool dropped = false;
    std::uint64_t total = 0;
    std::deque<std::vector<std::int16_t>> chunks;
    void clear() { *this = BufferedSpeech{}; }
  };

 public:
  // The held game line's audio, for a game runtime that announces it once it is whole.
  const BufferedSpeech& held_game_speech() const { return held_speech_; }

 private:
  struct Statistics {
    std::uint64_t requests_started = 0;
    std::uint64_t quiet_replies = 0;
    std::uint64_t quiet_completed = 0;
    std::uint64_t asleep_ignored = 0;
    std::uint64_t contemplation_turns = 0;
    std::uint64_t replies_aborted = 0;
    std::uint64_t replies_completed = 0;
    std::uint64_t replies_interrupted = 0;
    std::uint64_t typing_results = 0;
    std::uint64_t compactions = 0;
    double request_to_audio_ms = -1;
    double close_to_audio_ms = -1;
  };
  struct HeardNote {
    std::string request_id;
    double fraction = 1.0;
  };
  struct GameReturnContext {
    std::u16string text;
    double expires = 0;
  };

  void handle_turn_message(const nlohmann::json& message, double now);
  bool handle_page_message(const nlohmann::json& message, double now);
  // Stops the reply in flight (keep: its audio already sent plays on; delay: the page stops it that
  // much later) and remembers how much of it the human heard.
  void interrupt_reply(std::string_view reason, double now, bool force = false, bool keep = false,
                       std::int64_t delay = 0);
  double heard_fraction(const ActiveReply& reply, double at) const;
  // Starts a jar reply in the brain; none while a reply already there will not end, or when the brain
  // refuses (the page is told why).
  std::optional<brain::Started> start_brain_reply(ResponseRequest request, brain::ChatRequest chat,
                                                  const std::string& request_id, double now);
  // Makes a started reply the one in flight, carrying the return flags it was asked under.
  void begin_reply(ActiveReply reply);
  // Tells the page the reply in flight begins: an empty human line from its source, then its start.
  void announce_reply_start(double now);
  void feed_speech(const ResponseItem& item);
  void drain_speech(double now);
  void send_tts_audio(SpeechEvent& event, double now);
  void send_frame(std::uint8_t flags, std::uint64_t serial, std::uint64_t segment,
                  const std::vector<std::int16_t>& samples);
  // Every finished brain task to the work that waits for its ticket.
  // Appends the jar events due since the given time to a turn's merged-event text and tells the page.
  void merge_due_events(std::u16string& merged, double since, bool voice, int decision, std::u16string_view words,
                        const std::string& request_id, double now);
  void cancel_continuation(std::string_view reason);
  void write_picture(std::int32_t sequence, std::span<const std::uint8_t> bytes) const;
  // Moves images.json aside as images.json.bad-<ms> and logs both names; throws when it cannot.
  void set_aside_picture_list(std::string_view why);
  void wait_for_running_reply() noexcept;
  // The bracketed diagnostic lines; they are produced nowhere.
  static void trace(const char* format, ...);

  double clock_ = 0;
  double last_world_change_ = -1;
  std::optional<HeardNote> heard_note_;
  bool warmed_ = false;
  double warmed_at_ = -1;
  std::u16string warmed_state_;
  Config config_;
  Limits limits_;
  TextSink text_sink_;
  BinarySink binary_sink_;
  BacklogQuery backlog_query_;
  std::unique_ptr<ConversationBrain> brain_;
  std::unique_ptr<ConversationSpeech> speech_;
  std::optional<ActiveReply> active_reply_;
  BargeInTurn barge_in_;
  std::string barge_in_detail_;
  // An interrupted reply whose audio plays on.
  struct SideStream {
    std::string request_id;
    std::uint64_t serial = 0;
    std::uint64_t response_id = 0;
  };
  std::optional<SideStream> side_stream_;
  std::string frame_;                        // reused for every audio frame
  std::deque<ResponseItem> speech_waiting_;  // events the speech controller was too busy to take
  std::optional<PendingTurn> pending_turn_;
  std::string voice_turn_id_;
  bool restoring_ = false;
  double last_turn_close_ = -1;
  bool prefill_enabled_ = true;
  bool away_ = false;
  bool prefill_armed_ = false;
  std::optional<PreparedTurn> prepared_typed_;
  std::unique_ptr<CachedMemoryStore> memory_;
  SummoningState summoning_;
  std::u16string jar_state_;
  bool jar_mode_ = false;
  std::optional<EmotionState> emotions_;
  std::vector<PraiseScoldRecord> praise_records_;
  std::optional<LastFeedback> last_feedback_;
  std::u16string mood_ = u"neutral";
  std::u16string last_human_text_;
  std::string line_text_;
  std::string suffix_text_;
  std::string last_context_text_;
  std::unordered_map<std::string, std::string> request_ids_;  // interaction id to request id
  std::deque<std::string> request_keys_;                      // oldest first, at most 128
  std::deque<std::u16string> recent_fact_ids_;                // at most 8
  std::unordered_map<std::string, PreparedTurn> prepared_turns_;
  std::deque<std::string> prepared_keys_;  // oldest first, at most 8
  std::uint64_t live_tokens_ = 0;
  std::uint64_t install_ticket_ = 0;
  bool compaction_needed_ = false;
  bool jar_visible_ = true;
  bool jar_suspended_ = false;
  double hidden_since_ = -1;
  std::deque<ActionResult> action_results_;  // oldest first, at most 8
  std::optional<GameReturnContext> game_return_context_;
  std::u16string return_dialogue_;
  std::u16string said_on_return_;
  std::u16string last_follow_up_;
  GameReturnState game_return_;
  std::unordered_map<std::string, PlanNote> plan_notes_;
  std::deque<std::string> plan_note_keys_;  // insertion order, at most 64
  std::optional<LastExchange> last_exchange_;
  std::u16string last_spoken_;
  std::optional<ContinuationCandidate> continuation_;
  std::deque<DialogueLine> recent_dialogue_;
  JarEventQueue jar_events_;
  PictureStoreHooks picture_hooks_;  // the store's own copy does the work; kept for tests
  PictureStore pictures_;
  // Deleted pictures whose files wait for the next images.json without them.
  std::vector<std::int32_t> unlisted_pictures_;
  // The list on disk at the start was a list (none yet, or an object): files it does not name may go,
  // unless a set-aside list lies beside it. A list of any other shape says nothing of them.
  bool sweep_pictures_ = false;
  double picture_tick_ = 0;  // the next inspection attempt; negative: none scheduled
  struct PictureInspection {
    std::string id;
    std::uint64_t ticket = 0;
  };
  std::optional<PictureInspection> picture_inspection_;
  double settle_time_ = 0;  // when the jar last became free for background work
  // The greeting a return from a game queues: the return record with its built texts.
  struct QueuedGreeting {
    nlohmann::json message;
    double at = 0;
    double due = 0;
  };
  std::optional<QueuedGreeting> queued_greeting_;
  std::optional<QueuedGreeting> greeting_in_progress_;
  int return_turns_ = 0;  // replies to the human that keep the return flags: 0, 2 or 3
  std::u16string return_remark_mood_;
  std::u16string return_words_;  // his last greeting after a game or his last follow-up

  std::unique_ptr<AppraisalQueue> appraisal_;
  std::uint64_t continuation_ticket_ = 0;
  bool contemplating_ = false;
  std::unique_ptr<LifeState> life_;
  bool life_dirty_ = false;
  TraitEngine personality_{{}, {}};
  bool personality_dirty_ = false;
  bool personality_sent_ = false;
  double sent_attachment_ = 0;
  double sent_praise_comfort_ = 0;
  bool voice_turn_open_ = false;
  std::uint64_t context_generation_ = 0;
  JsonFileWriter writer_;
  bool page_playing_ = false;
  bool page_playback_reported_ = false;
  std::uint64_t reply_serial_ = 0;
  std::uint64_t base_prompt_installs_ = 0;
  Statistics stats_;
  GameBrainHooks game_hooks_;
  GameSpeech game_speech_;
  BufferedSpeech held_speech_;

  // Voice turns and typing prefills.
  struct VoiceCounters {
    std::uint64_t silent_turns = 0;
    std::uint64_t late_commits = 0;
    std::uint64_t warm_up_overlaps = 0;
    std::uint64_t warm_ups = 0;
    std::uint64_t prefill_hits = 0;
    std::uint64_t prefill_misses = 0;
    std::uint64_t appraisals = 0;
    double request_to_playback_ms = -1;
    double close_to_playback_ms = -1;
  };
  void submit_turn_prefill(const std::string& turn_id, std::u16string_view words, double now);
  void cancel_warm_up_prefill();
  // Tick steps: the idle warm-up when due, the turn prefill's retry, and the bookkeeping of a typing result.
  void idle_warm_up_step(double now);
  void retry_turn_prefill(double now);
  void note_typing_result(const brain::Typing& typing, double now);
  void stop_turn_prefill();
  double prefill_deadline(double now, double next) const;
  void forget_prepared_turn(const std::string& key);
  bool prefill_outstanding_ = false;
  std::uint64_t prefill_ticket_ = 0;
  double prefill_retry_at_ = -1;
  int prefill_retries_ = 0;
  std::unordered_map<std::uint64_t, std::string> prefill_tickets_;  // ticket to interaction id
  std::string closed_turn_id_;
  std::string time_stamp_;
  double warm_up_due_ = -1;
  double warm_up_reference_ = -1;
  std::uint64_t warm_up_ticket_ = 0;
  bool warm_up_cancelled_ = false;
  double warm_up_sent_ = 0;
  bool page_focused_ = true;
  bool stale_ = false;
  std::optional<QueuedGreeting> set_aside_greeting_;
  std::string set_aside_turn_;  // the voice turn whose opening set the greeting aside
  std::map<std::u16string, bool> event_keys_;
  std::deque<std::u16string> event_key_order_;  // oldest first, at most 32
  VoiceCounters voice_stats_;

  // Page messages, maintenance results and the appraisal.
  struct CancelledAppraisal {
    std::uint64_t ticket = 0;
    AppraisalRequest request;
    bool timed_out = false;
    std::uint64_t generation = 0;
    double time = 0;
  };
  struct BeginAgain {
    std::uint64_t ticket = 0;
    nlohmann::json request_id;
  };
  void begin_again(const nlohmann::json& message, double now);
  void on_focus(bool focused, double now);
  void note_user_activity(double now);
  void prepare_typed_turn(const nlohmann::json& message, double now);
  void on_playback(const nlohmann::json& message, bool timing, double now);
  void on_world(const nlohmann::json& message, double now);
  void on_mode(const nlohmann::json& message, double now);
  double appraisal_deadline(double now, double next) const;
  std::deque<BeginAgain> begin_again_requests_;
  std::uint64_t appraisal_ticket_ = 0;
  double appraisal_requested_at_ = 0;
  std::uint64_t appraisal_generation_ = 0;
  std::optional<brain::TaskResult> appraisal_result_;
  std::optional<AppraisalRequest> pending_appraisal_;
  bool appraisal_announced_ = false;
  std::deque<CancelledAppraisal> cancelled_appraisals_;  // oldest first, at most 8

  // Continuation check.
  bool route_own_task_result(brain::TaskResult& result, double now);
  // The typing result of the restore after a game; false for any other ticket.
  bool finish_restore(const brain::Typing& typing, double now);
  // The jar's own background work after a finished restore.
  void resume_after_restore(double now);
  // The earliest deadline of the continuation, the contemplation and the restore; +inf for none.
  double own_deadline(double now) const;
  std::string continuation_label_;
  double continuation_request_time_ = 0;
  double continuation_quiet_time_ = -1;
  std::uint64_t continuation_generation_ = 0;       // raised by every cancellation
  std::uint64_t continuation_pass_generation_ = 0;  // its value when the pass was submitted
  std::uint64_t continuation_context_generation_ = 0;
  std::optional<brain::TaskResult> continuation_result_;
  // Contemplation.
  struct Contemplation {
    std::string label;
    double start = 0;
    double ack_deadline = 0;
    double phase_deadline = -1;
    int phase = 0;  // 0 acknowledgement, 1 proposal, 2 verification, 3 context install
    std::optional<TraitReview> review;
    std::uint64_t ticket = 0;
    std::optional<MemorySelectionInput> inputs;
    std::optional<ReviewOutcome> outcome;
    bool cancelling = false;
  };
  std::optional<Contemplation> contemplation_;
  std::u16string contemplation_message_;
  double last_pass_time_ = 0;
  double contemplation_not_before_ = 0;
  bool force_review_due_ = true;
  double proactive_due_at_ = -1;  // proactive talk is due from then on
  // Restore after a game; restoring_ is its in-progress flag.
  struct RestoreState {
    bool failed = false;
    double start = 0;
    double retry = -1;
    std::uint64_t ticket = 0;
    std::string text;
    std::optional<brain::TurnContext> context;
  };
  RestoreState restore_;
  bool pictures_paused_ = false;
  std::u16string held_text_;
  bool release_pending_ = false;
  struct OwnCounts {
    std::uint64_t continuation_checks = 0;
    std::uint64_t contemplations = 0;
    std::uint64_t context_installs = 0;
    std::uint64_t scripted_replies = 0;
  };
  OwnCounts counts_;
  // Jar events and proactive talk.
  struct EarlyInteraction {
    std::u16string kind;
    std::u16string words;
    double at = 0;
  };
  // A voice turn opened and its transcript has not come: the turn is open, or closed and still being
  // transcribed. The armed turn prefill spans exactly that stretch.
  bool awaiting_transcript() const { return prefill_armed_; }
  void remember_meal_outcome(const std::u16string& id, bool completed);
  void remember_reply_events(const std::string& request_id, std::vector<QueuedEvent> events);
  std::optional<EarlyInteraction> early_interaction_;
  std::unordered_map<std::u16string, bool> meal_outcomes_;
  std::deque<std::u16string> meal_order_;  // oldest first, at most 32
  std::unordered_map<std::string, std::vector<QueuedEvent>> proactive_reply_events_;
  std::deque<std::string> proactive_reply_ids_;  // oldest first, at most 64
  double human_return_quiet_until_ = -1;
  double sound_quiet_until_ = -1;
  std::vector<double> proactive_starts_;
  double last_proactive_start_ = 0;
};

}  // namespace pimlet
