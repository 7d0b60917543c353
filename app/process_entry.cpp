/*
 * Handles process-level start-up work. It parses "--name value" options and runs the
 * --verify-bundle check, which prints a report and returns an exit code. It also claims the
 * single-instance lock. The lock, socket and URL file paths all derive from instance_key of the
 * app paths, in the runtime directory or else the data directory. When another process holds the
 * lock, the claim hands it a show-jar message over the socket instead of taking ownership.
 */
#include "app/process_entry.h"

#include <cinttypes>
#include <system_error>

#include "app/model_files.h"
#include "app/model_profile.h"
#include "install/model_locator.h"
#include "install/update_feed.h"
#include "platform/folders.h"

namespace pimlet::win {
namespace {

void append_missing(std::string& missing, const std::string& what) {
  if (!missing.empty()) missing += "; ";
  missing += what;
}

void print_row(std::FILE* out, const char* name, const std::string& value) {
  std::fprintf(out, "%-16s %s\n", name, value.c_str());
}

}  // namespace

std::map<std::string, std::string> collect_options(const std::vector<std::string>& args) {
  std::map<std::string, std::string> options;
  // args[0] is the program, so fewer than three entries cannot hold a name and value pair.
  if (args.size() < 3) return options;
  // Only while an argument still follows, so a name in the last position has no value.
  for (std::size_t i = 1; i + 1 < args.size(); ++i) {
    const std::string& arg = args[i];
    // For {"pimlet", "--port", "80", "x", "--debug"} the result is {"port": "80"}: "x" is skipped
    // and "--debug" in the last position is dropped. A bare "--" is never a name. A repeated name
    // keeps its later value.
    if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
      options[arg.substr(2)] = args[i + 1];
      ++i;
    }
  }
  return options;
}

// Only an argument list of exactly the program plus "--verify-bundle" counts.
bool is_verify_bundle(const std::vector<std::string>& args) { return args.size() == 2 && args[1] == "--verify-bundle"; }

std::string find_jar_pages(const AppPaths& paths) {
  std::error_code ec;
  // An empty result means the page was found. Otherwise the result is a description for the
  // missing list.
  if (std::filesystem::is_regular_file(paths.web_root / "face" / "index.html", ec)) return {};
  return "the jar pages (" + paths.web_root.string() + ")";
}

int verify_bundle(const AppPaths& paths, std::FILE* out) {
  std::string missing = find_jar_pages(paths);
  const std::filesystem::path vad = paths.resources_dir / "a0.dat";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(vad, ec))
    append_missing(missing, "the native VAD resource (" + vad.string() + ")");
  std::string models_missing;
  const auto models = locate_models(required_model_entries(), paths, models_missing, MacModel::gemma12b);
  const std::string download_base = models_download_base();
  // Missing models are an error only when no download base is built in; otherwise the first run
  // fetches them.
  if (!models && download_base.empty()) append_missing(missing, models_missing);
  // Named once a model set is at hand: a real one gives them, or says where they came with it.
  if (models) {
    const std::string resources = missing_resource_files(paths.resources_dir, *models);
    if (!resources.empty()) append_missing(missing, resources);
  }
  // Every missing item is listed, separated by "; ", before exit code 1.
  if (!missing.empty()) {
    std::fprintf(out, "bundle incomplete: %s\n", missing.c_str());
    std::fflush(out);
    return 1;
  }
  print_row(out, "web", paths.web_root.string());
  print_row(out, "vad", vad.string());
  if (models) {
    print_row(out, "models", models->string());
  } else {
    std::fprintf(out, "%-16s %s (first run downloads them from %s)\n", "models", paths.models_dir.c_str(),
                 download_base.c_str());
  }
  const std::string feed = update_feed_base();
  print_row(out, "updates", feed.empty() ? "not built in" : feed);
  std::fprintf(out, "bundle ok\n");
  std::fflush(out);
  return 0;
}

std::string_view show_jar_message() { return "Pimlet.ShowJar"; }

InstanceFiles instance_files(const AppPaths& paths) {
  char name[32];
  // The name is "Pimlet-" plus 16 zero-padded hex digits, 23 characters, which fits in 32.
  std::snprintf(name, sizeof name, "Pimlet-%016" PRIx64, instance_key(paths));
  std::filesystem::path folder = platform::runtime_dir();
  if (folder.empty()) folder = paths.data_dir;
  return {folder / name, folder / (std::string(name) + ".sock"), folder / (std::string(name) + ".url")};
}

std::string url_file_note(const std::filesystem::path& url_file) {
  return "the address with its voice token is in " + url_file.string();
}

InstanceClaim claim_single_instance(const AppPaths& paths) {
  const InstanceFiles files = instance_files(paths);
  InstanceClaim claim;
  claim.lock = std::make_unique<platform::InstanceLock>(files.lock);
  // In the failed state the start goes on with no lock held. In the taken state the lock object is
  // dropped and handed_over is set whether or not the message arrives.
  switch (claim.lock->state()) {
    case platform::InstanceLock::State::owned:
      break;
    case platform::InstanceLock::State::failed:
      std::fprintf(stderr, "Native preview: single-instance mutex failed (%lu)\n",
                   static_cast<unsigned long>(claim.lock->error()));
      std::fprintf(stderr, "Native preview: single-instance check failed; continuing\n");
      claim.lock.reset();
      break;
    case platform::InstanceLock::State::taken: {
      claim.lock.reset();
      claim.handed_over = true;
      const platform::HandOverResult result = platform::hand_over(files.socket, show_jar_message());
      if (result.delivered) {
        std::fprintf(stderr, "Native preview: already running (pid %lu); showing its jar (%s)\n", result.pid,
                     url_file_note(files.url).c_str());
      } else {
        std::fprintf(stderr, "Native preview: already running; its jar window is not up yet\n");
      }
      break;
    }
  }
  return claim;
}

}  // namespace pimlet::win
