/*
 * Keeps a fixed table of named start-up times measured from the process start tick, guarded by one
 * shared mutex so that marks can be recorded and read from any thread.
 */
#include "app/startup_trace.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "text/process_clock.h"

namespace pimlet {
namespace {

constexpr std::size_t max_marks = 48;
constexpr std::size_t max_name = 39;

struct Marks {
  std::shared_mutex lock;  // exclusive to record, shared to read
  char names[max_marks][max_name + 1] = {};
  double ms[max_marks] = {};
  std::size_t count = 0;
};

Marks& marks() {
  static Marks table;
  return table;
}

}  // namespace

void startup_mark(const char* name) {
  // The time is taken before the lock, so waiting for it does not delay the mark.
  const double ms = static_cast<double>(performance_counter() - process_start_counter()) * ms_per_tick();
  Marks& table = marks();
  {
    std::unique_lock guard(table.lock);
    for (std::size_t i = 0; i < table.count; ++i) {
      // A name already recorded returns without logging.
      if (std::strncmp(table.names[i], name, max_name) == 0) return;
    }
    // When the table is full the name is not stored, so each later call with it logs again.
    if (table.count < max_marks) {
      std::strncpy(table.names[table.count], name, max_name);
      table.names[table.count][max_name] = '\0';
      table.ms[table.count] = ms;
      ++table.count;
    }
  }
  std::fprintf(stderr, "[startup] %s %.2f\n", name, ms);
}

std::vector<StartupMark> startup_marks() {
  Marks& table = marks();
  std::shared_lock guard(table.lock);
  std::vector<StartupMark> copy;
  copy.reserve(table.count);
  for (std::size_t i = 0; i < table.count; ++i) copy.push_back({table.names[i], table.ms[i]});
  return copy;
}

}  // namespace pimlet
