/*
 * Validates a runtime configuration before anything loads, and parses the first-token boost from
 * its environment text; both report bad input by throwing std::invalid_argument.
 */
#include "brain/runtime/runtime_config.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace pimlet::llama {

void check_runtime_config(const RuntimeConfig& config) {
  // The fallback flag is tested first, so it gets its own message ahead of the general range
  // check.
  if (config.fallback)
    throw std::invalid_argument("Gemma fallback decoder is not available on llama.cpp (Config.fallback must be false)");
  if (config.model_dir.empty() || config.rows.empty() || config.eos.empty() || config.context < 1 ||
      config.context > 262144 || config.keep_turns < 1 || config.keep_turns > 1024 || config.slack_turns < 0 ||
      config.slack_turns > 1024 || config.memory_budget < 1 || config.memory_budget > max_runtime_memory_budget)
    throw std::invalid_argument("Invalid Gemma runtime configuration");
}

double first_token_boost(std::string_view text) {
  if (text.empty()) return default_first_token_boost;
  const std::string copy(text);  // strtod needs the terminating zero
  char* end = nullptr;
  const double value = std::strtod(copy.c_str(), &end);
  // end must reach the end of the copy, so "0.3x" or a blank text throws, while " 0.3" passes
  // because strtod skips leading spaces.
  if (end != copy.c_str() + copy.size()) throw std::invalid_argument("PIMLET_FIRST_TOKEN_BOOST must be a number");
  return value;
}

}  // namespace pimlet::llama
