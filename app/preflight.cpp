/*
 * Decides from a SystemProbe whether start-up may go on: first for system RAM, then for video
 * memory for the chosen model profile. Each check sorts the probe into a level and logs it. In
 * automation or headless mode a check returns at once without any dialog. Otherwise it either
 * refuses with a Quit-only dialog or asks Continue or Quit, and only Continue lets start-up
 * proceed.
 */
#include "app/preflight.h"

#include <cstdio>
#include <string>

#include "app/automation.h"
#include "app/show_message.h"

namespace pimlet::win {
namespace {

// This is 2^30 bytes, so the thresholds are in GiB even though the dialogs say GB.
constexpr std::uint64_t gib = 1073741824ULL;

enum class Level { ok, warn, refuse, unknown };

const char* level_word(Level level) {
  switch (level) {
    case Level::ok:
      return "ok";
    case Level::warn:
      return "warn";
    case Level::refuse:
      return "refuse";
    case Level::unknown:
      break;
  }
  return "unknown";
}

bool continue_anyway(const std::string& instruction, const std::string& content) {
  return show_message(instruction, content, {{button_continue, "Continue"}, {button_quit, "Quit"}}, false) ==
         button_continue;
}

}  // namespace

bool ram_preflight(const SystemProbe& probe) {
  // Examples: 7.9 GiB available gives refuse, 10 GiB gives warn, and exactly 12 GiB gives ok.
  const Level level = !probe.ram_available              ? Level::unknown
                      : *probe.ram_available < 8 * gib  ? Level::refuse
                      : *probe.ram_available < 12 * gib ? Level::warn
                                                        : Level::ok;
  std::fprintf(stderr, "Native preview: memory preflight: RAM %s available of %s (%s)\n",
               log_bytes(probe.ram_available).c_str(), log_bytes(probe.ram_total).c_str(), level_word(level));
  // When unattended, unknown and refuse fail without any dialog, while ok and warn pass.
  if ((automation_enabled() || headless_mode())) return level == Level::ok || level == Level::warn;
  switch (level) {
    case Level::ok:
      return true;
    case Level::unknown:
      show_message("Pimlet couldn\u2019t check available memory",
                   "Pimlet needs at least 8 GB of available RAM before starting. Quit and try launching him again.",
                   {{button_quit, "Quit"}}, true);
      return false;
    case Level::refuse:
      show_message("Not enough memory to wake Pimlet",
                   "Estimated available RAM: " + dialog_bytes(*probe.ram_available) +
                       " GB.\n\nAt least 8 GB must be available before Pimlet can start. Close other apps to free "
                       "memory, then launch him again.",
                   {{button_quit, "Quit"}}, true);
      return false;
    case Level::warn:
      break;
  }
  // Only the warn level reaches this point, and it returns true only when Continue is pressed.
  return continue_anyway("Pimlet may run slowly",
                         "Estimated available RAM: " + dialog_bytes(*probe.ram_available) +
                             " GB.\n\nYou can continue, but Pimlet may run slowly and increase memory pressure. 12 "
                             "GB or more clears this warning; 16 GB is recommended. Close other apps for more room.");
}

bool vram_preflight(const SystemProbe& probe, bool log, MacModel profile) {
  const bool large = profile == MacModel::gemma12b;
  // The gemma12b profile needs 8 GiB and e4b needs 4 GiB.
  const std::uint64_t needed = large ? 8 * gib : 4 * gib;
  // There is no refuse level here. An unknown amount counts as unknown, and the check below lets
  // it pass.
  const Level level = !probe.vram_available ? Level::unknown : *probe.vram_available < needed ? Level::warn : Level::ok;
  const std::string& adapter = probe.adapter_name;
  if (log) {
    std::fprintf(stderr, "Native preview: VRAM preflight: %s available of %s on %s (%s)\n",
                 log_bytes(probe.vram_available).c_str(), log_bytes(probe.vram_dedicated).c_str(),
                 adapter.empty() ? "no adapter" : adapter.c_str(), level_word(level));
  }
  // log only controls the log line; the pass or ask decision is the same either way.
  if (level != Level::warn || (automation_enabled() || headless_mode())) return true;
  return continue_anyway("Pimlet may run slowly", std::string("Pimlet may run slowly: his brain needs about ") +
                                                      (large ? "8" : "4") + " GB of graphics memory and " +
                                                      (adapter.empty() ? "the graphics card" : adapter) + " has " +
                                                      dialog_bytes(*probe.vram_available) + " GB available.");
}

}  // namespace pimlet::win
