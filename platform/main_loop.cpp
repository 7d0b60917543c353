/*
 * Wraps a GLib main context and loop behind a shared State, so every kind of callback becomes a
 * GSource attached to that context. Each source carries a heap Callback. destroy_callback frees it
 * when the source is removed, cancelled or dropped with the context, closing any pidfd with it.
 * Posting goes through post_to, which holds the State's mutex and checks open. A poster copied out
 * of the loop can therefore outlive it and get false.
 */
#include "platform/main_loop.h"

#include <glib-unix.h>
#include <glib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>
#include <utility>

namespace pimlet::platform {

// Shared with every poster handle, so it lives until the loop and the last of those handles are
// gone.
struct MainLoop::State {
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::mutex mutex;  // guards `open` against posts from other threads during destruction
  bool open = true;
};

namespace {

struct Callback {
  MainLoop::Call call;
  int fd = -1;  // a pidfd the source owns
};

// The destroy notify for every source's callback; it runs once, whether or not the call ever ran.
void destroy_callback(gpointer data) {
  auto* callback = static_cast<Callback*>(data);
  if (callback->fd >= 0) close(callback->fd);
  delete callback;
}

gboolean run_once(gpointer data) {
  static_cast<Callback*>(data)->call();
  return G_SOURCE_REMOVE;
}

gboolean run_again(gpointer data) {
  static_cast<Callback*>(data)->call();
  return G_SOURCE_CONTINUE;
}

gboolean run_on_fd(gint, GIOCondition, gpointer data) {
  static_cast<Callback*>(data)->call();
  return G_SOURCE_CONTINUE;
}

gboolean run_on_fd_once(gint, GIOCondition, gpointer data) {
  static_cast<Callback*>(data)->call();
  return G_SOURCE_REMOVE;
}

// g_source_attach keeps its own reference, so dropping ours leaves the context as the source's
// only owner. The returned id is what cancel looks up.
std::uint32_t attach(GSource* source, GMainContext* context, GSourceFunc function, Callback* callback) {
  g_source_set_callback(source, function, callback, destroy_callback);
  const std::uint32_t id = g_source_attach(source, context);
  g_source_unref(source);
  return id;
}

}  // namespace

MainLoop::MainLoop() : MainLoop(false) {}

MainLoop::MainLoop(bool global_context) : state_(std::make_shared<State>()) {
  state_->context = global_context ? g_main_context_ref(g_main_context_default()) : g_main_context_new();
  state_->loop = g_main_loop_new(state_->context, FALSE);
}

MainLoop::~MainLoop() {
  {
    // Closing under the lock before anything is released means no later post can attach a source
    // to a context being torn down.
    const std::lock_guard lock(state_->mutex);
    state_->open = false;
  }
  g_main_loop_unref(state_->loop);
  // Destroys every source left, unrun: their callbacks free what they own.
  g_main_context_unref(state_->context);
}

void MainLoop::run() {
  // Making the context the thread default while running lets code inside the callbacks find it
  // through GLib's thread-default lookup.
  g_main_context_push_thread_default(state_->context);
  g_main_loop_run(state_->loop);
  g_main_context_pop_thread_default(state_->context);
}

void MainLoop::quit() { g_main_loop_quit(state_->loop); }

// Blocks until some source of this context is ready, then dispatches it.
void MainLoop::iterate() { g_main_context_iteration(state_->context, TRUE); }

namespace {

bool post_to(MainLoop::State& state, MainLoop::Call call) {
  const std::lock_guard lock(state.mutex);
  if (!state.open) return false;
  attach(g_idle_source_new(), state.context, run_once, new Callback{std::move(call)});
  return true;
}

}  // namespace

bool MainLoop::post(Call call) { return post_to(*state_, std::move(call)); }

std::function<bool(MainLoop::Call)> MainLoop::poster() const {
  // Captures the shared State rather than the loop, so a call after the loop's destruction sees
  // open false.
  return [state = state_](Call call) { return post_to(*state, std::move(call)); };
}

std::uint32_t MainLoop::add_timeout(std::uint32_t ms, Call call) {
  return attach(g_timeout_source_new(ms), state_->context, run_once, new Callback{std::move(call)});
}

std::uint32_t MainLoop::watch_readable(int fd, Call call) {
  GSource* source = g_unix_fd_source_new(fd, G_IO_IN);
  return attach(source, state_->context, reinterpret_cast<GSourceFunc>(+run_on_fd), new Callback{std::move(call)});
}

std::uint32_t MainLoop::watch_signal(int signal, Call call) {
  return attach(g_unix_signal_source_new(signal), state_->context, run_again, new Callback{std::move(call)});
}

std::uint32_t MainLoop::watch_process_end(long pid, Call call) {
  // A pidfd turns readable when the process ends, for any process, not only our children.
  const long fd = syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
  // pidfd_open returns -1 when the process cannot be opened, e.g. it does not exist; that is
  // reported as 0, which is never an id.
  if (fd < 0) return 0;
  GSource* source = g_unix_fd_source_new(static_cast<int>(fd), G_IO_IN);
  // run_on_fd_once removes the source after the first readable event, and its destroy notify then
  // closes the pidfd.
  return attach(source, state_->context, reinterpret_cast<GSourceFunc>(+run_on_fd_once),
                new Callback{std::move(call), static_cast<int>(fd)});
}

void MainLoop::cancel(std::uint32_t id) {
  if (id == 0) return;
  // An id the context no longer knows is ignored.
  if (GSource* source = g_main_context_find_source_by_id(state_->context, id)) g_source_destroy(source);
}

}  // namespace pimlet::platform
