#pragma once

// A small model set laid out as a download base: the files, and "manifest.json" and
// "manifest-e4b.json" listing them with their sizes and digests.

#include <filesystem>
#include <string>
#include <vector>

namespace pimlet::test {

struct ServedFile {
  std::string path;
  std::string bytes;
};

// Every entry a models folder needs, the ear's two decoders among them; the first file is large
// enough for several progress reports.
std::vector<ServedFile> small_model_set();

// Writes the files below root and the two manifests naming them.
void serve_model_set(const std::filesystem::path& root, const std::vector<ServedFile>& files);

}  // namespace pimlet::test
