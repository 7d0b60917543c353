/*
 * Re-runs the current test binary through /proc/self/exe with posix_spawn, giving it an
 * environment built from this process's own, then collects its merged standard output and error
 * through a pipe and reaps it. The marker variable added to every child is what in_child checks.
 */
#include "tests/support/subprocess.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace pimlet::test {

ChildResult run_self(const std::vector<std::string>& args,
                     const std::vector<std::pair<std::string, std::string>>& set_env,
                     const std::vector<std::string>& unset_env) {
  // Drops each inherited variable that is unset or overridden, so a name never appears twice: with
  // HOME in set_env the inherited HOME entry is skipped and the new one appended.
  std::vector<std::string> env_store;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool drop = false;
    for (const auto& u : unset_env) drop = drop || u == name;
    for (const auto& s : set_env) drop = drop || s.first == name;
    if (!drop) env_store.push_back(std::move(entry));
  }
  for (const auto& s : set_env) env_store.push_back(s.first + "=" + s.second);
  env_store.push_back("PIMLET_TEST_CHILD=1");

  std::vector<std::string> argv_store{"/proc/self/exe"};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  // These pointers point into the string vectors, which must stay unchanged until posix_spawn
  // returns.
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  int pipe_fds[2];
  // O_CLOEXEC keeps both pipe ends out of the child except the dup2 copies on descriptors 1 and 2,
  // so once the child exits no write end stays open and the read sees end-of-file.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must close here, or the read loop would never get 0.
  close(pipe_fds[1]);
  if (rc != 0) {
    close(pipe_fds[0]);
    throw std::runtime_error(std::string("posix_spawn failed: ") + std::strerror(rc));
  }
  ChildResult result;
  char buf[4096];
  // Drains the pipe before waiting, so a child writing more than the pipe holds cannot block;
  // EINTR retries, any other error stops reading.
  for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    result.output.append(buf, static_cast<size_t>(n));
  }
  close(pipe_fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A death by signal reports 128 plus its number, as shells do: SIGKILL gives 137.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

bool in_child() {
  const char* v = std::getenv("PIMLET_TEST_CHILD");
  // Only the exact value "1" counts.
  return v != nullptr && std::strcmp(v, "1") == 0;
}

}  // namespace pimlet::test
