#pragma once

// The picture bytes of the jar's collection in the data folder: images/<seq>.bin, one file a picture.
// A file is written before images.json names it and removed only once a list without it is on disk,
// so a listed picture never lacks its bytes; a kill in between leaves a file that no list names, which
// the next start or the next save of the list removes.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace pimlet {

class PictureStore;

// The seq of a file name of the store's own making: decimal digits without a leading zero, in 32
// bits, and ".bin". Anything else (a temporary file, "007.bin", a name of the user's) is not one.
std::optional<std::int32_t> picture_file_seq(std::string_view name);

// Whether PictureStore::load reads the text as a list: no text (no list yet) or a JSON object. Any
// other text gives an empty store that says nothing of the pictures on disk.
bool is_picture_list(std::string_view text);

// Every seq that a row, an award or an action of the store names, sorted, each once: the pictures
// whose bytes stay.
std::vector<std::int32_t> named_picture_seqs(const PictureStore& store);

// The largest seq that a "N.bin" in the folder names, or 0: every such file keeps its seq, so no
// new picture is written over it.
std::int32_t largest_picture_file_seq(const std::filesystem::path& images);

// True while a picture list set aside as unusable (images.json.bad-...) lies in the data folder.
bool picture_list_set_aside(const std::filesystem::path& data_dir);

// Removes from the folder every regular file of the store's naming whose seq is below `below` and not
// in `named` (sorted). Seqs from `below` on may belong to an upload whose list is still being saved.
// A file that cannot be removed is left for the next sweep.
void remove_unlisted_pictures(const std::filesystem::path& images, const std::vector<std::int32_t>& named,
                              std::int64_t below);

}  // namespace pimlet
