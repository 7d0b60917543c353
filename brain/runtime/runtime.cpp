/*
 * Loads the model, tokenizer, policy and session on first use and hands them out. It unloads them
 * when a memory check goes over the limit, then reloads them with the saved context on the next
 * use. load builds everything outside lock_, with the tokenizer and policy built on an async task
 * beside the weights, and session() swaps the new state in under lock_. Calls that only act on a
 * loaded session take lock_ and do nothing when nothing is loaded. The lease entry points sit on
 * top of session() and turn exceptions into 500 replies.
 */
#include "brain/runtime/runtime.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <stdexcept>
#include <utility>
#include <vector>

#include <ggml-backend.h>

#include "brain/generation/llama_mtp_drafter.h"
#include "brain/generation/mtp_drafter.h"
#include "brain/model/fake_text_model.h"
#include "brain/model/gpu_turns.h"
#include "brain/model/llama_model.h"
#include "brain/model/llama_text_model.h"
#include "brain/runtime/model_scan.h"
#include "brain/runtime/runtime_log.h"
#include "brain/runtime/vision.h"
#include "brain/sampling/gemma_policy.h"
#include "brain/sampling/gemma_tokenizer.h"
#include "platform/steady_clock.h"

namespace pimlet::llama {
namespace {

constexpr std::string_view fake_prefix = "fake:";
constexpr std::int32_t fake_vision_width = 3840;
constexpr std::int32_t fake_vision_tokens = 16;
constexpr std::uint64_t model_headroom = 4294967296ull;  // 4 GiB above the model for the budget
constexpr std::uint64_t device_reserve = 536870912ull;   // 512 MiB of the device left to others

using platform::ms_since;

// What the side task builds while the weights load.
struct Side {
  GemmaTokenizer tokenizer;
  std::unique_ptr<GemmaPolicy> policy;
  double ms = 0;
};

Side build_side(const std::string& tokenizer_path, const std::vector<std::int32_t>& rows,
                const std::vector<std::int32_t>& bans, const std::vector<std::int32_t>& tones) {
  const auto start = std::chrono::steady_clock::now();
  GemmaTokenizer tokenizer = GemmaTokenizer::load(tokenizer_path);
  const double boost = first_token_boost(env_text("PIMLET_FIRST_TOKEN_BOOST"));
  auto policy = std::make_unique<GemmaPolicy>(boost, rows, bans, tones);
  return Side{std::move(tokenizer), std::move(policy), ms_since(start)};
}

}  // namespace

struct Runtime::Loaded {
  std::unique_ptr<LlamaModel> model;  // none for the fake model
  std::unique_ptr<TextModel> text;
  std::unique_ptr<MtpDrafter> drafter;
  std::unique_ptr<GemmaPolicy> policy;
  std::unique_ptr<Session> session;
  std::unique_ptr<Vision> vision;
  std::string projector_path;
  std::optional<GemmaTokenizer> tokenizer;  // the session's, for picture prompts

  Loaded() = default;
  Loaded(const Loaded&) = delete;
  Loaded& operator=(const Loaded&) = delete;
  // Users before what they use: the session borrows the text model, the drafter and the policy; all of
  // them borrow the llama model.
  ~Loaded() {
    vision.reset();
    session.reset();
    drafter.reset();
    text.reset();
    model.reset();
  }
};

Runtime::Runtime(Config config) : config_(std::move(config)) { check_runtime_config(config_); }

Runtime::~Runtime() {
  // The game context goes first because its hooks call session(); the saved context pending_ goes
  // last.
  game_.reset();
  loaded_.reset();
  pending_.reset();
}

std::unique_ptr<Runtime::Loaded> Runtime::load() {
  auto loaded = std::make_unique<Loaded>();
  // A "fake:" path loads the fake text model with the tokenizer.json of the folder after the
  // prefix; "fake:" alone reads "tokenizer.json" from the current folder.
  const bool fake = config_.model_dir.size() > 4 && config_.model_dir.compare(0, fake_prefix.size(), fake_prefix) == 0;
  std::string tokenizer_path;
  ModelFiles files;
  if (fake) {
    tokenizer_path = (std::filesystem::path(config_.model_dir.substr(fake_prefix.size())) / "tokenizer.json").string();
  } else {
    files = scan_model_files(config_.model_dir);
    tokenizer_path = files.tokenizer;
  }

  // Declared after `loaded`, so an unwinding load waits for the task before the state goes.
  std::future<Side> side =
      std::async(std::launch::async, build_side, tokenizer_path, config_.rows, config_.bans, config_.tones);
  LlamaTextModel* llama_text = nullptr;
  if (fake) {
    loaded->text = std::make_unique<FakeTextModel>(config_.context);
  } else {
    loaded->projector_path = files.projector.string();
    // The drafter loads only when MTP is enabled and a drafter path is set; a null drafter leaves
    // the session on the target alone.
    const bool drafter = mtp_enabled() && !config_.drafter_path.empty();
    LoadSettings settings;
    settings.model_path = files.target.string();
    settings.capacity = static_cast<std::int32_t>(config_.context);
    settings.drafter = drafter;
    settings.log_sink = [](std::string_view line) { log_line(line); };
    loaded->model = LlamaModel::load(std::move(settings));
    auto text = std::make_unique<LlamaTextModel>(*loaded->model);
    llama_text = text.get();
    loaded->text = std::move(text);
    if (drafter) {
      loaded->drafter = make_mtp_drafter(*loaded->model, config_.drafter_path);
      if (!loaded->drafter) log_line("[llama] mtp drafter unavailable in this build; target-only");
    }
  }

  const auto wait_start = std::chrono::steady_clock::now();
  // get() rethrows any failure of the side task here, after the weights have loaded.
  Side built = side.get();
  if (!fake) {
    char line[128];
    std::snprintf(line, sizeof line, "[llama] tokenizer+policy %.0fms beside the weights, waited %.1fms", built.ms,
                  ms_since(wait_start));
    log_line(line);
  }

  loaded->policy = std::move(built.policy);
  // This copies the tokenizer into Loaded for picture prompts, while built.tokenizer itself is
  // passed to the session.
  loaded->tokenizer = built.tokenizer;
  const std::uint64_t hard_limit =
      config_.memory_limit != 0 ? config_.memory_limit : config_.memory_budget + default_hard_limit_margin;
  loaded->session = std::make_unique<Session>(*loaded->text, loaded->drafter.get(), *loaded->policy, llama_text,
                                              built.tokenizer, config_.eos, config_.system_text, config_.keep_turns,
                                              config_.slack_turns, config_.memory_budget, hard_limit);
  Session& session = *loaded->session;
  if (loaded->model && !loaded->model->thinking_switch) session.set_separator_variant(1);

  const MemoryReport memory = loaded->text->memory();
  const std::uint64_t model_bytes = memory.weights + memory.kv + memory.compute;
  session.set_model_bytes(model_bytes);
  // This saturates instead of wrapping: a 6 GiB model gives a floor of 10 GiB, and a lower
  // configured budget is raised to it.
  const std::uint64_t floor = model_bytes > UINT64_MAX - model_headroom ? UINT64_MAX : model_bytes + model_headroom;
  session.set_memory_budget(std::max(config_.memory_budget, floor));
  // A 16 GiB device gives a hard limit of 15.5 GiB; a device of 512 MiB or less keeps the limit
  // passed to the session.
  if (memory.device_total > device_reserve) session.set_hard_limit(memory.device_total - device_reserve);

  {
    const std::lock_guard<std::mutex> hold(session.lock());
    session.install_base(true, {});
  }
  // A context saved by check_memory's unload is restored into the new session, and session()
  // clears pending_ afterwards.
  if (pending_) session.restore_context(*pending_);
  return loaded;
}

Session& Runtime::session() {
  if (!loaded_) {
    // Loading runs without lock_, so interrupt and loaded() are not blocked by it; previous holds
    // whatever was swapped out and is destroyed only after lock_ is released.
    std::unique_ptr<Loaded> fresh = load();
    std::unique_ptr<Loaded> previous;
    {
      const std::lock_guard<std::mutex> hold(lock_);
      previous = std::exchange(loaded_, std::move(fresh));
      pending_.reset();
    }
  }
  return *loaded_->session;
}

Vision& Runtime::vision() {
  // This makes sure the model is loaded. The projector itself loads on first use, with a
  // fixed-size vision standing in for the fake model.
  session();
  Loaded& loaded = *loaded_;
  if (!loaded.vision) {
    if (!loaded.model) {
      loaded.vision = std::make_unique<Vision>(fake_vision_width, fake_vision_tokens);
    } else {
      if (loaded.projector_path.empty())
        throw std::runtime_error("Gemma vision projector (mmproj-*.gguf) not found beside the model");
      loaded.vision = Vision::load(loaded.projector_path, loaded.model->model, loaded.model->device);
    }
  }
  return *loaded.vision;
}

PictureResult Runtime::inspect_picture(std::span<const std::uint8_t> bytes) {
  Vision& projector = vision();
  Loaded& loaded = *loaded_;
  return llama::inspect_picture(*loaded.session, projector, *loaded.tokenizer, loaded.policy->sampler(), bytes);
}

std::optional<Session::MemoryReport> Runtime::check_memory() {
  if (!loaded_) return std::nullopt;
  Session& session = *loaded_->session;
  Session::MemoryReport report;
  {
    const std::lock_guard<std::mutex> hold(session.lock());
    report = session.check_memory();
  }
  if (report.over_limit) {
    // The context is saved before unloading so the next session() can reload and restore it, and
    // the unloaded state is destroyed at the end of this block, after lock_ is released.
    Session::Saved saved = session.save_context();
    std::unique_ptr<Loaded> unloaded;
    {
      const std::lock_guard<std::mutex> hold(lock_);
      pending_ = std::move(saved);
      unloaded = std::move(loaded_);
    }
  }
  return report;
}

void Runtime::idle(const std::function<bool()>& stop) {
  // Passes stop through to the text model's maintain; before the first load nothing runs.
  if (loaded_) loaded_->text->maintain(stop);
}

void Runtime::interrupt() {
  const std::lock_guard<std::mutex> hold(lock_);
  if (loaded_) loaded_->session->interrupt();
}

void Runtime::interrupt_background() {
  const std::lock_guard<std::mutex> hold(lock_);
  if (loaded_) loaded_->session->interrupt_background();
}

void Runtime::cancel() {
  const std::lock_guard<std::mutex> hold(lock_);
  if (!loaded_) return;
  loaded_->session->interrupt();
  loaded_->session->request_cancel();
}

void Runtime::with_loaded_session(const std::function<void(Session&)>& action) {
  const std::lock_guard<std::mutex> hold(lock_);
  // The action runs under lock_, a non-recursive mutex, so it must not call Runtime methods that
  // take lock_.
  if (loaded_) action(*loaded_->session);
}

bool Runtime::loaded() const {
  const std::lock_guard<std::mutex> hold(lock_);
  return loaded_ != nullptr;
}

GemmaGameContext& Runtime::game_context() {
  if (!game_) {
    session();
    GemmaGameContext::Hooks hooks;
    // The hooks go through session(), so a lease call after an unload reloads the model first.
    hooks.read = [this] { return session().current_context(); };
    hooks.install = [this](GemmaContext context) { session().install_context(std::move(context)); };
    hooks.interrupt = [this](bool stop_chat) {
      if (stop_chat) {
        // A true argument, as acquire and release pass, cancels the chat as well; false only
        // interrupts.
        cancel();
      } else {
        interrupt();
      }
    };
    // A null clock makes the lease read the steady clock.
    game_ = std::make_unique<GemmaGameContext>(std::move(hooks), nullptr);
  }
  return *game_;
}

namespace {

template <typename Operation>
LeaseReply lease_reply(Operation operation) {
  try {
    return operation();
  } catch (const std::exception& error) {
    return {500, error.what()};
  } catch (...) {
    return {500, "unknown error"};
  }
}

}  // namespace

LeaseReply Runtime::acquire(std::string_view lease, std::string_view prompt, std::string_view game) {
  return lease_reply([&] { return game_context().acquire(lease, prompt, game); });
}

LeaseReply Runtime::release(std::string_view lease) {
  return lease_reply([&] { return game_context().release(lease); });
}

LeaseReply Runtime::heartbeat(std::string_view lease) {
  return lease_reply([&] { return game_context().heartbeat(lease); });
}

// Any value other than "0", including an empty one, leaves MTP on.
bool mtp_enabled() { return env_text("PIMLET_BRAIN_MTP") != "0"; }

const std::string& brain_device_label() {
  // A single shared string is rewritten on each call, so the returned reference shows the text of
  // later calls.
  static std::string label;
  std::string device = env_text("PIMLET_BRAIN_DEVICE");
  if (device.empty() || device == "auto") {
    device.clear();
    // Discrete GPUs are preferred to integrated ones, and within a type the lowest-indexed device
    // wins; "cpu" is used when neither type exists.
    for (const enum ggml_backend_dev_type wanted : {GGML_BACKEND_DEVICE_TYPE_GPU, GGML_BACKEND_DEVICE_TYPE_IGPU}) {
      for (std::size_t i = 0, n = ggml_backend_dev_count(); i < n && device.empty(); ++i) {
        ggml_backend_dev_t candidate = ggml_backend_dev_get(i);
        if (ggml_backend_dev_type(candidate) == wanted) device = ggml_backend_dev_name(candidate);
      }
      if (!device.empty()) break;
    }
    if (device.empty()) device = "cpu";
  }
  label = "llama.cpp b11039 (" + device + ")";
  return label;
}

void set_gpu_turns(std::function<void()> enter, std::function<void()> leave) {
  install_gpu_turns(GpuTurns{std::move(enter), std::move(leave)});
}

}  // namespace pimlet::llama
