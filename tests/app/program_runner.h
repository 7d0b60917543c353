#pragma once

// Runs the built pimlet program as a child for the tests that need a real process (its own entry,
// its exit code, its standard streams). Header-only: the test glob builds only *_test.cpp files.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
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

// <build>/tests/test-host/pimlet (the folder ctest names): the program with the host built from test doubles and a
// memory probe that always finds room; empty when run outside ctest.
inline std::filesystem::path pimlet_test_host_binary() {
  const char* dir = std::getenv("PIMLET_TEST_BINARY_DIR");
  if (dir == nullptr || dir[0] == '\0') return {};
  const std::filesystem::path binary = std::filesystem::path(dir) / "test-host" / "pimlet";
  return std::filesystem::is_regular_file(binary) ? binary : std::filesystem::path();
}

// A copy of the test host laid out as an installed bundle under `root` (the program, its resource, a
// jar page, empty model files and a private runtime folder); returns the copied program.
inline std::filesystem::path make_test_host_bundle(const std::filesystem::path& root,
                                                   const std::filesystem::path& built) {
  namespace fs = std::filesystem;
  const auto write = [](const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
  };
  fs::remove_all(root);
  fs::create_directories(root / "bundle" / "resources");
  fs::create_directories(root / "run");
  fs::permissions(root / "run", fs::perms::owner_all);
  const fs::path binary = root / "bundle" / "pimlet";
  fs::copy_file(built, binary);
  fs::copy_file(built.parent_path() / "resources" / "a0.dat", root / "bundle" / "resources" / "a0.dat");
  write(root / "bundle" / "web" / "face" / "index.html", "<p>the jar</p>");
  for (const char* entry : {"gemma/tokenizer.json", "asr/decoder.gguf", "smart-turn.onnx", "pocket/models/m.onnx",
                            "pocket/voices/v.wav", "a1.dat", "a2.dat", "spec.json"}) {
    write(root / "models" / entry, "");
  }
  return binary;
}

struct ProgramRun {
  int exit_code = -1;
  std::string out;
  std::string err;
  bool timed_out = false;  // killed by `finish` at its deadline (exit_code then reads 128 + SIGKILL)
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

// A started child: its standard output and error go to files of scratch named after `name`.
class StartedProgram {
 public:
  StartedProgram(const std::filesystem::path& program, const ProgramOptions& options,
                 const std::filesystem::path& scratch, const std::string& name = "child") {
    std::vector<std::string> env_store;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      const std::string variable = entry.substr(0, entry.find('='));
      bool drop = false;
      for (const auto& u : options.unset_env) drop = drop || u == variable;
      for (const auto& s : options.set_env) drop = drop || s.first == variable;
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

    out_file_ = scratch / (name + ".out");
    err_file_ = scratch / (name + ".err");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    for (int fd : options.close_fds) posix_spawn_file_actions_addclose(&actions, fd);
    const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error(std::string("posix_spawn failed: ") + std::strerror(rc));
  }
  ~StartedProgram() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      finish();
    }
  }
  StartedProgram(const StartedProgram&) = delete;
  StartedProgram& operator=(const StartedProgram&) = delete;

  // Polls standard error until it holds `text` or the child ended; true when it was seen.
  bool wait_for(const std::string& text, int timeout_ms = 20000) {
    for (int waited = 0; waited < timeout_ms; waited += 20) {
      if (read_whole(err_file_).find(text) != std::string::npos) return true;
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        ended_ = status;
        return read_whole(err_file_).find(text) != std::string::npos;
      }
      usleep(20'000);
    }
    return false;
  }
  void signal(int number) { kill(pid_, number); }
  pid_t pid() const { return pid_; }

  // Waits for the end and collects what it wrote. A child still running after timeout_ms is
  // killed, so a program that never ends fails its test instead of holding up the run.
  ProgramRun finish(int timeout_ms = 120000) {
    int status = 0;
    bool timed_out = false;
    if (ended_) {
      status = *ended_;
    } else {
      for (int waited = 0;; waited += 20) {
        const pid_t got = waitpid(pid_, &status, WNOHANG);
        if (got == pid_ || (got < 0 && errno != EINTR)) break;
        if (waited >= timeout_ms) {
          timed_out = true;
          kill(pid_, SIGKILL);
          while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
          }
          break;
        }
        usleep(20'000);
      }
    }
    pid_ = -1;
    ProgramRun run;
    run.timed_out = timed_out;
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = read_whole(out_file_);
    run.err = read_whole(err_file_);
    return run;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> ended_;
  std::filesystem::path out_file_, err_file_;
};

// Runs the program to its end; its standard output and error are kept apart in files of scratch.
inline ProgramRun run_program(const std::filesystem::path& program, const ProgramOptions& options,
                              const std::filesystem::path& scratch) {
  return StartedProgram(program, options, scratch).finish();
}

}  // namespace pimlet::test
