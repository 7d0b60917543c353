#pragma once

// The records in which the brain worker holds its pending typing prefill and hands back the outcome of
// each piece of work. Failures travel inside them; the caller's thread turns them into messages.

#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <string>

#include "brain/runtime/gemma_game_context.h"
#include "brain/session/session.h"
#include "brain/session/session_work_results.h"

namespace pimlet::llama {

// The pending typing prefill (llama::Worker names it Worker::TypingRequest).
struct WorkerTypingRequest {
  std::string text;
  bool soft = false;  // may be superseded by later requests and cancelled by ticket
  std::uint64_t ticket = 0;
  // The settled length: bytes of the text the caller will not change; the worker never knows any.
  std::uint64_t settled = std::numeric_limits<std::uint64_t>::max();
  std::optional<Session::TurnContext> context;
};

// A finished chat (Worker::ChatResult).
struct WorkerChatResult {
  static constexpr std::uint32_t completed = 0;
  static constexpr std::uint32_t cancelled = 1;  // stopped before it started, or the reply says so
  static constexpr std::uint32_t failed = 2;

  std::uint64_t ticket = 0;
  std::uint32_t status = completed;
  Session::Reply reply;
  std::optional<Session::MemoryReport> memory;  // absent without a loaded model
  std::exception_ptr error;
  std::exception_ptr memory_error;
};

// A finished or unanswered typing prefill (Worker::TypingResult).
struct WorkerTypingResult {
  std::uint64_t ticket = 0;
  SessionTypingResult typing;
  double elapsed_ms = 0;
  std::exception_ptr error;

  // A request that never ran: its ticket, skipped, and why.
  static WorkerTypingResult unanswered(std::uint64_t ticket, std::string reason);
};

// A finished or unanswered task (Worker::TaskResult).
struct WorkerTaskResult {
  std::uint64_t ticket = 0;
  std::uint32_t kind = 0;  // as submitted
  ReviewResult review;
  PictureResult picture;
  LeaseReply control;  // a game-lease control task's answer
  double elapsed_ms = 0;
  std::exception_ptr error;

  // A task answered at close: review-shaped, skipped and cancelled, whatever its kind.
  static WorkerTaskResult closed(std::uint64_t ticket, std::uint32_t kind);
};

// The message of a stored failure: a standard exception's text, "unknown error" for any other thrown
// value, empty when there was none.
std::string error_message(const std::exception_ptr& error);

}  // namespace pimlet::llama
