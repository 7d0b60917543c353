#pragma once

// Runs the built pimlet program as a child for the tests that need a real process (its own entry,
// its exit code, its standard streams). Header-only: the test glob builds only *_test.cpp files.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace pimlet::test {

// <build>/pimlet, found from the test folder ctest names; empty when run outside ctest.
inline std::filesystem::path pimlet_binary() {
  const char* dir = std::getenv("PIMLET_TEST_BINARY_DIR");
  if (dir == nullptr || dir[0] == '\0') return {};
  const std::filesystem::path binary = std::filesystem::path(dir).parent_path() / "pimlet";
  return std::filesystem::is_regular_file(binary) ? binary : std::filesystem::path();
}

// <build>/tests/test-host/pimlet: the program with the host built from test doubles and a memory
// probe that always finds room; empty when run outside ctest.
inline std::filesystem::path pimlet_test_host_binary() {
  const char* dir = std::getenv("PIMLET_TEST_BINARY_DIR");
  if (dir == nullptr || dir[0] == '\0') return {};
  const std::filesystem::path binary = std::filesystem::path(dir).parent_path() / "test-host" / "pimlet";
  return std::filesystem::is_regular_file(binary) ? binary : std::filesystem::path();
}

struct ProgramRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

struct ProgramOptions {
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> set_env;
  std::vector<std::string> unset_env;
  std::vector<int> close_fds;  // started with these descriptors closed (1, 2)
};

inline std::string read_whole(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs the program to its end; its standard output and error are kept apart in files of scratch.
inline ProgramRun run_program(const std::filesystem::path& program, const ProgramOptions& options,
                              const std::filesystem::path& scratch) {
  std::vector<std::string> env_store;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool drop = false;
    for (const auto& u : options.unset_env) drop = drop || u == name;
    for (const auto& s : options.set_env) drop = drop || s.first == name;
    if (!drop) env_store.push_back(std::move(entry));
  }
  for (const auto& s : options.set_env) env_store.push_back(s.first + "=" + s.second);
  std::vector<std::string> argv_store{program.string()};
  argv_store.insert(argv_store.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  const std::string out_file = (scratch / "child.out").string();
  const std::string err_file = (scratch / "child.err").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  for (int fd : options.close_fds) posix_spawn_file_actions_addclose(&actions, fd);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error(std::string("posix_spawn failed: ") + std::strerror(rc));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ProgramRun run;
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = read_whole(out_file);
  run.err = read_whole(err_file);
  return run;
}

}  // namespace pimlet::test
