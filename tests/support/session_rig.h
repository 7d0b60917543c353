#pragma once

// A session over the fake model (seen through a recorder) and the small fixture tokenizer, and a way
// for tests to reach inside it: commit a live turn the way a kept live chat does, and touch its cache.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "brain/model/fake_text_model.h"
#include "brain/sampling/gemma_policy.h"
#include "brain/session/session.h"
#include "tests/support/scripted_text_model.h"

namespace pimlet::test {

struct SessionRigOptions {
  std::string base = "You are Pimlet, a small dog.";
  std::int32_t capacity = 8192;
  std::int32_t keep = 24;
  std::int32_t slack = 8;
  std::uint64_t budget = std::uint64_t{10} << 30;
  std::uint64_t hard_limit = std::uint64_t{12} << 30;
};

struct SessionRig {
  explicit SessionRig(SessionRigOptions options = {});

  llama::FakeTextModel fake;
  RecordingTextModel model;
  std::unique_ptr<GemmaPolicy> policy;
  llama::Session session;
};

}  // namespace pimlet::test

namespace pimlet::llama {

class SessionTestAccess {
 public:
  // Renders the state block for context, then commits line + reply as a kept live chat would: its
  // prompt under "t(N+1)p" on top of the current key, the turn under "t(N+1)" on top of that.
  static Session::StateBlock live_turn(Session& session, std::string_view context, std::string_view line,
                                       std::string_view reply, std::string_view reference);
  static PrefixCache& cache(Session& session) { return session.cache_; }
  static void set_typing_key(Session& session, std::string key) { session.typing_key_ = std::move(key); }
};

}  // namespace pimlet::llama
