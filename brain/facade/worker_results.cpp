/*
 * Builds the results the worker hands back for requests that never ran or were answered at close,
 * and turns a stored failure into its message.
 */
#include "brain/facade/worker_results.h"

#include <utility>

namespace pimlet::llama {

WorkerTypingResult WorkerTypingResult::unanswered(std::uint64_t ticket, std::string reason) {
  WorkerTypingResult result;
  result.ticket = ticket;
  result.typing.skipped = true;
  result.typing.reason = std::move(reason);
  return result;
}

WorkerTaskResult WorkerTaskResult::closed(std::uint64_t ticket, std::uint32_t kind) {
  WorkerTaskResult result;
  result.ticket = ticket;
  result.kind = kind;
  result.review.skipped = true;
  result.review.cancelled = true;
  result.review.reason = "worker closed";
  return result;
}

std::string error_message(const std::exception_ptr& error) {
  if (!error) return {};
  try {
    // Rethrowing is the only way to reach the stored object; the handlers then choose its text.
    // Any other thrown type falls to the second handler.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace pimlet::llama
