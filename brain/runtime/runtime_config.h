#pragma once

// What the brain's runtime is configured with: where the model is, the session's base text and limits,
// and the token lists of the model's token spec. llama::Runtime names it Runtime::Config.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pimlet::llama {

struct RuntimeConfig {
  // A models folder, the path of one target .gguf file, or "fake:" and a folder (the fake model).
  std::string model_dir;
  std::string drafter_path;         // the drafter GGUF; empty: no drafter
  std::string system_text;          // the session's base system text
  std::vector<std::int32_t> rows;   // tokens the model may produce
  std::vector<std::int32_t> bans;   // banned tokens
  std::vector<std::int32_t> tones;  // tokens that may open a reply
  std::vector<std::int32_t> eos;    // end-of-reply tokens
  std::uint32_t context = 8192;     // tokens per sequence
  std::int32_t keep_turns = 24;
  std::int32_t slack_turns = 8;
  std::uint64_t memory_budget = 10737418240ull;  // soft budget, bytes
  std::uint64_t memory_limit = 0;                // hard limit, bytes; 0: budget + 2 GiB
  bool fallback = false;                         // a fallback decoder; never available
};

inline constexpr std::uint64_t max_runtime_memory_budget = 18446744071562067967ull;  // 2^64 - 2^31 - 1
inline constexpr std::uint64_t default_hard_limit_margin = 2147483648ull;            // 2 GiB
inline constexpr double default_first_token_boost = 0.15;

// Throws std::invalid_argument "Gemma fallback decoder is not available on llama.cpp (Config.fallback must
// be false)" or "Invalid Gemma runtime configuration".
void check_runtime_config(const RuntimeConfig& config);

// The first-token boost from the text of "PIMLET_FIRST_TOKEN_BOOST": 0.15 when empty, else a C number that
// takes the whole text. Throws std::invalid_argument "PIMLET_FIRST_TOKEN_BOOST must be a number".
double first_token_boost(std::string_view text);

}  // namespace pimlet::llama
