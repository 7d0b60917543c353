/*
 * Covers the rules that turn a request target into a file under the web root.
 * LoopbackTransport::safe_segment judges a path segment by segment. page_file_path drops the
 * query, maps a trailing slash to index.html and returns a relative path or nothing. valid_utf8
 * checks byte sequences at the edges of the encoding.
 */
#include "transport/page_path.h"

#include <gtest/gtest.h>

#include "transport/loopback_transport.h"

namespace pimlet::win {
namespace {

// Empty segments from repeated slashes pass. Any segment that is . or .., ends in a dot or a
// space, or holds a control byte is refused. So is one whose stem before the first dot (trailing
// spaces ignored) is a reserved device name in any letter case; com and lpt count only with one
// digit or some two-byte suffixes, so com and com10 pass.
TEST(SafeSegment, RefusedSegments) {
  const struct {
    std::string_view path;
    bool safe;
  } cases[] = {
      {"", false},
      {"/", true},
      {"/index.html", true},
      {"/sub/", true},
      {"//double//slash", true},
      {"/..", false},
      {"/a/../b", false},
      {"/.", false},
      {"/.hidden", true},
      {"/name.", false},
      {"/dir./x", false},
      {"/name ", false},
      {"/a b.js", true},
      {"/tab\tname", false},
      {std::string_view("/nul\0byte", 9), false},
      {"/con", false},
      {"/con.txt", false},
      {"/CON.tar.gz", false},
      {"/con .txt", false},  // trailing spaces of the stem do not hide it
      {"/cone.txt", true},
      {"/prn", false},
      {"/Aux.js", false},
      {"/nul.css", false},
      {"/conin$", false},
      {"/CONOUT$.x", false},
      {"/com1", false},
      {"/COM9.log", false},
      {"/com0", false},
      {"/com10", true},
      {"/com", true},
      {"/lpt3.txt", false},
      {"/lpt\xC2\xB9", false},
      {"/LPT\xC2\xB2.js", false},
      {"/com\xC2\xB3", false},
      {"/lpt\xC2\xB4", true},
      {"/sub/aux/x.js", false},
      {"/sub/auxiliary/x.js", true},
  };
  for (const auto& c : cases) EXPECT_EQ(LoopbackTransport::safe_segment(c.path), c.safe) << c.path;
}

// A target with % is refused rather than decoded, as are a backslash, a colon, a missing leading
// slash, a refused segment or bad UTF-8. Everything from ? on is dropped first, so the .. in the
// query of /app.js?v=3&x=/.. is never seen.
TEST(PageFilePath, TargetsToFiles) {
  const struct {
    std::string_view target;
    const char* path;  // null: 404
  } cases[] = {
      {"/", "index.html"},
      {"/sub/", "sub/index.html"},
      {"/sub", "sub"},
      {"/app.js?v=3&x=/..", "app.js"},
      {"/caf\xC3\xA9.html", "caf\xC3\xA9.html"},
      {"", nullptr},
      {"?x", nullptr},
      {"index.html", nullptr},
      {"/%2e%2e/secret", nullptr},
      {"/a%20b", nullptr},
      {"/a\\b", nullptr},
      {"/c:/x", nullptr},
      {"/../x", nullptr},
      {"/con.txt", nullptr},
      {"/bad\xC3", nullptr},          // truncated UTF-8
      {"/bad\xC0\xAF", nullptr},      // overlong '/'
      {"/bad\xED\xA0\x80", nullptr},  // a surrogate
  };
  for (const auto& c : cases) {
    const auto path = page_file_path(c.target);
    // A null expected path marks a target that must give nullopt; otherwise the value is compared
    // as a relative path.
    if (c.path == nullptr) {
      EXPECT_FALSE(path.has_value()) << c.target;
    } else {
      ASSERT_TRUE(path.has_value()) << c.target;
      EXPECT_EQ(*path, c.path) << c.target;
    }
  }
}

// Each row sits just inside or just outside a UTF-8 limit: the smallest two- and three-byte forms,
// the surrogate range, the largest code point, a lone continuation byte and a cut sequence.
TEST(ValidUtf8, Boundaries) {
  const struct {
    std::string_view text;
    bool valid;
  } cases[] = {
      {"plain", true},
      {"\xC2\x80", true},
      {"\xC1\xBF", false},
      {"\xE0\xA0\x80", true},
      {"\xE0\x9F\xBF", false},
      {"\xED\x9F\xBF", true},
      {"\xED\xA0\x80", false},
      {"\xF0\x90\x80\x80", true},
      {"\xF4\x8F\xBF\xBF", true},
      {"\xF4\x90\x80\x80", false},
      {"\xF5\x80\x80\x80", false},
      {"\x80", false},
      {"\xE2\x82", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_utf8(c.text), c.valid) << testing::PrintToString(c.text);
}

}  // namespace
}  // namespace pimlet::win
