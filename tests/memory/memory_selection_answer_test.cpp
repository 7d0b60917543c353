/*
 * Checks how a JSON memory-selection answer becomes lists of keep and fact indices, and how the
 * result of applying it is written back as JSON. A malformed shape fails with "invalid memory
 * selection", and a bad or repeated index fails with "unknown memory source". The cases therefore
 * pin which of the two messages each input earns. The recording test checks that an error replaces
 * the counts instead of sitting beside them.
 */
#include "memory/memory_selection_answer.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "text/json_parse.h"

namespace pimlet {
namespace {

using Json = nlohmann::ordered_json;
using Indices = std::vector<std::size_t>;

// An entry may be a bare number or an object holding "index" or "i". 2.0 reads as 2, but 1.5, -1,
// "1", 1e300, null and an object with both keys or neither key are refused. Extra top-level fields
// such as "extra" are ignored.
TEST(ParseMemorySelection, IndicesWithinTheOfferedLists) {
  struct Case {
    const char* selection;
    const char* error;  // nullptr: accepted
    Indices keep, facts;
  };
  // Size limits are checked before repeats: nine keep entries, or five facts with a repeated 0,
  // give the shape error rather than the index error.
  const Case cases[] = {
      {R"({"keep":[],"facts":[]})", nullptr, {}, {}},
      {R"({"keep":[{"index":0}],"facts":[{"i":1}]})", nullptr, {0}, {1}},
      {R"({"keep":[2.0,0,1],"facts":[0,2,1,3],"extra":true})", nullptr, {2, 0, 1}, {0, 2, 1, 3}},
      {R"({"keep":[1],"facts":[1]})", nullptr, {1}, {1}},
      {R"({"keep":[0,1,2,3,4,5,6,7,8],"facts":[]})", "invalid memory selection", {}, {}},
      {R"({"keep":[],"facts":[0,1,2,3,0]})", "invalid memory selection", {}, {}},
      {R"({"facts":[]})", "invalid memory selection", {}, {}},
      {R"({"keep":{},"facts":[]})", "invalid memory selection", {}, {}},
      {"null", "invalid memory selection", {}, {}},
      {"[[],[]]", "invalid memory selection", {}, {}},
      {R"({"keep":[1.5],"facts":[]})", "unknown memory source", {}, {}},
      {R"({"keep":[-1],"facts":[]})", "unknown memory source", {}, {}},
      {R"({"keep":["1"],"facts":[]})", "unknown memory source", {}, {}},
      {R"({"keep":[10],"facts":[]})", "unknown memory source", {}, {}},
      {R"({"keep":[1e300],"facts":[]})", "unknown memory source", {}, {}},
      {R"({"keep":[3,3],"facts":[]})", "unknown memory source", {}, {}},
      {R"({"keep":[],"facts":[4]})", "unknown memory source", {}, {}},
      {R"({"keep":[{"index":0,"i":1}],"facts":[]})", "unknown memory source", {}, {}},
      {R"({"keep":[{"n":0}],"facts":[]})", "unknown memory source", {}, {}},
      {R"({"keep":[{"index":"0"}],"facts":[]})", "unknown memory source", {}, {}},
      {R"({"keep":[null],"facts":[]})", "unknown memory source", {}, {}},
  };
  for (const Case& c : cases) {
    const Json selection = parse_json<Json>(c.selection);
    if (c.error != nullptr) {
      try {
        // Keep indices are checked against 10 and fact indices against 4, so keep 10 and fact 4
        // are the first values out of range.
        parse_memory_selection(selection, 10, 4);
        // ADD_FAILURE records the miss without stopping the test, so the remaining cases still
        // run.
        ADD_FAILURE() << c.selection << ": accepted";
      } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), c.error) << c.selection;
      }
      continue;
    }
    const MemorySelection result = parse_memory_selection(selection, 10, 4);
    EXPECT_EQ(result.keep, c.keep) << c.selection;
    EXPECT_EQ(result.facts, c.facts) << c.selection;
  }
}

TEST(RecordMemorySelectionResult, ErrorOrCounts) {
  ReviewOutcome outcome;
  record_memory_selection_result(outcome, true, 2, u"");
  EXPECT_EQ(*outcome.memory, parse_json<Json>(R"({"applied":true,"added":2})"));
  // The error wins over the applied flag passed as true and the count of 5. The earlier object is
  // replaced, not merged, so "added" disappears.
  record_memory_selection_result(outcome, true, 5, u"invalid memory selection");
  // Comparing the dump pins the field order as well as the content.
  EXPECT_EQ(outcome.memory->dump(), R"({"applied":false,"error":"invalid memory selection"})");
}

}  // namespace
}  // namespace pimlet
