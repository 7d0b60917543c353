#include "platform/detached_script.h"

#include <cerrno>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/download_file.h"

extern char** environ;

namespace pimlet::platform {
namespace {

// The errors that say this file system (or kernel) has no exchange of two names, where two
// renames may still work.
bool lacks_exchange(int error) {
  return error == EINVAL || error == EXDEV || error == ENOSYS || error == EOPNOTSUPP;
}

// The step's system call, or the fault a test put in its place; 0 or an errno. Only system calls.
template <typename Call>
int step(int fault, Call call) {
  if (fault != 0) return fault;
  return call() == 0 ? 0 : errno;
}

}  // namespace

int start_detached_swap(const std::filesystem::path& script, const SwapFolders& folders,
                        const std::filesystem::path& program, const std::filesystem::path& folder,
                        const SwapFaults& faults) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return -1;
  // Everything the child needs is made here: after fork it may only make system calls.
  std::string sh = "/bin/sh";
  std::string script_text = script.string();
  std::string outcomes[] = {kSwapDone,    kSwapMoved,   kSwapNotStartable, kSwapFailed,
                            kSwapNotMoved, kSwapPutBack, kSwapStranded};
  enum Outcome { done, moved, not_startable, failed, not_moved, put_back, stranded };
  std::string staged_text = folders.staged.string();
  std::string install_text = folders.install.string();
  std::string aside_text = folders.aside.string();
  char* argv[] = {sh.data(), script_text.data(), nullptr, staged_text.data(), install_text.data(), aside_text.data(),
                  nullptr};
  const char* program_path = program.c_str();
  const char* folder_path = folder.c_str();
  const char* staged_path = staged_text.c_str();
  const char* install_path = install_text.c_str();
  const char* aside_path = aside_text.c_str();

  // A fork without exec, so the exchange needs no program of its own; the child closes what it
  // inherited at once, so nothing of this process (sockets, locks) outlives it.
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(ends[0]);
    ::close(ends[1]);
    return -1;
  }
  if (pid == 0) {
    ::setsid();
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    ::dup2(ends[0], 3);
    ::syscall(SYS_close_range, 4u, ~0u, 0u);
    if (::chdir(folder_path) != 0) ::_exit(126);
    char byte;
    for (;;) {
      const ssize_t got = ::read(3, &byte, 1);
      if (got == 0 || (got < 0 && errno != EINTR)) break;
    }
    ::close(3);
    Outcome outcome = done;
    if (!is_startable_program(program_path)) {
      outcome = not_startable;
    } else if (const int error = step(faults.exchange, [&] {
                 return ::syscall(SYS_renameat2, AT_FDCWD, staged_path, AT_FDCWD, install_path, RENAME_EXCHANGE);
               });
               error == 0) {
      outcome = done;
    } else if (!lacks_exchange(error)) {
      outcome = failed;
    } else if (step(faults.aside, [&] { return ::rename(install_path, aside_path); }) != 0) {
      outcome = not_moved;
    } else if (step(faults.move_in, [&] { return ::rename(staged_path, install_path); }) == 0) {
      // The install path stood empty only between these two calls.
      outcome = moved;
    } else {
      outcome = ::rename(aside_path, install_path) == 0 ? put_back : stranded;
    }
    argv[2] = outcomes[outcome].data();
    ::execve(sh.c_str(), argv, environ);
    ::_exit(127);
  }
  ::close(ends[0]);
  // The child is never waited for: it must outlive this process, and init takes its exit status.
  return ends[1];
}

void release_script_pipe(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace pimlet::platform
