#include "platform/detached_script.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

extern char** environ;

namespace pimlet::platform {

int start_detached_script(const std::filesystem::path& script, const std::vector<std::string>& arguments,
                          const std::filesystem::path& folder) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return -1;
  std::vector<std::string> store{"/bin/sh", script.string()};
  store.insert(store.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& item : store) argv.push_back(item.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  // Descriptor 3 is the pipe's read end; dup2 clears its close-on-exec flag in the child only.
  posix_spawn_file_actions_adddup2(&actions, ends[0], 3);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  const int started = ::posix_spawn(&pid, "/bin/sh", &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(ends[0]);
  if (started != 0) {
    ::close(ends[1]);
    return -1;
  }
  // The script is never waited for: it must outlive this process. Its exit status is left to init
  // once this process ends.
  return ends[1];
}

void release_script_pipe(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace pimlet::platform
