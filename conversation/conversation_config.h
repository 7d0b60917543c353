#pragma once

// The one record the jar conversation is built from: the brain's model files, token lists and memory
// budgets, the speech output's folders and voices, the sampling settings, the data and resources
// folders and the conversation's timings. The conversation keeps its own copy for its whole life.

#include <cstdint>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "brain/runtime/runtime_config.h"

namespace pimlet {

struct ConversationConfig {
  // Brain group, handed to the brain's runtime configuration (all but model_kind).
  std::int32_t model_kind = 0;  // 0 full-size model; 1 and 2 the two smaller ones
  std::string model;
  std::string drafter;
  std::string system_text;
  std::vector<std::int32_t> rows;
  std::vector<std::int32_t> bans;
  std::vector<std::int32_t> tones;
  std::vector<std::int32_t> eos;
  std::int32_t context_tokens = 8192;
  std::int32_t history_keep = 24;
  std::int32_t history_slack = 8;
  std::uint64_t memory_budget = 10737418240ull;
  std::uint64_t memory_high = 0;
  bool fallback = false;
  std::uint64_t aux_budget = 268435456ull;
  std::uint64_t aux_reserve = 0;

  // Speech worker group.
  std::string pocket_models;
  std::string pocket_voices;
  bool speech_flag = true;
  std::filesystem::path clips_root;
  std::int64_t audio_queue_entries = 16;

  // Speech policy group.
  std::unordered_set<std::string> voice_files;
  std::string default_voice = "pimlet-manifest-sentence-natural.wav";
  std::string voice_profile = "dramatic";
  bool policy_flag = true;
  double policy_value = 20.0;

  // Conversation group.
  std::int32_t aux_count = 120;
  double temperature = 1.0;
  double top_p = 0.95;
  double finish_window_ms = 3000.0;  // playback grace when the page reports no playback state
  std::uint64_t page_backlog_limit = 262144;
  bool prefill = true;
  std::string data_dir;   // empty: no state is read or written
  std::string base_text;  // empty at construction: system_text is installed
  std::int64_t live_token_limit = 0;  // a larger live context asks for compaction; 0 never does
  std::int32_t keep_turns = 10;
  double continuation_ms = 5000.0;
  double appraisal_interval_ms = 60000.0;         // least time between two appraisal requests
  double appraisal_experience_delay_ms = 8000.0;  // quiet time after an experience before its appraisal
  double personality_ms = 1200000.0;
  std::string resources_dir;  // web folder
};

// Counts the scripted voice clips below a clips root, checking them as the speech worker will; throws
// what the clip loader throws.
using ScriptedClipCount = std::function<std::size_t(const std::filesystem::path& clips_root)>;

// The configuration of a model (a folder or one .gguf file), its token spec file, the speech models
// folder and the voices folder. Throws std::runtime_error "cannot read Gemma token spec: " + path or
// "default Pocket voice missing from " + voices folder, the JSON library's errors for a spec or
// config.json of the wrong shape, std::filesystem::filesystem_error for a voices folder that cannot
// be walked, and what the clip count throws. Without a clip count the clips are not checked here.
ConversationConfig make_conversation_config(const std::string& model, const std::string& drafter,
                                            const std::string& spec_path, const std::string& speech_models,
                                            const std::string& voices, const ScriptedClipCount& clips = {});

namespace llama {

// The brain group as the runtime's configuration: its texts and lists are moved out of the options,
// its numbers copied.
RuntimeConfig from_options(ConversationConfig& options);

}  // namespace llama
}  // namespace pimlet
