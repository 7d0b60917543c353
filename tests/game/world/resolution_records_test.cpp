/*
 * Tests the records that describe how a target was resolved: the resolution record, the ambiguity
 * record with candidate summaries, entity deduplication by id, and confidence clamping. Outputs
 * are compared as dump text, so member order is checked as well as values.
 */
#include "game/world/resolution_records.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <string>

#include "text/json_parse.h"

namespace pimlet::game {
namespace {

Json parse(const std::string& text) { return parse_json<Json>(text); }

TEST(ResolutionRecords, Records) {
  EXPECT_EQ(make_resolution(nullptr, 0, u"pointing", {}).dump(),
            R"({"target":null,"confidence":0.0,"strategy":"pointing","candidates":[]})");

  const Json a = parse(R"({"id":"a:1","name":"Apple"})");
  const Json b = parse(R"({"id":0,"refId":"ref:12"})");
  // Candidates are copied whole with nulls skipped, whereas the ambiguity summaries turn a null
  // into empty id and name, and fall back to refId for both when the id is not text.
  EXPECT_EQ(make_resolution(&a, 0.9, u"lookTarget", {&a, nullptr, &b}).dump(),
            R"({"target":{"id":"a:1","name":"Apple"},"confidence":0.9,"strategy":"lookTarget","candidates":[)"
            R"({"id":"a:1","name":"Apple"},{"id":0,"refId":"ref:12"}]})");
  EXPECT_EQ(make_ambiguity({&a, nullptr, &b}, u"close_target_scores").dump(),
            R"({"reason":"close_target_scores","candidates":[{"id":"a:1","name":"Apple"},{"id":"","name":""},)"
            R"({"id":"ref:12","name":"ref:12"}]})");
  EXPECT_EQ(candidate_summary(nullptr).dump(), R"({"id":"","name":""})");
  const Json bare = parse(R"({"name":"Nobody"})");
  EXPECT_EQ(candidate_summary(&bare).dump(), R"({"id":"","name":"Nobody"})");
}

// unique_entities drops nulls, non-objects and records with neither id nor refId, and keeps the
// first of ids equal when case is ignored.
TEST(ResolutionRecords, UniqueEntitiesAndConfidence) {
  const Json list = parse(R"([{"id":"Actor:7","n":1},{"id":"b"},{"id":"actor:7","n":2},{"tags":[]},false,
      {"name":"B"},{"refId":"x"}])");
  std::vector<const Json*> pointers = {nullptr};
  for (const Json& element : list) pointers.push_back(&element);
  std::string kept;
  for (const Json* entity : unique_entities(pointers)) kept += entity->dump() + ";";
  EXPECT_EQ(kept, R"({"id":"Actor:7","n":1};{"id":"b"};{"refId":"x"};)");

  // A readable number clamps to 0.55 through 0.9, 0.95 giving 0.9 and 0.3 giving 0.55. Zero, a
  // missing member, unreadable text or null use the fallback, which for {} with 0.5 also ends at
  // 0.55.
  const struct {
    const char* value;
    double fallback;
    double expected;
  } cases[] = {
      {R"({"confidence":0.95})", 0.5, 0.9},
      {R"({"confidence":0.3})", 0.5, 0.55},
      {R"({"confidence":0})", 0.6, 0.6},
      {R"({})", 0.5, 0.55},
      {R"({"confidence":"0.7"})", 0.5, 0.7},
      {R"({"confidence":"high"})", 0.8, 0.8},
      {R"(null)", 0.75, 0.75},
      {R"({"confidence":0.55})", 0.6, 0.55},
  };
  for (const auto& c : cases) {
    const Json value = parse(c.value);
    EXPECT_DOUBLE_EQ(clamped_confidence(&value, c.fallback), c.expected) << c.value;
  }
  EXPECT_DOUBLE_EQ(clamped_confidence(nullptr, 0.7), 0.7);
}

}  // namespace
}  // namespace pimlet::game
