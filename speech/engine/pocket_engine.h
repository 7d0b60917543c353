#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace pimlet::pocket {

// The speech synthesiser as the speech worker sees it: built once from the models and voices folders,
// then one request at a time turned into 24 kHz mono 16-bit PCM handed to a consumer piece by piece.
// Only one construction or stream runs in the process at a time; another fails at once.
class Engine {
 public:
  struct Settings {
    std::string models_dir;
    std::string voices_dir;
    bool soura = false;
  };

  struct Request {
    std::string text;     // 1 to 65,536 bytes, no NUL
    std::string voice;    // 1 to 1,024 bytes, no NUL; "/..." is a path, else under voices_dir
    std::string emotion;  // empty or one of the emotion names
    float intensity = 0.0f;
    std::optional<std::uint64_t> seed;  // below 2^53
    std::int32_t max_frames = 500;      // 1 to 500 latent frames per sentence
  };

  struct Result {
    std::uint64_t samples = 0;
    std::uint64_t chunks = 0;
    bool cancelled = false;

    bool operator==(const Result&) const = default;
  };

  // Returns false to stop. The span points into the engine's scratch: copy what is kept.
  using Consumer = std::function<bool(std::span<const std::int16_t>)>;

  explicit Engine(Settings settings);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Synthesises on the calling thread. The cancel flag is read only when audio is handed over.
  Result stream(const Request& request, const Consumer& consumer, const std::atomic<bool>& cancel);

  struct Impl;

 private:
  void validate(const Request& request);

  std::unique_ptr<Impl> impl_;
};

}  // namespace pimlet::pocket
