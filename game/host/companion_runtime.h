#pragma once

// The runtime of one session of the companion web game, and the base of the office game's runtime.
// It turns world snapshots, game events, action results and the player's words into brain requests,
// scripted reactions and game actions. Its state is spread over a few files by concern; every operation
// runs on the transport thread and takes no lock, except the mailbox that the brain's worker fills.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "brain/facade/brain_response.h"
#include "game/actions/action_layer.h"
#include "game/host/game_reply.h"
#include "game/host/game_runtime.h"
#include "game/scenes/reactions/game_reactions.h"
#include "game/scenes/world/game_world.h"
#include "game/scenes/world/social_moments.h"
#include "game/world/snapshot.h"
#include "memory/emotions/emotion_levels.h"
#include "memory/emotions/praise_scold.h"

namespace pimlet {

class Conversation;

// The chat request every game reply, arrival line and repair starts from.
brain::ChatRequest make_chat_request();

// The steps of a plan's "steps" array; entries that are no objects are skipped, any other plan gives none.
std::vector<game::Step> steps_from_plan(const nlohmann::json& plan);
// Equal "id", "targetId" and "arguments" (a missing one counts as an empty object).
bool same_action(const nlohmann::json& a, const nlohmann::json& b);

// One human turn, frozen when the runtime starts to listen to it: the world as the human saw it while
// speaking and the context text every prompt of the turn begins with. Shared by the store of prepared
// turns, the current turn, the reply and the action batch that answer it.
struct GameRuntime::Turn {
  std::string turn_id;  // empty for a context-only turn
  std::shared_ptr<game::Snapshot> snapshot;
  std::u16string context;
  std::u16string heard;
  std::optional<std::u16string> pending_heard;
  bool prefilling = false;
  // The companion's open question, when it was asked shortly before the turn.
  std::optional<game::SocialMoment> question;
  std::optional<nlohmann::json> last_action;
  double created_at = 0;
};

class CompanionRuntime : public GameRuntime {
 public:
  // A game event held back until the next accepted world snapshot.
  struct DeferredEvent {
    nlohmann::ordered_json event;
    std::u16string area;
    double until = 0;
  };

  // The streamed text of a chat, handed from the brain's worker thread to the transport thread.
  struct Mailbox {
    std::mutex lock;
    std::deque<std::string> pieces;
    bool finished = false;
  };

  // A pending batch of bound game actions, dispatched one at a time.
  struct ActionBatch {
    std::vector<nlohmann::json> steps;
    std::uint64_t next_index = 0;
    std::string action_turn_id;
    std::string dispatch_id;
    std::uint32_t revision_generation = 0;
    std::shared_ptr<Turn> turn;
    double deadline = 0;
  };

  // The reply in progress.
  struct Active {
    std::string request_id;
    std::uint64_t speech_serial = 0;
    std::uint64_t ticket = 0;
    double started_at = 0;
    double first_audio_at = -1;
    bool awaiting_text = false;
    bool finished = false;
    bool cancelled = false;
    bool protect = false;
    bool quiet = false;
    bool dying_words = false;
    bool fall_reaction = false;
    bool praise = false;
    bool format_fixed = false;
    bool plan_rejected = false;
    bool speech_streamed = false;
    bool error_reported = false;
    bool fast_route = false;
    bool mute_stream = false;
    bool planner_dispatched = false;
    bool pointing_followup = false;
    std::optional<std::string> reply_kind;
    std::optional<std::string> action_turn_id;
    std::optional<std::string> reason;
    std::optional<std::string> source;
    std::optional<game::SocialMoment> social_moment;
    std::optional<PraiseScoldCue> appraisal;
    std::optional<double> temperature_override;
    std::string dispatch_mode;
    std::u16string speech_pending;
    std::u16string utterance;
    std::u16string planner_note;
    std::u16string prompt_text;
    std::uint64_t chunks_spoken = 0;
    std::uint64_t chunks_done = 0;
    std::shared_ptr<Turn> turn;
    std::string turn_id;
    std::string closed_turn_id;
    std::string given_turn_id;
    std::uint32_t repeat_count = 0;
    bool status_question = false;
    bool plan_streaming = false;
    std::optional<game::ReplyVoice> voice;
    std::unique_ptr<game::GameReply> parser;
    std::optional<ActionBatch> dispatched_plan;
    double queue_ms = 0;
    std::optional<double> first_token_ms;
    std::optional<double> turn_closed_at;
    std::string final_text;
    bool early_plan_done = false;
    std::u16string spoken_before_repair;
    std::optional<game::ReplyVoice> voice_before_repair;
    // The backstory passage recalled for this reply; a refused chat asked again reuses it rather than
    // recalling (and saving the memories) once more.
    std::optional<std::u16string> backstory;
  };

  // The last completed reply, kept until the page reports the end of its playback.
  struct SpeakingReply {
    std::string request_id;
    std::string reason;
    std::u16string text;
    bool visit_line = false;
    bool protect = false;
    bool fall_reaction = false;
    std::optional<game::SocialMoment> social_moment;
    std::optional<std::string> action_turn_id;
  };

  // A game event the companion may remark on once things allow.
  struct Observation {
    std::u16string text;
    bool urgent = false;
    double at = 0;
    std::uint64_t generation = 0;
    std::u16string speech;
  };

  // The arrival line prepared while the game page shows its menu.
  struct PreparedArrival {
    bool pending = false;
    bool ready = false;
    std::u16string area;
    std::u16string text;
    std::u16string voice;
    std::uint64_t ticket = 0;
    std::shared_ptr<Mailbox> mailbox;
    std::unique_ptr<game::GameReply> reply;
    double started_at = 0;
  };

  // The one typing prefill the runtime tracks.
  struct Prefill {
    std::u16string context;
    std::u16string heard;
    bool idle = false;
    std::shared_ptr<Turn> turn;
    std::int32_t attempts = 0;
    double retry_at = -1;
    bool submitted = false;
    std::uint64_t generation = 0;
    std::uint64_t ticket = 0;
  };

  struct AnsweredQuestion {
    std::string turn_id;
    game::SocialMoment moment;
  };

  struct TurnAppraisal {
    std::optional<PraiseScoldCue> cue;
    NamedLevels applied;
  };

  struct PointingAnchor {
    std::u16string scene;
    double at = 0;
  };

  CompanionRuntime(Deps deps, Options options, double now);
  ~CompanionRuntime() override;
  CompanionRuntime(const CompanionRuntime&) = delete;
  CompanionRuntime& operator=(const CompanionRuntime&) = delete;

  // The small operations: each reads or writes one member and leaves the clock alone.
  bool ready() const override;
  bool is_playing() const override;
  bool has_active_reply() const override;
  std::string turn_id() const override;
  std::uint64_t next_serial() override;
  bool emotions_changed() const override;
  nlohmann::json emotions_json() const override;
  bool carried_flag() const override;
  void set_carried_flag(bool carried) override;
  void clear_reaction_json() override;
  void set_app_audio(bool connected) override;
  std::uint64_t serial() const override;
  std::shared_ptr<game::GameVisit> take_visit() override;
  bool enabled() const override;
  std::unique_ptr<game::GameReply> make_reply() override;
  bool brain_busy() const override;
  nlohmann::json fast_command_steps(const std::u16string& utterance, const std::shared_ptr<Turn>& turn) override;
  std::u16string world_update_text(const std::shared_ptr<Turn>& turn) override;

  // Turns and their prompt blocks.
  std::shared_ptr<Turn> turn_context(const std::optional<std::string>& turn_id, const std::u16string& utterance,
                                     double now) override;
  void forget_turn(const std::string& turn_id) override;
  std::u16string command_context(const nlohmann::json& bound, const std::shared_ptr<Turn>& turn,
                                 const nlohmann::json& plan) override;
  std::u16string referent_context(const std::shared_ptr<Turn>& turn, const std::u16string& utterance,
                                  bool pointing_follow_up) override;
  std::u16string heard_sound_context(std::string_view kind, bool dispatched) const;

  // Ending replies early and forgetting the speaking turn.
  void cancel_text(const std::optional<std::string>& turn_id, double now) override;
  void cancel_reply(const std::string& reason, double now) override;

  // The human's words, the start of speech and its partial transcripts, heard sounds and closed voice
  // turns.
  void human_utterance(const std::string& text, const Utterance& utterance, double now) override;
  void speech_started(const std::string& turn_id, double now, bool confirmed) override;
  void partial_speech(const std::string& partial, const std::string& turn_id, double now) override;
  void prefill_done(const brain::Typing& typing, double now) override;
  // The name of the sound acted on, if any.
  std::optional<std::string> sound_event(const nlohmann::json& scores, double now) override;
  void voice_turn(const nlohmann::json& event, double now) override;

  // The voice's reports on the game speech, and the page's on its playback.
  void reply_failed(std::uint64_t serial, std::uint64_t segment, const std::string& message, double now) override;
  void turn_timing(std::uint64_t serial, double now) override;
  bool playback_state(bool playing, const std::string& request_id, double now) override;
  void playback_finished(const std::string& request_id, double now) override;

  // Time-driven work, the end of the session, and the visit handed back to the jar.
  void tick(double now) override;
  void stop(double now) override;
  nlohmann::json visit_summary(bool carried, double now) override;

  // World intake, the ambient pass, held reactions and social lines, the page's presence and the
  // arrival line prepared while the page shows its menu.
  bool world_state(const nlohmann::ordered_json& snapshot, double now) override;
  void ambient(double now) override;
  void presence(bool visible, double now) override;
  bool is_calm() const override;
  void prepare_arrival(const nlohmann::ordered_json& preview, double now) override;
  // Calm enough for a social line; a running one is cut off once this turns false.
  bool quiet_company() const;
  // The story moment of the line being said belongs to an area the moment has left.
  bool atmosphere_passed() const;
  // The brain's instruction for a story moment; a kind it does not know gives only the frame.
  std::u16string world_event_prompt(std::string_view kind) const;
  virtual void schedule_reaction(double now, bool immediate);
  void speak_reaction(const nlohmann::ordered_json& reaction, double now);
  void social_moment(double now);

  // The brain's final result of a chat: the arrival line, or the reply in progress finished, repaired
  // once or failed.
  void chat_result(const brain::Result& result, double now) override;

  // The page's report of a dispatched action, and the game's events (also the runtime's own
  // "action_failed" and "action_observation").
  void action_result(const nlohmann::ordered_json& result, double now) override;
  void game_event(const nlohmann::ordered_json& event, double now) override;
  // The world note of a read document: a short label and summary, never the full wording.
  static std::string reading_note(std::string_view name, std::string_view summary, bool has_text);

  // The seam to the planner, the steps parser and the binder of the action layer.
  nlohmann::json plan_utterance(const std::u16string& utterance, const std::shared_ptr<Turn>& turn) override;
  std::optional<std::vector<game::Step>> parse_steps(const std::u16string& utterance,
                                                     const std::shared_ptr<Turn>& turn) override;
  nlohmann::json bind_steps(const std::vector<game::Step>& steps, const std::shared_ptr<Turn>& turn,
                            const std::u16string& utterance) override;
  // "continuing", "restarting", "previously_succeeded", "retry_after_failure", or empty.
  std::string action_continuity(const nlohmann::json& bound, const std::shared_ptr<Turn>& turn,
                                std::u16string_view utterance) const;
  // What the companion says about following the player, from the turn's world; possibly empty.
  static std::u16string follow_status_reply(const nlohmann::ordered_json* world);

 protected:
  // Sends one message to the game page; dropped when the host gave no send function.
  void send(nlohmann::json message);
  // [0, 1) from the host's random function; 0 without one.
  double random() const;
  // The companion's emotions put into words for a prompt.
  std::string emotions_text() const;
  // The reply becomes the one in progress and its completed "assistant_start" is sent.
  void begin_reply(Active reply, nlohmann::json start, double now);
  void cancel_action_batch(const std::string& reason);
  // An interrupted social opening becomes the companion's open question.
  void note_social_interruption();
  // The player's speech must not cut off what the companion is saying.
  bool speech_protected() const;
  void raise_clock(double now);
  // The jar conversation the host lent the runtime; std::logic_error when it gave none.
  Conversation& conversation() const;
  // Stops the game speech stream; nothing to stop without a conversation.
  void stop_speech();
  // Cancels the brain's chat of that ticket when it is the one running.
  void cancel_brain_request(std::uint64_t ticket);

  // Assembles the game prompt of the reply and submits its streamed chat; a refused chat waits for the
  // tick's retry.
  void generate_reply(Active& reply, std::u16string_view utterance, double now);
  // Submits a game chat to the conversation's brain; 0 when refused. Only the program's brain handle
  // runs game chats, so any other brain refuses.
  virtual std::uint64_t submit_chat(brain::ChatRequest request, brain::ChatCallback callback);
  // Newly speakable text to the page and, chunk by chunk, to the voice.
  void stream_delta(Active& reply, std::u16string_view delta);
  void speak_chunk(Active& reply, std::u16string_view chunk);
  // A ready line spoken without the brain; dropped unless the companion may speak now.
  void speak_fast(Active& reply, std::u16string_view line, const std::string& reason, const std::string& mood,
                  double now);
  // Ends the current reply once its text is complete and every chunk handed out has been reported back.
  void complete_reply(double now);
  // Sends the next action of the pending batch once its target is still there.
  void dispatch_actions(double now);
  // Bound steps of the reply replace the pending batch and the first goes out; nothing when none bound.
  void dispatch_bound(Active& reply, nlohmann::json bound, double now);
  // The whole reply has arrived: its plan is checked, bound and dispatched and its last speech handed out;
  // a plan to repair leaves it unfinished with plan_rejected.
  void finish(Active& reply, double now);
  // Drops the reply in progress without a completion record and reports the failure.
  void fail_reply(const std::string& request_id, const std::string& message);

  // Praise and scolding in the human's words move the emotions once per turn.
  virtual std::optional<PraiseScoldCue> appraise_utterance(std::u16string_view text, const std::string& turn_id);
  // The brain's result for the arrival line: the line is rendered ahead, or the page told to do without.
  void arrival_result(const brain::Result& result, double now);

  // Deaths, the player's fetched throws, the scripted lines and the blows the player deals the companion.
  void player_died(const nlohmann::ordered_json& event, double now);
  virtual void auto_fetch(const nlohmann::ordered_json& event, double now, bool already_seen);
  // An event of an observation kind becomes the pending observation the tick answers.
  void queue_observation(const nlohmann::ordered_json& event, const std::string& type, double now);
  void lantern_lesson(double now);
  void speak_reaction_line(const std::vector<std::string>& pool, const std::string& reason,
                           const nlohmann::ordered_json& voice, double now);
  void dying_words(double now);
  virtual void companion_died(double now);
  void sacrificial_strike(const nlohmann::ordered_json& event, double now);

  // Operations of the speech-start prefill, the held reactions, the story moments and the arrival
  // preparation that the reply, the tick and the prompt rely on; each comes with its own behaviour.
  // Arms the check that submits the idle prefill once the context has stayed the same for a while.
  virtual void prepare_context(double now);
  // Submits a typing prefill of the turn's context and the heard words; a refused one waits for the tick.
  virtual void start_prefill(std::shared_ptr<Turn> turn, std::u16string heard, bool idle, double now);
  virtual void run_due_reaction(double now);
  // The reply kind names one of the story moments.
  virtual bool is_story_moment(const std::optional<std::string>& kind) const;
  // The prepared arrival line's speech is complete and playable, or its rendering failed.
  virtual bool buffered_speech_ready() const;
  virtual bool buffered_speech_failed() const;

  Deps deps;
  std::string game_id;
  std::int32_t restart_generation = 1;
  bool world_lifecycle = false;
  nlohmann::json jar_emotions;
  double clock = 0;
  game::GameWorld world;
  GameReactions reactions;
  std::optional<game::SocialMoments> social;
  std::shared_ptr<game::GameVisit> visit;
  std::optional<DeferredEvent> deferred_event;
  std::string runtime_game_id;
  bool planner_enabled = true;
  bool office_mode = false;
  ActionLayer actions;
  std::map<std::string, std::shared_ptr<Turn>> prepared_turns;
  std::deque<std::string> prepared_turn_order;  // at most 8
  std::shared_ptr<Turn> turn;
  std::uint64_t serial_counter = 0;
  std::uint64_t generation = 0;
  bool stopped = false;
  bool playing = false;
  bool visible = true;
  bool app_audio = false;
  bool world_loaded = true;
  bool companion_dead = false;
  bool betrayed = false;
  bool pleading = false;
  bool player_dead = false;
  bool context_stale = true;
  bool boss_defeated = false;
  bool victory_owed = false;
  bool sacrifice_hint_owed = false;
  double last_reaction_at = -1e300;
  double last_human_speech_at = -1e300;
  double human_active_at = -1e300;
  double betrayal_reply_at = -1e300;
  double player_died_at = -1e300;
  double strike_hold_until = 0;
  std::int32_t strike_count = 0;
  NamedLevels emotions;
  std::optional<Active> active;
  std::shared_ptr<Mailbox> mailbox;
  std::optional<SpeakingReply> speaking;
  std::optional<ActionBatch> action_batch;
  std::map<std::string, std::uint32_t> turn_repeats;
  std::deque<std::string> turn_repeat_order;  // at most 64
  std::optional<nlohmann::json> last_action;
  std::optional<Observation> observation;
  double observation_due_at = -1;
  double reaction_due_at = -1;
  double context_until = -1;
  double strike_event_due_at = -1;
  bool reaction_immediate = false;
  std::optional<std::u16string> prepared_context;
  std::deque<AnsweredQuestion> answered_questions;  // at most 8
  std::map<std::string, std::int32_t> death_line_index;
  std::deque<std::string> death_event_ids;   // at most 32
  std::deque<std::string> struck_event_ids;  // at most 128
  std::deque<std::string> fetch_event_ids;   // at most 32
  std::map<std::string, TurnAppraisal> turn_appraisals;
  std::deque<std::string> turn_appraisal_order;  // at most 128
  std::map<std::string, double> sound_heard_at;
  std::map<std::string, double> turn_closed_at;
  std::deque<std::string> turn_close_order;  // at most 64
  std::optional<PointingAnchor> pointing_anchor;
  std::optional<PreparedArrival> arrival;
  std::string retry_request_id;
  std::u16string retry_utterance;
  // When a refused chat is asked again, and the wait after the next refusal: it doubles from the
  // first to the longest.
  static constexpr double kChatRetryFirstMs = 100;
  static constexpr double kChatRetryLongestMs = 1000;
  double retry_at = -1;
  double retry_delay_ms = 0;
  std::optional<Prefill> prefill;
};

}  // namespace pimlet
