#include "platform/detached_script.h"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/download_file.h"

extern char** environ;

namespace pimlet::platform {

int start_detached_swap(const std::filesystem::path& script, const std::filesystem::path& staged,
                        const std::filesystem::path& install, const std::filesystem::path& program,
                        const std::filesystem::path& folder) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return -1;
  // Everything the child needs is made here: after fork it may only make system calls.
  std::string sh = "/bin/sh";
  std::string script_text = script.string();
  std::string outcome_done = kSwapDone;
  std::string outcome_not_startable = kSwapNotStartable;
  std::string outcome_failed = kSwapFailed;
  std::string staged_text = staged.string();
  std::string install_text = install.string();
  char* argv[] = {sh.data(), script_text.data(), nullptr, staged_text.data(), install_text.data(), nullptr};
  const char* program_path = program.c_str();
  const char* folder_path = folder.c_str();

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
    if (!is_startable_program(program_path)) {
      argv[2] = outcome_not_startable.data();
    } else if (::syscall(SYS_renameat2, AT_FDCWD, staged_text.c_str(), AT_FDCWD, install_text.c_str(),
                         RENAME_EXCHANGE) == 0) {
      argv[2] = outcome_done.data();
    } else {
      argv[2] = outcome_failed.data();
    }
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
