/*
 * Runs one installation on a worker thread and carries its reports back to the thread that called
 * start. The ModelInstaller handle shares its Impl with the worker and with every queued post, so
 * the Impl lives until the last of them is gone. report and finish wrap the sinks in closures
 * posted to the mailbox, tagged with the closed flag that the destructor sets. The calls must come
 * in order: set_left_out, then start, then cancel or destruction. Destruction joins the worker
 * before it closes the mailbox.
 */
#include "install/installer/model_installer.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <exception>
#include <system_error>
#include <utility>

#include "install/installer/installer_impl.h"
#include "install/installer/installer_mailbox.h"
#include "platform/http_get.h"
#include "platform/thread_name.h"

namespace pimlet {

void CancelEvent::set() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    set_ = true;
  }
  changed_.notify_all();
}

bool CancelEvent::wait_for(double seconds) {
  std::unique_lock<std::mutex> hold(lock_);
  // Returns true when set() came before the time ran out and false on timeout. The predicate also
  // covers a set() made before the wait began.
  return changed_.wait_for(hold, std::chrono::duration<double>(seconds), [this] { return set_; });
}

double seconds_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

ModelInstaller::Impl::~Impl() = default;

void ModelInstaller::Impl::log_line(const char* format, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, format);
  const int length = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  std::string line;
  // vsnprintf returns the full length it needed. A 1500-character line gives 1500: the string is
  // sized 1501 for the terminator, printed again, then trimmed to 1500. A negative length leaves
  // the line empty.
  if (length >= static_cast<int>(sizeof buffer)) {
    line.resize(static_cast<std::size_t>(length) + 1);
    va_start(args, format);
    std::vsnprintf(line.data(), line.size(), format, args);
    va_end(args);
    line.resize(static_cast<std::size_t>(length));
  } else if (length > 0) {
    line.assign(buffer, static_cast<std::size_t>(length));
  }
  if (log) {
    log(line);
  } else {
    std::fputs(line.c_str(), stderr);
  }
}

void ModelInstaller::Impl::report(std::string_view text) {
  const double now = seconds_now();
  last_report_at = now;
  if (!on_progress) return;
  ModelInstallProgress progress;
  progress.done = done_bytes.load();
  progress.total = total_bytes;
  // The rate is fetched bytes over the whole run since started_at. For example, 50,000,000 bytes
  // after 10 seconds give 5,000,000 bytes a second.
  progress.bytes_per_second = now > started_at ? static_cast<double>(fetched_bytes.load()) / (now - started_at) : 0;
  progress.text = std::string(text);
  // The closure holds its own reference to the Impl, so the Impl outlives the handle until the
  // post runs or is dropped.
  post_to_dialog([self = shared_from_this(), progress = std::move(progress)] {
    if (self->on_progress) self->on_progress(progress);
  });
}

void ModelInstaller::Impl::finish(bool success, std::string message) {
  // Only the first end is posted, so the catch in installer_thread cannot report a second one
  // after an earlier finish.
  if (finished) return;
  finished = true;
  post_to_dialog([self = shared_from_this(), success, message = std::move(message)] {
    // The sink is moved out and cleared before it runs, so it runs at most once even if it closes
    // the dialog.
    FinishSink sink = std::move(self->on_finish);
    self->on_finish = nullptr;
    if (sink) sink(success, message);
  });
}

void ModelInstaller::Impl::abort_request() {
  std::lock_guard<std::mutex> hold(request_lock);
  if (current_request != nullptr) current_request->abort();
}

void ModelInstaller::Impl::post_to_dialog(std::function<void()> function) {
  if (mailbox) mailbox->post(MailboxPost{&closed, std::move(function)});
}

namespace {

void installer_thread(std::shared_ptr<ModelInstaller::Impl> impl) {
  platform::set_thread_name("Pimlet installer");
  try {
    impl->install();
  } catch (const std::exception& error) {
    impl->finish(false, std::string("Could not install the models: ") + error.what());
  }
  // This is set only after install returns, and then the loop is woken. That way pump can notice
  // an end whose finish post never ran.
  impl->worker_ended.store(true);
  if (impl->mailbox) impl->mailbox->wake();
}

}  // namespace

ModelInstaller::ModelInstaller(std::string base_url, std::string target_dir, MacModel profile, std::string other_dir)
    : impl_(std::make_shared<Impl>()) {
  if (!base_url.empty() && base_url.back() != '/') base_url += '/';
  impl_->base_url = std::move(base_url);
  impl_->target_dir = std::move(target_dir);
  impl_->profile = profile;
  impl_->other_dir = std::move(other_dir);
}

ModelInstaller::~ModelInstaller() {
  // The cancel steps come first so the join does not wait out a download. The worker is joined
  // before closed is set and the mailbox closed, so it can post nothing after the queue is
  // emptied.
  impl_->cancelled.store(true);
  impl_->cancel_event.set();
  impl_->abort_request();
  if (impl_->worker.joinable()) impl_->worker.join();
  impl_->closed.store(true);
  // A locked queue can be emptied from any thread, so what is still queued is dropped here rather
  // than left for the dialog's loop to skip.
  if (impl_->mailbox) impl_->mailbox->close();
  impl_.reset();
}

void ModelInstaller::set_left_out(std::vector<std::string>& list) {
  // Once started, the list is ignored, but it is still emptied.
  if (!impl_->started) impl_->left_out = list;
  list.clear();
}

bool ModelInstaller::start(ProgressSink on_progress, FinishSink on_finish) {
  if (impl_->started) return false;
  auto mailbox = std::make_shared<InstallerMailbox>();
  if (!mailbox->valid()) return false;
  impl_->on_progress = std::move(on_progress);
  impl_->on_finish = std::move(on_finish);
  impl_->ui_thread = std::this_thread::get_id();
  impl_->mailbox = std::move(mailbox);
  // This is set before the thread is made, so a start whose thread was refused still counts, and a
  // second start returns false.
  impl_->started = true;
  try {
    // start_thread, when set, makes the worker in place of std::thread.
    if (impl_->start_thread) {
      impl_->worker = impl_->start_thread([impl = impl_] { installer_thread(impl); });
    } else {
      impl_->worker = std::thread(installer_thread, impl_);
    }
  } catch (const std::system_error&) {
    // No worker: nothing will ever post, so the caller finishes the run itself.
    return false;
  }
  return true;
}

void ModelInstaller::cancel() {
  impl_->cancelled.store(true);
  impl_->cancel_event.set();
  impl_->abort_request();
}

std::shared_ptr<InstallerMailbox> ModelInstaller::mailbox() const { return impl_->mailbox; }

}  // namespace pimlet
