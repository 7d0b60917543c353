#include "platform/dynamic_library.h"

#include <dlfcn.h>
#include <link.h>

#include <cstring>

namespace pimlet::platform {
namespace {

struct Search {
  const std::string* name;
  std::string found;
};

// The path of a loaded library whose file name is the name, or the name and a version suffix.
int match_loaded(dl_phdr_info* info, size_t, void* data) {
  auto* search = static_cast<Search*>(data);
  if (info->dlpi_name == nullptr || info->dlpi_name[0] == '\0') return 0;
  const char* slash = std::strrchr(info->dlpi_name, '/');
  const char* base = slash != nullptr ? slash + 1 : info->dlpi_name;
  const std::string& name = *search->name;
  if (std::strncmp(base, name.c_str(), name.size()) != 0) return 0;
  const char next = base[name.size()];
  if (next != '\0' && next != '.') return 0;
  search->found = info->dlpi_name;
  return 1;
}

}  // namespace

std::string load_library(const std::string& file) {
  std::string target = file;
  if (file.find('/') == std::string::npos) {
    // Libraries linked into the program are already here under their versioned names; taking
    // them by path also avoids search rules that depend on which object asks.
    Search search{&file, {}};
    dl_iterate_phdr(match_loaded, &search);
    if (!search.found.empty()) target = search.found;
  }
  if (dlopen(target.c_str(), RTLD_NOW | RTLD_GLOBAL) != nullptr) return {};
  const char* reason = dlerror();
  return reason != nullptr && reason[0] != '\0' ? reason : "unknown error";
}

}  // namespace pimlet::platform
