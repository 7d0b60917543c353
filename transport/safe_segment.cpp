/*
 * Checks every '/'-separated segment of a page path against Windows naming rules. safe_segment
 * splits the path and skips empty segments. bad_segment refuses trailing dots or spaces and
 * control bytes. reserved_stem refuses device names, whatever follows the first dot.
 */
#include "transport/loopback_transport.h"

#include <algorithm>
#include <string>

#include "text/ascii_text.h"

namespace pimlet::win {

namespace {

// Names that Windows maps to devices whatever their extension; refused everywhere so the page
// folder behaves the same on every system.
bool reserved_stem(std::string_view segment) {
  // The stem is the text before the first dot, lowercased, with trailing spaces removed. "NUL
  // .txt" and "aux.tar.gz" both give reserved stems.
  std::string stem = ascii_lower(segment.substr(0, segment.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul" || stem == "conin$" || stem == "conout$") {
    return true;
  }
  // "com" alone and "com10" pass; "com1" and "lpt9" are refused.
  if (stem.size() < 4 || !(stem.starts_with("com") || stem.starts_with("lpt"))) return false;
  const std::string_view tail = std::string_view(stem).substr(3);
  if (tail.size() == 1) return tail[0] >= '0' && tail[0] <= '9';
  return tail == "\xC2\xB9" || tail == "\xC2\xB2" || tail == "\xC2\xB3";  // superscript 1, 2, 3
}

bool bad_segment(std::string_view segment) {
  // The segment is never empty here, because safe_segment skips empty ones before calling.
  if (segment.back() == '.' || segment.back() == ' ') return true;
  for (const char c : segment) {
    if (static_cast<unsigned char>(c) < 0x20) return true;
  }
  return reserved_stem(segment);
}

}  // namespace

bool LoopbackTransport::safe_segment(std::string_view path) {
  if (path.empty()) return false;
  std::size_t start = 0;
  // The loop runs until start passes the end, so the last segment is checked too. For "/a/", the
  // segments are "", "a" and "", and only "a" is tested.
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view segment = path.substr(start, end - start);
    if (!segment.empty() && bad_segment(segment)) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace pimlet::win
