#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_paths.h"
#include "platform/single_instance.h"

namespace pimlet::win {

// The command line's option pairs: "--name value", keyed by the name without its two hyphens; a
// later pair replaces an earlier one; other arguments are skipped and a name in the last position
// is ignored. args[0] is the program.
std::map<std::string, std::string> collect_options(const std::vector<std::string>& args);

// Exactly one argument, exactly "--verify-bundle".
bool is_verify_bundle(const std::vector<std::string>& args);

// Empty when web_root/face/index.html is a regular file, else "the jar pages (<web_root>)".
std::string find_jar_pages(const AppPaths& paths);

// Checks pages, voice resources, models, download source and update feed; prints the report to
// out. Returns the exit code: 0 "bundle ok", 1 "bundle incomplete: …".
int verify_bundle(const AppPaths& paths, std::FILE* out);

// The hand-over message a later launch sends to the running instance: show the jar.
std::string_view show_jar_message();

// The single-instance lock file "Pimlet-%016llx" and the running instance's hand-over socket beside
// it, in the runtime folder (else the data folder), and its ".url" file: the page address with the
// voice token, for a browser.
struct InstanceFiles {
  std::filesystem::path lock;
  std::filesystem::path socket;
  std::filesystem::path url;
};
InstanceFiles instance_files(const AppPaths& paths);

// What the log says of the ".url" file: its path, never its contents (the token is a secret).
std::string url_file_note(const std::filesystem::path& url_file);

// Becomes the one instance for the data folder, or hands over to the running one. The lock, when
// taken, must be kept for the life of the process.
struct InstanceClaim {
  std::unique_ptr<platform::InstanceLock> lock;
  bool handed_over = false;  // end with 0
};
InstanceClaim claim_single_instance(const AppPaths& paths);

}  // namespace pimlet::win
