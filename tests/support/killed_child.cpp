/*
 * Forks a child to run the work and counts its completed steps through a pipe, one byte per step,
 * then kills the child once enough steps have been seen.
 */
#include "tests/support/killed_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace pimlet::test {

std::size_t run_until_killed(const std::function<void(const std::function<void()>& step_done)>& work,
                             std::size_t steps) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    close(fds[0]);
    const int out = fds[1];
    int code = 0;
    try {
      work([out] {
        const char done = '.';
        while (write(out, &done, 1) < 0 && errno == EINTR) {
        }
      });
    } catch (...) {
      code = 1;
    }
    _exit(code);
  }
  // The parent's copy of the write end must be closed, or read would never see end of file after
  // the child exits.
  close(fds[1]);
  std::size_t seen = 0;
  while (seen < steps) {
    char done = 0;
    const ssize_t n = read(fds[0], &done, 1);
    if (n < 0 && errno == EINTR) continue;
    // End of file, which comes once the child has exited, or a read error stops the count early.
    if (n <= 0) break;
    ++seen;
  }
  // The kill also reaches a child that has already exited but is not yet reaped; waitpid then
  // reaps it.
  kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  close(fds[0]);
  return seen;
}

}  // namespace pimlet::test
