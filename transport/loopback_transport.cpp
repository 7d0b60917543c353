/*
 * Public face of the loopback server: each method forwards to the State, which owns the sockets,
 * tokens, tickets, file opener and event loop. `pass` waits on the loop and then polls through
 * after_wait, which returns the next deadline.
 */
#include "transport/loopback_transport.h"

#include "transport/transport_state.h"

namespace pimlet::win {

LoopbackTransport::LoopbackTransport(TransportOptions options, TransportClock clock)
    : state_(std::make_unique<State>(std::move(options), std::move(clock))) {}

LoopbackTransport::~LoopbackTransport() {
  // Printed while the State, and with it the counters, still exists.
  print_transport_stats(state_->stats());
  state_.reset();
}

void LoopbackTransport::run(std::atomic<bool>& stop) { state_->run(stop); }

double LoopbackTransport::pass(double deadline) { return state_->after_wait(state_->loop.wait(deadline)); }

void LoopbackTransport::poll(int reasons) { state_->poll(reasons); }

std::function<void()> LoopbackTransport::waker() const { return state_->loop.waker(); }

TransportStats LoopbackTransport::stats() const { return state_->stats(); }

int LoopbackTransport::port() const { return state_->port; }

const std::string& LoopbackTransport::host_text() const { return state_->host_text; }

const std::string& LoopbackTransport::session_token() const { return state_->token; }

// As a Cookie header's "name=value"; both parts come from the State.
std::string LoopbackTransport::run_cookie() const { return state_->run_cookie + "=" + state_->page_key; }

std::string LoopbackTransport::page_ticket(std::function<void()> spent) {
  // The ticket's expiry is counted from the transport clock.
  std::string ticket = state_->tickets.issue(state_->clock(), std::move(spent));
  // The loop's next deadline now includes the ticket's expiry.
  state_->loop.waker()();
  return ticket;
}

bool LoopbackTransport::preferred_port() const { return state_->preferred_port; }

}  // namespace pimlet::win
