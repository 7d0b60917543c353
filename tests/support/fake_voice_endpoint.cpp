/*
 * FakeVoice's factory makes one Endpoint per session; each holds the FakeVoice by shared_ptr, logs
 * its calls through record, and answers through that session's event sink. Hooks are stored as
 * shared_ptr, copied under the mutex, then called outside it. live counts endpoints in existence,
 * and wait_live sleeps until it reaches a count. Events queued by post() are sent by the next
 * endpoint tick, and the wake callback of the most recently created session is called to prompt
 * it.
 */
#include "tests/support/fake_voice_endpoint.h"

#include <thread>

namespace pimlet::test {

// One session: says hello on open like the real endpoint, records the rest.
class FakeVoice::Endpoint : public win::VoiceEndpoint {
 public:
  Endpoint(std::shared_ptr<FakeVoice> voice, std::string id, win::VoiceEventSink events)
      : voice_(std::move(voice)), id_(std::move(id)), events_(std::move(events)) {
    ++voice_->live;
    std::lock_guard lock(voice_->mutex_);
    // The model run length is copied once, so a later model_run() call affects only new sessions.
    model_run_ = voice_->model_run_;
  }
  ~Endpoint() override {
    // Joining first means destruction blocks until a running model step ends; only then is the
    // endpoint recorded as destroyed and live decremented.
    if (run_.joinable()) run_.join();
    voice_->record("destroyed " + id_);
    voice_->ended();
  }

  void on_open(double, std::string_view status_json) override {
    voice_->record("open " + std::string(status_json));
    events_("{\"type\":\"hello\",\"session\":\"" + id_ +
            "\",\"yamnet\":{\"enabled\":true},\"silero\":{\"ready\":true}}");
  }

  void on_text(std::string_view text, double) override {
    voice_->record("text " + std::string(text));
    std::shared_ptr<TextHook> hook;
    {
      std::lock_guard lock(voice_->mutex_);
      hook = voice_->text_hook_;
    }
    // Checks both that a hook was ever set and that it is not empty.
    if (hook && *hook) (*hook)(text, events_);
  }

  void on_outgoing(std::string_view type, bool ends_playback) override {
    voice_->record("outgoing " + std::string(type) + (ends_playback ? " 1" : " 0"));
  }

  void set_host_flag(bool asleep) override {
    ++voice_->host_flags;
    voice_->last_host_flag = asleep;
  }

  void on_audio(const std::uint8_t* bytes, std::size_t size, double now) override {
    voice_->record("audio " + std::to_string(size));
    // An endpoint starts at most one model thread, because run_ stays joinable until the
    // destructor joins it, so later audio is only recorded.
    if (model_run_.count() > 0 && !run_.joinable()) {
      // Stands for a model step that cannot be stopped part way.
      run_ = std::thread([length = model_run_] { std::this_thread::sleep_for(length); });
      ++voice_->runs_started;
    }
    std::shared_ptr<AudioHook> hook;
    {
      std::lock_guard lock(voice_->mutex_);
      voice_->audio_times_.push_back(now);
      hook = voice_->audio_hook_;
    }
    if (hook && *hook) (*hook)(std::string_view(reinterpret_cast<const char*>(bytes), size), events_);
  }

  void on_tick(double) override {
    ++voice_->ticks;
    std::vector<std::string> posted;
    {
      std::lock_guard lock(voice_->mutex_);
      posted.swap(voice_->posted_);
    }
    // posted_ is shared by all sessions, so whichever endpoint ticks first sends every queued
    // event, in posting order.
    for (const auto& event : posted) events_(event);
  }

  double next_deadline(double) override { return voice_->deadline.load(); }

 private:
  std::shared_ptr<FakeVoice> voice_;
  std::string id_;
  win::VoiceEventSink events_;
  std::chrono::milliseconds model_run_{0};
  std::thread run_;
};

win::VoiceFactory FakeVoice::factory() {
  // A weak_ptr keeps the factory from extending the FakeVoice's life; once it is gone, new
  // sessions get nullptr.
  std::weak_ptr<FakeVoice> weak = weak_from_this();
  return [weak](const std::string& session_id, win::VoiceEventSink events,
                std::function<void()> wake) -> std::unique_ptr<win::VoiceEndpoint> {
    auto voice = weak.lock();
    if (!voice) return nullptr;
    {
      std::lock_guard lock(voice->mutex_);
      voice->session_ids_.push_back(session_id);
      // Each new session replaces the wake callback that post() uses.
      voice->wake_ = std::move(wake);
    }
    return std::make_unique<Endpoint>(voice, session_id, std::move(events));
  };
}

void FakeVoice::on_text(TextHook hook) {
  std::lock_guard lock(mutex_);
  text_hook_ = std::make_shared<TextHook>(std::move(hook));
}

void FakeVoice::on_audio(AudioHook hook) {
  std::lock_guard lock(mutex_);
  audio_hook_ = std::make_shared<AudioHook>(std::move(hook));
}

void FakeVoice::post(std::string event) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(event));
    wake = wake_;
  }
  if (wake) wake();
}

void FakeVoice::model_run(std::chrono::milliseconds length) {
  std::lock_guard lock(mutex_);
  model_run_ = length;
}

bool FakeVoice::wait_live(int count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Returns false if live does not equal count before the timeout.
  return live_changed_.wait_for(lock, timeout, [&] { return live.load() == count; });
}

void FakeVoice::ended() {
  {
    std::lock_guard lock(mutex_);
    --live;
  }
  // Waiters are notified after the mutex is released.
  live_changed_.notify_all();
}

void FakeVoice::record(std::string line) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(line));
}

std::vector<std::string> FakeVoice::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<std::string> FakeVoice::calls(std::string_view prefix) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> chosen;
  for (const auto& line : calls_) {
    if (line.starts_with(prefix)) chosen.push_back(line);
  }
  return chosen;
}

std::vector<std::string> FakeVoice::session_ids() const {
  std::lock_guard lock(mutex_);
  return session_ids_;
}

std::vector<double> FakeVoice::audio_times() const {
  std::lock_guard lock(mutex_);
  return audio_times_;
}

}  // namespace pimlet::test
