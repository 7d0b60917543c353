// Construction and destruction of the conversation, and the state files it names.

#include "conversation/conversation.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "brain/facade/brain_response.h"
#include "conversation/brain_wait.h"
#include "conversation/conversation_text.h"
#include "conversation/jar_state_files.h"
#include "conversation/picture_files.h"
#include "memory/memories_file.h"
#include "memory/memory_state.h"
#include "platform/atomic_file.h"

namespace pimlet {
namespace {

double wall_clock_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

std::unique_ptr<ConversationBrain> make_brain(const ConversationConfig& config) {
  // The runtime takes the brain group's texts and lists over; the conversation's own copy keeps them,
  // since its base prompt falls back to the system text afterwards.
  ConversationConfig brain_group = config;
  auto response = std::make_unique<brain::Response>(llama::from_options(brain_group), brain::Response::chunk_limits);
  return std::make_unique<ResponseBrain>(std::move(response));
}

}  // namespace

Conversation::Conversation(Config config, Engines engines)
    : config_(std::move(config)), limits_(engines.limits), writer_(std::move(engines.save_log)) {
  brain_ = engines.brain ? engines.brain(config_) : make_brain(config_);
  if (!engines.speech) throw std::invalid_argument("conversation needs a speech controller");
  speech_ = engines.speech(config_);

  const std::string summoning_id = new_guid_string();
  CachedMemoryStore::CachedOptions memory_files = memory_options(config_.data_dir, summoning_id);
  const bool reads_memory_state = !memory_files.memory_state_text.empty();
  try {
    memory_ = std::make_unique<CachedMemoryStore>(std::move(memory_files));
  } catch (...) {
    // The store parses the memory-state text; the records came whole from memories.json.
    if (!reads_memory_state) throw;
    refuse_memory_file(std::filesystem::path(config_.data_dir) / "memory-state.json");
  }
  const StateFileLog load_log = [this](const std::string& line) { writer_.log(line); };
  summoning_ = load_summoning(config_.data_dir, load_log);
  appraisal_ = std::make_unique<AppraisalQueue>(config_.appraisal_interval_ms, config_.appraisal_experience_delay_ms);
  init_personality(personality_);

  writer_.start();

  prefill_enabled_ = config_.prefill;
  jar_mode_ = false;
  if (config_.base_text.empty()) config_.base_text = config_.system_text;
  personality_ = load_personality(config_.data_dir, load_log);
  personality_.min_active_between_reviews = config_.personality_ms;

  const std::filesystem::path folder(config_.data_dir);
  life_ = std::make_unique<LifeState>(LifeState::load(LifeStateHooks{wall_clock_ms, new_guid_string},
                                                      read_state_file_text(config_.data_dir, "life.json", load_log)));

  picture_hooks_.now = wall_clock_ms;
  const std::string images_text = read_state_file_text(config_.data_dir, "images.json", load_log);
  if (!config_.data_dir.empty()) {
    std::error_code ignored;
    std::filesystem::create_directories(folder / "images", ignored);
    picture_hooks_.write_picture = [this](std::int32_t sequence, std::span<const std::uint8_t> bytes) {
      write_picture(sequence, bytes);
    };
    // The file goes only once images.json no longer lists it (see save_images).
    picture_hooks_.delete_picture = [this](std::int32_t sequence) { unlisted_pictures_.push_back(sequence); };
  }
  try {
    pictures_ = PictureStore::load(picture_hooks_, images_text);
  } catch (const std::exception& error) {
    // A companion that cannot wake over its picture list is worse than an empty list; the file is kept.
    set_aside_picture_list(error.what());
    pictures_ = PictureStore::load(picture_hooks_, "");
  }
  if (!config_.data_dir.empty()) {
    // Bytes on disk that the list does not know (a save cut short, a list set aside) keep their seq.
    pictures_.reserve_seqs_through(largest_picture_file_seq(folder / "images"));
    // Nothing is being uploaded yet: every file the loaded list does not name is left over from a run
    // that stopped between a file and its list. A list set aside just now lies beside it.
    sweep_pictures_ = is_picture_list(images_text);
    if (sweep_pictures_ && !picture_list_set_aside(folder)) {
      remove_unlisted_pictures(folder / "images", named_picture_seqs(pictures_),
                               std::numeric_limits<std::int64_t>::max());
    }
  }

  save_memories();
  picture_tick_ = 0;
  warm();
  install_context();
}

Conversation::~Conversation() {
  text_sink_ = nullptr;
  binary_sink_ = nullptr;
  backlog_query_ = nullptr;
  pending_turn_.reset();
  try {
    if (active_reply_) interrupt_reply("shutdown", clock_);
  } catch (const std::exception&) {
    // Nothing reaches the page any more; the brain wait below still collects the reply.
  }
  try {
    if (life_dirty_) save_life(true);
    if (personality_dirty_) save_personality(true);
  } catch (const std::exception&) {
    // Building the text failed; the file on disk stays as it was.
  }
  writer_.wait_idle();
  wait_for_running_reply();
  try {
    writer_.stop();
  } catch (const std::exception&) {
    // The join failed: the writer's own destructor has nothing left to do either.
  }
}

void Conversation::wait_for_running_reply() noexcept try {
  BrainWait wait(*brain_);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                             std::chrono::duration<double, std::milli>(limits_.shutdown_wait_ms));
  // A brain still running after the deadline is left to its own shutdown.
  while (brain_->running()) {
    brain_->poll();
    if (!brain_->running()) break;
    if (!wait.wait_until(deadline)) break;
  }
} catch (const std::exception&) {
  // A brain that can no longer be waited for is left to its own shutdown as well.
}

double Conversation::clock_now(double now) const {
  const double latest = now > clock_ ? now : clock_;
  return wall_clock_ms() - (latest - now);
}

std::filesystem::path Conversation::picture_file_path(std::int32_t sequence) const {
  return std::filesystem::path(config_.data_dir) / "images" / (std::to_string(sequence) + ".bin");
}

void Conversation::write_picture(std::int32_t sequence, std::span<const std::uint8_t> bytes) const {
  const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // A stored picture is never written over, whatever the list's numbering says.
  std::error_code error;
  if (std::filesystem::symlink_status(picture_file_path(sequence), error).type() !=
      std::filesystem::file_type::not_found) {
    throw std::runtime_error("The picture could not be saved.");
  }
  // The atomic write removes its temporary file whenever a step after its creation fails.
  if (platform::write_file_atomically(picture_file_path(sequence), view).failed_at !=
      platform::AtomicWrite::Step::done) {
    throw std::runtime_error("The picture could not be saved.");
  }
}

void Conversation::set_aside_picture_list(std::string_view why) {
  set_aside_state_file(std::filesystem::path(config_.data_dir) / "images.json",
                       "is no picture list (" + std::string(why) + ")",
                       [this](const std::string& line) { writer_.log(line); });
}

void Conversation::save_memories() {
  if (config_.data_dir.empty()) return;
  const std::filesystem::path folder(config_.data_dir);
  writer_.enqueue((folder / "memories.json").string(), memories_json_text(memory_->records));
  writer_.enqueue((folder / "memory-state.json").string(), memory_selection_json(*memory_));
}

void Conversation::save_personality(bool now) {
  if (config_.data_dir.empty()) return;
  if (!now) {
    personality_dirty_ = true;
    return;
  }
  personality_dirty_ = false;
  writer_.enqueue((std::filesystem::path(config_.data_dir) / "personality.json").string(),
                  personality_json_text(personality_));
}

void Conversation::save_life(bool now) {
  if (config_.data_dir.empty()) return;
  if (!now) {
    life_dirty_ = true;
    return;
  }
  life_dirty_ = false;
  writer_.enqueue((std::filesystem::path(config_.data_dir) / "life.json").string(), life_->to_json());
}

void Conversation::save_images() {
  if (config_.data_dir.empty()) return;
  // Files are removed after the list without them is on disk: a kill in between leaves a file that
  // nothing lists, never a listed picture without its file. The sweep also takes what an earlier run or
  // save left behind, but only below the seq this list was built at: an upload taken after it has its
  // file on disk before its own list is saved.
  std::vector<std::filesystem::path> deleted;
  for (const std::int32_t sequence : unlisted_pictures_) deleted.push_back(picture_file_path(sequence));
  unlisted_pictures_.clear();
  const bool sweep = sweep_pictures_;
  std::vector<std::int32_t> named;
  if (sweep) named = named_picture_seqs(pictures_);
  const std::int64_t below = pictures_.next_seq();
  const std::filesystem::path folder(config_.data_dir);
  auto remove_files = [folder, deleted = std::move(deleted), sweep, named = std::move(named), below] {
    // A set-aside list may name any of them: its pictures stay until the user has dealt with it.
    if (picture_list_set_aside(folder)) return;
    for (const std::filesystem::path& file : deleted) {
      std::error_code ignored;
      std::filesystem::remove(file, ignored);
    }
    if (sweep) remove_unlisted_pictures(folder / "images", named, below);
  };
  writer_.enqueue((folder / "images.json").string(), pictures_.to_json(), std::move(remove_files));
}

void Conversation::save_summoning() {
  if (config_.data_dir.empty()) return;
  writer_.enqueue((std::filesystem::path(config_.data_dir) / "summoning.json").string(),
                  summoning_json_text(summoning_));
}

}  // namespace pimlet
