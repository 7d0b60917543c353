#pragma once

// The web-game runtime over a jar conversation with a scripted brain and fake speech, its messages
// recorded, and its state open to the tests.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "game/host/companion_runtime.h"
#include "tests/support/conversation_doubles.h"
#include "text/js_string.h"

namespace pimlet::test {

// CompanionRuntime with its members reachable. The operations the runtime does not have yet do
// nothing here; each must leave this list once the runtime has its own, or its body stays hidden.
class CompanionRuntimeProbe : public CompanionRuntime {
 public:
  using CompanionRuntime::CompanionRuntime;

  // Game events handed to the runtime, including the ones it feeds itself; with real_events they go on
  // to the runtime's own handling.
  std::vector<nlohmann::json> events;
  bool real_events = false;
  void game_event(const nlohmann::ordered_json& event, double now) override {
    events.push_back(event);
    if (real_events) CompanionRuntime::game_event(event, now);
  }
  // With real_calm, the runtime's own answer.
  bool is_calm_answer = false;
  bool real_calm = false;
  bool is_calm() const override { return real_calm ? CompanionRuntime::is_calm() : is_calm_answer; }
  // What binding gives; with bind_error set, binding throws it; with binder set, the binder answers;
  // with real_bind, the runtime's own binding through its action layer.
  nlohmann::json bound = nlohmann::json::array();
  std::string bind_error;
  std::function<nlohmann::json(const std::vector<game::Step>&)> binder;
  bool real_bind = false;
  std::vector<std::vector<game::Step>> binds;
  nlohmann::json bind_steps(const std::vector<game::Step>& steps, const std::shared_ptr<Turn>& turn,
                            const std::u16string& utterance) override {
    binds.push_back(steps);
    if (real_bind) return CompanionRuntime::bind_steps(steps, turn, utterance);
    if (binder) return binder(steps);
    if (!bind_error.empty()) throw std::runtime_error(bind_error);
    return bound;
  }

  // Utterances handed to the runtime (by its own timers), in order; with real_utterances the runtime
  // also answers them.
  struct Said {
    std::string text;
    Utterance utterance;
  };
  std::vector<Said> utterances;
  bool real_utterances = false;
  void human_utterance(const std::string& text, const Utterance& utterance, double now) override {
    utterances.push_back({text, utterance});
    if (real_utterances) CompanionRuntime::human_utterance(text, utterance, now);
  }

  // Stand-ins for the operations of other groups that the reply and the tick call; each records the call.
  struct Prefilled {
    std::shared_ptr<Turn> turn;
    std::u16string heard;
    bool idle = false;
  };
  int contexts_prepared = 0;
  int due_reactions = 0;
  std::vector<Prefilled> prefills;
  std::set<std::string> story_kinds;
  bool speech_ready = false;
  bool speech_failed = false;
  // With real_prefill the runtime's own context preparation and prefill run after the record.
  bool real_prefill = false;
  void prepare_context(double now) override {
    ++contexts_prepared;
    if (real_prefill) CompanionRuntime::prepare_context(now);
  }
  void start_prefill(std::shared_ptr<Turn> turn, std::u16string heard, bool idle, double now) override {
    prefills.push_back({turn, heard, idle});
    if (real_prefill) CompanionRuntime::start_prefill(std::move(turn), std::move(heard), idle, now);
  }
  // With real_reactions, the runtime's own due reactions and story moments; with real_buffered, its
  // own reading of the held speech.
  bool real_reactions = false;
  bool real_buffered = false;
  void run_due_reaction(double now) override {
    ++due_reactions;
    if (real_reactions) return CompanionRuntime::run_due_reaction(now);
    reaction_due_at = -1;
  }
  bool is_story_moment(const std::optional<std::string>& kind) const override {
    if (real_reactions) return CompanionRuntime::is_story_moment(kind);
    return kind && story_kinds.contains(*kind);
  }
  bool buffered_speech_ready() const override {
    return real_buffered ? CompanionRuntime::buffered_speech_ready() : speech_ready;
  }
  bool buffered_speech_failed() const override {
    return real_buffered ? CompanionRuntime::buffered_speech_failed() : speech_failed;
  }
  // Reactions scheduled; with hold_schedules they are only recorded.
  struct Scheduled {
    double now = 0;
    bool immediate = false;
  };
  std::vector<Scheduled> schedules;
  bool hold_schedules = false;
  void schedule_reaction(double now, bool immediate) override {
    schedules.push_back({now, immediate});
    if (!hold_schedules) CompanionRuntime::schedule_reaction(now, immediate);
  }
  // The praise or scold cue each appraisal answers, and the appraisals asked for; with real_appraisal,
  // the runtime's own appraisal answers after the record.
  struct Appraised {
    std::u16string text;
    std::string turn_id;
  };
  std::optional<PraiseScoldCue> appraisal;
  std::vector<Appraised> appraisals;
  bool real_appraisal = false;
  std::optional<PraiseScoldCue> appraise_utterance(std::u16string_view text, const std::string& turn_id) override {
    appraisals.push_back({std::u16string(text), turn_id});
    if (real_appraisal) return CompanionRuntime::appraise_utterance(text, turn_id);
    return appraisal;
  }
  // Items fetched (replays included) and deaths of the companion, as handed to the runtime; with
  // real_fetch_and_death, the runtime's own handling follows the record.
  struct Fetch {
    nlohmann::json event;
    bool already_seen = false;
  };
  std::vector<Fetch> fetches;
  int deaths = 0;
  bool real_fetch_and_death = false;
  void auto_fetch(const nlohmann::ordered_json& event, double now, bool already_seen) override {
    fetches.push_back({event, already_seen});
    if (real_fetch_and_death) CompanionRuntime::auto_fetch(event, now, already_seen);
  }
  void companion_died(double now) override {
    ++deaths;
    if (real_fetch_and_death) CompanionRuntime::companion_died(now);
  }

  // Game chats as submitted, with their streaming callbacks. With `real_brain` they go to the
  // conversation's brain; otherwise each gets the next ticket, or 0 while `refuse_chats`.
  std::vector<brain::ChatRequest> chats;
  std::vector<brain::ChatCallback> callbacks;
  bool real_brain = false;
  bool refuse_chats = false;
  std::uint64_t next_ticket = 501;
  std::uint64_t submit_chat(brain::ChatRequest request, brain::ChatCallback callback) override {
    chats.push_back(request);
    callbacks.push_back(callback);
    if (real_brain) return CompanionRuntime::submit_chat(std::move(request), std::move(callback));
    return refuse_chats ? 0 : next_ticket++;
  }

  using CompanionRuntime::action_batch;
  using CompanionRuntime::actions;
  using CompanionRuntime::active;
  using CompanionRuntime::answered_questions;
  using CompanionRuntime::app_audio;
  using CompanionRuntime::arrival;
  using CompanionRuntime::auto_fetch;
  using CompanionRuntime::begin_reply;
  using CompanionRuntime::betrayal_reply_at;
  using CompanionRuntime::betrayed;
  using CompanionRuntime::boss_defeated;
  using CompanionRuntime::cancel_action_batch;
  using CompanionRuntime::clock;
  using CompanionRuntime::companion_dead;
  using CompanionRuntime::companion_died;
  using CompanionRuntime::complete_reply;
  using CompanionRuntime::context_stale;
  using CompanionRuntime::context_until;
  using CompanionRuntime::death_event_ids;
  using CompanionRuntime::death_line_index;
  using CompanionRuntime::deferred_event;
  using CompanionRuntime::dispatch_actions;
  using CompanionRuntime::dying_words;
  using CompanionRuntime::emotions;
  using CompanionRuntime::emotions_text;
  using CompanionRuntime::fail_reply;
  using CompanionRuntime::fetch_event_ids;
  using CompanionRuntime::finish;
  using CompanionRuntime::generate_reply;
  using CompanionRuntime::generation;
  using CompanionRuntime::human_active_at;
  using CompanionRuntime::lantern_lesson;
  using CompanionRuntime::last_action;
  using CompanionRuntime::last_human_speech_at;
  using CompanionRuntime::last_reaction_at;
  using CompanionRuntime::mailbox;
  using CompanionRuntime::observation;
  using CompanionRuntime::observation_due_at;
  using CompanionRuntime::office_mode;
  using CompanionRuntime::planner_enabled;
  using CompanionRuntime::player_dead;
  using CompanionRuntime::player_died;
  using CompanionRuntime::player_died_at;
  using CompanionRuntime::playing;
  using CompanionRuntime::pleading;
  using CompanionRuntime::pointing_anchor;
  using CompanionRuntime::prefill;
  using CompanionRuntime::prepared_context;
  using CompanionRuntime::prepared_turn_order;
  using CompanionRuntime::prepared_turns;
  using CompanionRuntime::queue_observation;
  using CompanionRuntime::random;
  using CompanionRuntime::reaction_due_at;
  using CompanionRuntime::reaction_immediate;
  using CompanionRuntime::reactions;
  using CompanionRuntime::retry_request_id;
  using CompanionRuntime::retry_utterance;
  using CompanionRuntime::sacrifice_hint_owed;
  using CompanionRuntime::sacrificial_strike;
  using CompanionRuntime::send;
  using CompanionRuntime::serial_counter;
  using CompanionRuntime::social;
  using CompanionRuntime::sound_heard_at;
  using CompanionRuntime::speak_chunk;
  using CompanionRuntime::speak_fast;
  using CompanionRuntime::speak_reaction_line;
  using CompanionRuntime::speaking;
  using CompanionRuntime::speech_protected;
  using CompanionRuntime::stopped;
  using CompanionRuntime::stream_delta;
  using CompanionRuntime::strike_count;
  using CompanionRuntime::strike_event_due_at;
  using CompanionRuntime::strike_hold_until;
  using CompanionRuntime::struck_event_ids;
  using CompanionRuntime::turn;
  using CompanionRuntime::turn_appraisal_order;
  using CompanionRuntime::turn_appraisals;
  using CompanionRuntime::turn_close_order;
  using CompanionRuntime::turn_closed_at;
  using CompanionRuntime::turn_repeat_order;
  using CompanionRuntime::turn_repeats;
  using CompanionRuntime::victory_owed;
  using CompanionRuntime::visible;
  using CompanionRuntime::visit;
  using CompanionRuntime::world;
  using CompanionRuntime::world_loaded;
};

struct CompanionRuntimeRig {
  CompanionRuntimeRig();
  ~CompanionRuntimeRig();

  // Options of a fresh session of that game.
  static GameRuntime::Options options(std::string game_id = "pimlet_web");
  // A runtime whose send function records into `sent` (none with record false), with draw as its random.
  std::unique_ptr<CompanionRuntimeProbe> build(GameRuntime::Options options, double now = 1000, bool record = true);
  std::vector<std::string> types() const;

  ConversationRig conversation_rig;
  std::unique_ptr<Conversation> conversation;
  std::vector<nlohmann::json> sent;
  double draw = 0.25;
};

// The messages of that type the runtime sent, in order.
std::vector<nlohmann::json> of_type(const CompanionRuntimeRig& rig, const std::string& type);

// Binds every step to "dog_<name>" at the player; a step aimed at "o9" is refused with `gone`, as the
// binder refuses a target that has left.
inline void bind_by_name(CompanionRuntimeProbe& runtime, std::string gone) {
  runtime.binder = [gone = std::move(gone)](const std::vector<game::Step>& steps) {
    nlohmann::json bound = nlohmann::json::array();
    for (const game::Step& step : steps) {
      if (step.target == u"o9") throw std::runtime_error(gone);
      bound.push_back({{"id", "dog_" + js_text::to_utf8(step.name)},
                       {"targetId", "player"},
                       {"arguments", {{"target", js_text::to_utf8(step.target)}}}});
    }
    return bound;
  };
}

}  // namespace pimlet::test
