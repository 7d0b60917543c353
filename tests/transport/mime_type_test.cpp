/*
 * Checks that mime_type picks a content type from the last extension of the final path component
 * only. The match is case-sensitive against a fixed set, and anything else falls back to
 * application/octet-stream. Each row goes through both the string_view and the
 * std::filesystem::path overloads.
 */
#include "transport/mime_type.h"

#include <gtest/gtest.h>

namespace pimlet::win {
namespace {

TEST(MimeType, LastExtensionExactly) {
  const struct {
    std::string_view path;
    std::string_view type;
  } cases[] = {
      {"index.html", "text/html"},
      {"a/b/module.mjs", "text/javascript"},
      {"app.js", "text/javascript"},
      {"s.css", "text/css"},
      {"d.json", "application/json"},
      {"i.svg", "image/svg+xml"},
      {"p.png", "image/png"},
      {"p.jpg", "image/jpeg"},
      {"f.woff2", "font/woff2"},
      {"s.wav", "audio/wav"},
      {"s.mp3", "audio/mpeg"},
      {"p.webp", "image/webp"},
      {"m.glb", "model/gltf-binary"},
      {"r.md", "text/markdown"},
      {".html", "text/html"},
      {"INDEX.HTML", "application/octet-stream"},  // case matters
      {"p.jpeg", "application/octet-stream"},
      {"a.html.gz", "application/octet-stream"},
      {"a.gz.html", "text/html"},
      {"dir.js/file", "application/octet-stream"},
      {"noext", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mime_type(c.path), c.type) << c.path;
    // The path overload must give the same answer as the string form for every row, including the
    // empty path and a name that is only an extension.
    EXPECT_EQ(mime_type(std::filesystem::path(std::string(c.path))), c.type) << c.path;
  }
}

}  // namespace
}  // namespace pimlet::win
