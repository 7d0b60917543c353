/*
 * Connects the classifier feed and the sound rules to the session's JSON events. on_yamnet takes
 * one result, maps named scores onto slots and emits a raw "yamnet" event. It then runs
 * SoundEventState::update and turns each effect into an event. While music plays it submits ring
 * windows to a tempo worker, and send_music_beat later turns that worker's results into
 * "music_beat" events. Rule-based events need initialise first, and a session without a feed emits
 * none.
 */
#include "voice/session/sound_events.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

#include "audio/yamnet/yamnet_feed.h"
#include "platform/random.h"

namespace pimlet {
namespace {

using nlohmann::json;

struct ObservationKind {
  std::uint32_t code;
  const char* kind;
  const char* summary;
};

// Codes follow the effect codes; 8 and 9 have no entry because the state code pushes those codes
// only as heard effects.
constexpr ObservationKind kObservations[] = {
    {0, "sound.bark", "Barking is audible nearby; its source is unknown."},
    {1, "sound.meow", "Meowing is audible nearby; its source is unknown."},
    {2, "sound.whistle", "A whistle is audible nearby."},
    {3, "sound.snap", "A finger snap is audible nearby."},
    {4, "sound.clap", "A hand clap is audible nearby."},
    {5, "sound.burp", "A burp is audible nearby."},
    {6, "sound.fart", "A fart-like sound is audible nearby."},
    {7, "sound.siren", "A sustained siren-like sound is audible; its source is unknown."},
    {10, "music.started", "Music is audible nearby."},
    {11, "music.stopped", "Music is no longer audible."},
};

// Indexed by heard code 0..9, as pushed by SoundEventState.
constexpr const char* kHeardKinds[] = {"bark", "meow", "whistle", "snap",       "clap",
                                       "burp", "fart", "siren",   "loud_noise", "sustained_music"};

// Order follows sound_slot; each name is matched against the classifier's event names to fill that
// slot.
constexpr const char* kSlotNames[sound_slot::count] = {"bark", "meow", "whistle", "snap",  "clap",
                                                       "burp", "fart", "siren",   "music", "speech"};

// An unknown code falls back to the first entry.
const ObservationKind& observation_of(std::uint32_t code) {
  for (const ObservationKind& o : kObservations)
    if (o.code == code) return o;
  return kObservations[0];
}

}  // namespace

SoundEvents::SoundEvents(Links links) : links_(std::move(links)) {
  // The default random source fills observation ids.
  if (!links_.random)
    links_.random = [](void* buffer, std::size_t size) { return platform::fill_random(buffer, size); };
}

SoundEvents::~SoundEvents() = default;

void SoundEvents::initialise(double now) {
  if (links_.feed == nullptr) return;  // a session without a classifier sends none of these events
  // Replaces the state, resetting every rate-limit clock, run and music flag.
  state_ = SoundEventState(now);
  initialised_ = true;
}

void SoundEvents::set_wake(std::function<void()> wake) {
  wake_ = wake;
  // The feed worker gets the wake now; a tempo worker created later receives the stored wake_ at
  // creation.
  if (links_.feed != nullptr) links_.feed->worker().set_notify(wake);
  if (tempo_) tempo_->worker().set_wake(std::move(wake));
}

// Time at which the music stop check should run; empty while not initialised or not armed.
std::optional<double> SoundEvents::music_hold_due() const {
  if (!initialised_ || !state_.music_hold_armed) return std::nullopt;
  return state_.music_hold_due;
}

// Rounds to three decimals: 12.34567 becomes 12.346.
double SoundEvents::inference_ms(double ms) { return std::nearbyint(ms * 1000.0) / 1000.0; }

std::unique_ptr<TempoFeed> SoundEvents::make_tempo() { return std::make_unique<TempoFeed>(); }

void SoundEvents::on_yamnet(const Session& s) {
  if (links_.feed == nullptr) return;
  const std::optional<yamnet::Result> result = links_.feed->take_result();
  if (!result) return;
  const yamnet::ClassMap& map = links_.feed->worker().class_map();

  SoundContext c;
  c.ready = result->has_scores;
  c.evaluate = s.host_flag;
  c.assistant_audio = s.assistant_audio;
  c.now = s.now;
  c.audio_time = result->audio_time;
  c.end_sample = static_cast<double>(result->end_sample);
  // Absent classes score 0 and so never fire. A missing speech score is NaN, which fails both
  // speech < 0.2 for loud noise and speech <= 0.55 for tempo submission.
  c.scores.fill(0.0);
  c.scores[sound_slot::speech] = NAN;
  json scores = json::object();
  std::optional<double> music;
  // Reads only as many events as both the result and the class map hold.
  for (std::uint64_t i = 0; i < result->event_count && i < map.events().size(); ++i) {
    const std::string& name = map.events()[i].name;
    const double value = result->event_scores[i];
    scores[name] = value;
    for (std::size_t slot = 0; slot < sound_slot::count; ++slot)
      if (name == kSlotNames[slot]) c.scores[slot] = value;
    if (name == "music") music = value;
  }
  json top = json::array();
  for (std::uint64_t i = 0; i < result->top_count; ++i) {
    const auto index = result->top[i].index;
    // A top index outside the class names is labelled with an empty string.
    top.push_back(
        {{"label", index < map.names().size() ? map.names()[index] : std::string()}, {"score", result->top[i].score}});
  }
  json detected = json::array();
  for (std::uint64_t i = 0; i < result->detected_count; ++i) {
    const auto e = result->detected[i];
    if (e < map.events().size()) detected.push_back(map.events()[e].name);
  }

  if (links_.music_mark) {
    // The mark is cleared on every result and set only for ready scores that include music. The
    // window start clamps at 0: end 8,000 with a 15,600 window gives 0.
    links_.music_mark(std::nullopt);
    if (c.ready && music) {
      const std::uint64_t first =
          result->end_sample >= result->window_samples ? result->end_sample - result->window_samples : 0;
      links_.music_mark(MusicMark{*music, result->audio_time, first, result->end_sample});
    }
  }

  // The raw event goes out even before initialise, and ahead of the rule events for the same
  // result.
  links_.emit({{"type", "yamnet"},
               {"ready", c.ready},
               {"scores", std::move(scores)},
               {"top", std::move(top)},
               {"detected", std::move(detected)},
               {"audioAt", result->audio_time},
               {"endSample", result->end_sample},
               {"inferenceMs", c.ready ? inference_ms(result->classify_ms) : 0.0},
               {"at", s.now}});

  if (!initialised_) return;
  state_.update(effects_, c, *links_.main_ring);
  apply_sound_effects(effects_);

  const double m = c.scores[sound_slot::music], speech = c.scores[sound_slot::speech];
  // Tempo analysis needs active playback outside hold-off and assistant audio, a music score of at
  // least 0.5, speech of at most 0.55 and TempoFeed::kMinWindow samples. The worker is created on
  // first need.
  if (state_.playing && s.now >= state_.hold_off_until && !s.assistant_audio && m >= 0.5 && speech <= 0.55 &&
      links_.main_ring->fill() >= TempoFeed::kMinWindow) {
    if (!tempo_) {
      tempo_ = make_tempo();
      if (wake_) tempo_->worker().set_wake(wake_);
    }
    tempo_->submit(*links_.main_ring, s.now, s.last_audio_time, state_.audio_gate, m, speech);
  }
}

void SoundEvents::check_music_stop(const Session& s) {
  if (!initialised_) return;
  if (state_.check_music_stop(effects_, s.now, s.assistant_audio, s.host_flag)) apply_sound_effects(effects_);
}

void SoundEvents::reset_music(const Session& s) {
  // Pending tempo work is cancelled even when the rules are not initialised.
  if (tempo_) tempo_->cancel_pending();
  if (!initialised_) return;
  state_.audio_gate = s.now;
  state_.siren_run = false;
  state_.music_run = false;
  // Rules pause for 1.2 s after a reset, and the beat is reported inactive.
  state_.hold_off_until = s.now + 1'200;
  effects_.clear();
  effects_.push({2, 0});
  apply_sound_effects(effects_);
}

void SoundEvents::apply_sound_effects(const SoundEffects& effects) {
  for (const SoundEffect& e : effects) {
    switch (e.action) {
      case 0:
        links_.emit(send_sound_observed(e));
        break;
      case 1:
        links_.emit({{"type", "heard_sound"},
                     {"kind", e.code < std::size(kHeardKinds) ? kHeardKinds[e.code] : kHeardKinds[0]}});
        break;
      case 2:
        links_.emit({{"type", "music_beat"}, {"active", false}});
        break;
      case 3:
        links_.emit({{"type", "music_state"}, {"playing", true}});
        break;
      case 4:
        // Cancels pending tempo work when music stops.
        if (tempo_) tempo_->cancel_pending();
        links_.emit({{"type", "music_state"}, {"playing", false}});
        break;
      default:
        break;
    }
  }
}

json SoundEvents::send_sound_observed(const SoundEffect& effect) {
  // Builds a random RFC 4122 version-4 UUID: byte 6 carries the version and byte 8 the variant. It
  // is printed as 8-4-4-4-12 lowercase hex and throws if the random source fails.
  std::uint8_t b[16];
  if (!links_.random(b, sizeof b)) throw std::runtime_error("System random source failed");
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  std::string id;
  char hex[3];
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    std::snprintf(hex, sizeof hex, "%02x", b[i]);
    id += hex;
  }
  const ObservationKind& kind = observation_of(effect.code);
  json facts = json::object();
  if (kind.code != 10 && kind.code != 11) {
    // Confidence keeps two decimals (0.876 becomes 0.88); music start and stop carry no facts.
    facts["confidence"] = std::round(effect.confidence * 100) / 100;
    if (kind.code == 7) facts["durationMs"] = effect.duration_ms;
  }
  json event = {
      {"id", id}, {"kind", kind.kind}, {"summary", kind.summary}, {"target", nullptr}, {"facts", std::move(facts)}};
  if (effect.evaluate) event["evaluate"] = false;
  // The music.started id becomes parentId and chainId of the next music.stopped and is then
  // cleared, so a stop without a recorded start carries neither.
  if (kind.code == 10) {
    music_chain_ = id;
  } else if (kind.code == 11 && !music_chain_.empty()) {
    event["parentId"] = music_chain_;
    event["chainId"] = music_chain_;
    music_chain_.clear();
  }
  return {{"type", "sound_observed"}, {"event", std::move(event)}};
}

void SoundEvents::send_music_beat(const Session& s) {
  if (!tempo_) return;
  const bool may_send = initialised_ && state_.playing && s.now >= state_.hold_off_until && !s.assistant_audio;
  const std::optional<TempoOutcome> outcome = tempo_->worker().take_result();
  if (!outcome) return;
  // Only the result for the currently pending ticket counts; stale results are dropped, but the
  // pending mark is cleared either way.
  const bool fresh = may_send && tempo_->pending() && outcome->ticket == tempo_->pending_ticket();
  tempo_->clear_pending();
  if (!fresh) return;
  if (auto beat = beat_event(*outcome, s.now)) links_.emit(std::move(*beat));
}

std::optional<json> SoundEvents::beat_event(const TempoOutcome& outcome, double now) {
  const TempoResult& r = outcome.result;
  const double period_ms = r.period * 1000;
  // A beat needs a confidence of at least 12 and a period of 300 to 1,100 ms, about 55 to 200 bpm.
  if (outcome.cancelled || !r.ok || !std::isfinite(now) || r.confidence < 12 || !std::isfinite(period_ms) ||
      period_ms < 300 || period_ms > 1'100)
    return std::nullopt;
  // A remainder whose sign follows the dividend, shifted into [0, period).
  const double phase_ms =
      std::fmod(std::fmod(now - (outcome.window_start + r.phase * 1000), period_ms) + period_ms, period_ms);
  // Example: period 500, now 10,000, window start 9,000 and phase 0.2 s give fmod(800, 500) = 300,
  // which stays 300 after the shift into range.
  return json{{"type", "music_beat"},
              {"active", true},
              {"bpm", r.bpm},
              {"periodMs", period_ms},
              {"phaseMs", phase_ms},
              {"confidence", static_cast<std::int64_t>(r.confidence)},
              {"analysisMs", outcome.analysis_ms}};
}

}  // namespace pimlet
