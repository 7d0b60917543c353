/*
 * Maps a path to a content type from the suffix of its final name, matched exactly against a fixed
 * table and falling back to "application/octet-stream". The filesystem overload passes the path's
 * native string to the text overload.
 */
#include "transport/mime_type.h"

namespace pimlet::win {

std::string_view mime_type(std::string_view path) {
  const auto slash = path.find_last_of('/');
  // Only the last segment is searched for a dot, so in "a.b/readme" the dot in the folder name
  // gives no extension.
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  // The extension keeps its dot and starts at the last one: "app.min.js" gives ".js", and a name
  // ending in '.' gives ".", which matches nothing.
  const std::string_view extension = name.substr(dot);
  static constexpr struct {
    std::string_view extension;
    std::string_view type;
  } kTypes[] = {
      {".html", "text/html"},        {".mjs", "text/javascript"}, {".js", "text/javascript"}, {".css", "text/css"},
      {".json", "application/json"}, {".svg", "image/svg+xml"},   {".png", "image/png"},      {".jpg", "image/jpeg"},
      {".woff2", "font/woff2"},      {".wav", "audio/wav"},       {".mp3", "audio/mpeg"},     {".webp", "image/webp"},
      {".glb", "model/gltf-binary"}, {".md", "text/markdown"},
  };
  for (const auto& entry : kTypes) {
    if (entry.extension == extension) return entry.type;
  }
  return "application/octet-stream";
}

std::string_view mime_type(const std::filesystem::path& path) { return mime_type(std::string_view(path.native())); }

}  // namespace pimlet::win
