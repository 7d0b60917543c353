#pragma once

// A session whose model answers every prompt with a chosen reply, for chat, typing and review tests
// where the reply's words matter, and a recorder of the events a chat streams.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brain/sampling/gemma_policy.h"
#include "brain/session/session.h"
#include "tests/support/scripted_text_model.h"

namespace pimlet::test {

// The scripted model with its script restarted at the end of every prompt: the first forward that
// asks for logits after the model was cleared or restored ends a prompt, and its last row already
// predicts the script's first token. A hook sees each such forward first (0 for the prompt's last
// step, then 1, 2, ... for the generated tokens fed back).
class ReplyScriptModel final : public llama::TextModel {
 public:
  ReplyScriptModel(std::int32_t capacity, std::vector<std::int32_t> script);

  std::int32_t size() const override { return inner_.size(); }
  std::int32_t capacity() const override { return inner_.capacity(); }
  std::int32_t sliding_window() const override { return inner_.sliding_window(); }
  void forward(std::span<const std::int32_t> tokens, llama::LogitsMode mode) override;
  const float* logits(std::int32_t row) override { return inner_.logits(row); }
  void truncate(std::int32_t n) override { inner_.truncate(n); }
  std::shared_ptr<const llama::Snapshot::Entry> save() override { return inner_.save(); }
  void restore(std::shared_ptr<const llama::Snapshot::Entry> entry) override;
  void clear() override;
  void prefill_image(std::span<const std::int32_t> tokens, const llama::ImageInput& image) override {
    inner_.prefill_image(tokens, image);
  }
  void maintain(const std::function<bool()>& stop) override { inner_.maintain(stop); }
  llama::MemoryReport memory() override { return inner_.memory(); }

  const std::vector<std::int32_t>& held() const { return inner_.held(); }
  std::function<void(int)> on_reply_step;

 private:
  ScriptedTextModel inner_;
  bool armed_ = true;
  int reply_steps_ = 0;
};

// The fixture tokens of text followed by "<eos>": a reply that ends by itself.
std::vector<std::int32_t> reply_script(std::string_view text);

struct ChatRigOptions {
  std::string reply = "Woof, hello!";
  std::string base = "You are Pimlet, a small dog.";
  std::int32_t capacity = 8192;
  std::int32_t keep = 24;
  std::int32_t slack = 8;
};

struct ChatRig {
  explicit ChatRig(ChatRigOptions options = {});

  ReplyScriptModel model;
  std::unique_ptr<GemmaPolicy> policy;
  llama::Session session;
};

// A kept chat with a fixed seed and a short reply limit.
llama::Session::Chat chat_of(std::string line, bool keep = true);

// Writes down every event of a chat. `answer` decides what the chat hears back (true when unset) and
// may act on the session in between.
struct ChatEvents {
  struct Seen {
    llama::Session::Event kind;
    std::string text;
  };
  std::vector<Seen> seen;
  std::function<bool(llama::Session::Event, std::string_view, const llama::Session::Reply&)> answer;

  llama::Session::ChatCallback callback();
  std::vector<llama::Session::Event> kinds() const;
  std::vector<std::string> pieces() const;  // the texts of the text events
};

// What fn writes to standard error, where the runtime log goes (fn's exception is passed on).
std::string log_of(const std::function<void()>& fn);

// Runs fn while another thread holds the lock.
void while_held(std::mutex& lock, const std::function<void()>& fn);

// How many of the tokens are added (special) tokens of the fixture tokenizer.
std::size_t special_count(std::span<const std::int32_t> tokens);

}  // namespace pimlet::test
