#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace pimlet {

// Reading a download list: the JSON document that names every file of a download set with its
// size and SHA-256 digest, and the parts a large file is fetched in. It comes from the network, so
// every reader takes any shape and falls back to an empty value.

// The root of a download list: an object whose "files" is an array. Throws std::runtime_error
// "The download list could not be read." for anything else, including JSON nested too deep.
nlohmann::json read_manifest(std::string_view body);

// True when every file of the list carries a well-formed "sha256", and every part that gives one
// a well-formed one. Checked before anything is fetched: a missing file digest would read as "",
// which an unusable hasher's empty digest would equal.
// When not, `unusable` (if given) gets the "path" of the first file at fault.
bool manifest_digests_valid(const nlohmann::json& files, std::string* unusable = nullptr);

// The string under `key`, or "" when the element is not an object, the key is missing or its
// value is not a string.
std::string json_string_field(const nlohmann::json& element, std::string_view key);

// A non-negative JSON integer under `key`; 0 for a negative one, a fraction or exponent, a string,
// a boolean, null or a missing key.
std::uint64_t json_size_field(const nlohmann::json& element, std::string_view key);

// The "payload" of the list, "models" when missing. Throws nlohmann::json::type_error when it is
// present but not a string.
std::string manifest_payload(const nlohmann::json& root);

// True when some element of `files` has exactly this "path".
bool manifest_lists_path(const nlohmann::json& files, std::string_view name);

// True when a file's "path" could leave the set's folder or name something other than a plain
// file below it: empty, holding "..", ":" or "\", beginning with "/", holding a control
// character, or with an empty or "." folder name.
bool is_unsafe_path(std::string_view path);

// True when a part's "name" is not a plain file name: empty, ".", holding "/", "..", ":", "\" or
// a control character.
bool is_unsafe_part_name(std::string_view name);

// True when the text is a SHA-256 digest as the lists carry it: 64 lowercase hexadecimal digits.
// A file must have one; an empty digest (missing, or the hasher failed) never matches.
bool is_sha256_hex(std::string_view text);

// True when every model entry the program needs exists under the folder (UTF-8), as a file or a
// folder: "asr", "smart-turn.onnx", "gemma", "gemma-assistant", "pocket/models", "pocket/voices".
bool models_complete(std::string_view folder);

}  // namespace pimlet
