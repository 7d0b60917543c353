#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "voice/voice_endpoint.h"

namespace pimlet::win {

// The "pimlet voice closer" thread. Destroying a voice endpoint joins its workers, which may be in a
// model run (a SmartTurn or recogniser step) that looks at its cancel flag only between steps, for
// seconds; the transport thread hands closed endpoints over instead of waiting for them. Destroying
// the closer finishes every teardown handed to it, so nothing is left running at exit.
class VoiceCloser {
 public:
  VoiceCloser();
  ~VoiceCloser();
  VoiceCloser(const VoiceCloser&) = delete;
  VoiceCloser& operator=(const VoiceCloser&) = delete;

  // Takes the endpoint and returns at once; an empty pointer is ignored.
  void close(std::unique_ptr<VoiceEndpoint> endpoint);

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::vector<std::unique_ptr<VoiceEndpoint>> pending_;  // guarded by mutex_
  bool stop_ = false;                                    // guarded by mutex_
  std::thread thread_;
};

}  // namespace pimlet::win
