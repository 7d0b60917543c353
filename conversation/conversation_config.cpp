/*
 * Turns the conversation's brain group into the runtime's configuration, moving its texts and
 * token lists out and copying its numbers.
 */
#include "conversation/conversation_config.h"

#include <utility>

namespace pimlet::llama {

// The caller's options are changed: afterwards model, drafter, system_text and the four token
// lists are empty.
RuntimeConfig from_options(ConversationConfig& options) {
  RuntimeConfig config;
  config.model_dir = std::move(options.model);
  config.drafter_path = std::move(options.drafter);
  config.system_text = std::move(options.system_text);
  config.rows = std::move(options.rows);
  config.bans = std::move(options.bans);
  config.tones = std::move(options.tones);
  config.eos = std::move(options.eos);
  // A moved-from text or vector is only valid-but-unspecified; callers rely on finding them empty.
  options.model.clear();
  options.drafter.clear();
  options.system_text.clear();
  options.rows.clear();
  options.bans.clear();
  options.tones.clear();
  options.eos.clear();
  // The signed token count goes into an unsigned 32-bit field; for example, 12288 stays 12288.
  config.context = static_cast<std::uint32_t>(options.context_tokens);
  config.keep_turns = options.history_keep;
  config.slack_turns = options.history_slack;
  config.memory_budget = options.memory_budget;
  // memory_high is the field that becomes the runtime's memory_limit.
  config.memory_limit = options.memory_high;
  config.fallback = options.fallback;
  return config;
}

}  // namespace pimlet::llama
