// Filling the conversation's configuration from the model folder, its token spec and the speech
// output's folders.

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "brain/session/prompt_framing.h"
#include "conversation/conversation_config.h"
#include "conversation/conversation_text.h"
#include "text/embedded_asset.h"
#include "text/json_parse.h"
#include "text/native_rules.h"

namespace pimlet {
namespace {

// Binary units for the budgets; for example, 7 * kGiB is 7516192256 bytes.
constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;
constexpr std::uint64_t kMiB = 1024ull * 1024;

std::string lower_ascii(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Matches lowercase names that end in ".gguf" with at least one character before it, contain "e4b"
// and do not start with "mmproj". For example, "Model-E4B-Q4.GGUF" matches and "mmproj-e4b.gguf"
// does not.
bool is_small_model_file(const std::string& name) {
  const std::string lower = lower_ascii(name);
  return lower.size() > 5 && lower.ends_with(".gguf") && lower.find("e4b") != std::string::npos &&
         !lower.starts_with("mmproj");
}

// Takes embedded asset 0 with native rule 13 stripped. For smaller models it appends asset 12,
// stripped the same way, after a blank line, then frames the whole text.
std::string base_prompt(bool small_model) {
  std::string text = strip_native_rule(13, embedded_asset(0));
  if (small_model) text += "\n\n" + strip_native_rule(13, embedded_asset(12));
  return wrap_framed_text(text);
}

}  // namespace

ConversationConfig make_conversation_config(const std::string& model, const std::string& drafter,
                                            const std::string& spec_path, const std::string& speech_models,
                                            const std::string& voices, const ScriptedClipCount& clips) {
  ConversationConfig config;
  // A missing spec or a failed status check, which the error_code absorbs, both give nullopt and
  // so the runtime_error below rather than a filesystem exception.
  const std::optional<std::string> spec_text =
      [&]() -> std::optional<std::string> {
        std::error_code error;
        if (!std::filesystem::is_regular_file(spec_path, error)) return std::nullopt;
        return read_text_file(spec_path);
      }();
  if (!spec_text) throw std::runtime_error("cannot read Gemma token spec: " + spec_path);
  const auto spec = parse_json<nlohmann::ordered_json>(*spec_text);
  // at throws when a list is absent, and get throws when it is not an array of integers.
  config.rows = spec.at("rows").get<std::vector<std::int32_t>>();
  config.bans = spec.at("bans").get<std::vector<std::int32_t>>();
  config.tones = spec.at("tones").get<std::vector<std::int32_t>>();
  config.eos = spec.at("eos").get<std::vector<std::int32_t>>();

  config.model = model;
  config.drafter = drafter;
  // Full-size defaults come first; the branches below override them for smaller models.
  config.system_text = base_prompt(false);
  config.base_text = config.system_text;

  config.aux_reserve = 7 * kGiB;
  config.aux_budget = 256 * kMiB;
  config.memory_budget = 10 * kGiB;
  config.memory_high = 15 * kGiB;
  config.context_tokens = 12288;
  config.history_keep = 24;
  config.history_slack = 17;

  const std::filesystem::path model_path(model);
  // Only the first matching case applies. A single .gguf file is kind 1 with no drafter, lower
  // budgets and no aux memory. A folder whose config.json has hidden_size 2560 is kind 2. When
  // config.json exists with any other size, the model stays kind 0 and the folder is not scanned.
  // Only a folder without config.json that holds a small-model file becomes kind 1, and it keeps
  // the drafter and the full-size budgets.
  if (model_path.extension() == ".gguf") {
    config.model_kind = 1;
    config.drafter.clear();
    config.memory_budget = 8 * kGiB;
    config.memory_high = 12 * kGiB;
    config.aux_reserve = 0;
    config.aux_budget = 0;
  } else if (std::filesystem::exists(model_path / "config.json")) {
    const auto model_config = parse_json<nlohmann::ordered_json>(read_text_file(model_path / "config.json"));
    // at throws when text_config or hidden_size is missing.
    const auto& hidden = model_config.at("text_config").at("hidden_size");
    if (hidden.is_number() && hidden.get<double>() == 2560.0) {
      config.model_kind = 2;
      config.drafter.clear();
      config.memory_budget = 7 * kGiB;
      config.memory_high = 11 * kGiB;
      config.aux_reserve = 4 * kGiB;
      config.aux_budget = 128 * kMiB;
    }
  } else if (std::filesystem::is_directory(model_path)) {
    for (const auto& entry : std::filesystem::directory_iterator(model_path)) {
      if (is_small_model_file(entry.path().filename().string())) {
        config.model_kind = 1;
        break;
      }
    }
  }
  // base_text mirrors system_text, so later installs start from the same prompt.
  if (config.model_kind == 1 || config.model_kind == 2) {
    config.system_text = base_prompt(true);
    config.base_text = config.system_text;
  }

  config.pocket_models = speech_models;
  config.pocket_voices = voices;
  config.speech_flag = true;
  config.audio_queue_entries = 16;
  config.clips_root = voices;
  // Climbs from the voices folder through its ancestors, except the filesystem root. For voices
  // "/a/b/voices/pocket" it checks ".../pocket/voices/pimlet/scripted.json", then
  // "/a/b/voices/voices/...", then finds "/a/b/voices/pimlet/scripted.json" and sets the root to
  // "/a/b". With no hit, the root stays the voices folder.
  for (std::filesystem::path h = voices; !h.empty() && h.has_parent_path() && h.parent_path() != h; h = h.parent_path()) {
    if (std::filesystem::exists(h / "voices" / "pimlet" / "scripted.json")) {
      config.clips_root = h;
      break;
    }
  }
  // The count is only logged, and whatever the counter throws propagates.
  if (clips) {
    const std::size_t count = clips(config.clips_root);
    std::fprintf(stderr, "Native preview: %zu scripted voice clips from %s\n", count, config.clips_root.string().c_str());
  }

  // Lists the top level only, comparing the extension case-sensitively; an unreadable folder
  // throws filesystem_error.
  for (const auto& entry : std::filesystem::directory_iterator(voices)) {
    if (entry.path().extension() == ".wav") config.voice_files.insert(entry.path().filename().string());
  }
  // The default voice must be one of the files found.
  if (!config.voice_files.contains(config.default_voice)) {
    throw std::runtime_error("default Pocket voice missing from " + voices);
  }
  return config;
}

}  // namespace pimlet
