#pragma once

// A LifeState on a clock the test sets and an id maker that counts: "w1", "w2", ...

#include <string>

#include "life/life_state.h"

namespace pimlet::test {

struct LifeRig {
  double time = 1000;
  int ids = 0;
  LifeState state{hooks()};

  LifeRig() = default;
  LifeRig(const LifeRig&) = delete;
  LifeRig& operator=(const LifeRig&) = delete;

  LifeStateHooks hooks() {
    return {[this] { return time; }, [this] { return "w" + std::to_string(++ids); }};
  }
  // Replaces the state by the one life.json text gives, on the same clock and ids.
  void load(std::string_view text) { state = LifeState::load(hooks(), text); }
};

inline constexpr char16_t jar_block[] = u"STATE mood=calm\nt0=chew object / bone\nt1=play object / ball\nt2=bowl\n";

}  // namespace pimlet::test
