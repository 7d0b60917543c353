/*
 * Tests the world tables against the personality tables they mirror: the verb table is the same
 * object, and the object and routine rows match field by field. It also checks the seven routine
 * rows with their letters and targets, and the phrases that is_stop_request accepts as a request
 * to stop talking.
 */
#include "life/jar_world_tables.h"

#include <gtest/gtest.h>

#include <string>

#include "text/js_string.h"

namespace pimlet {
namespace {

TEST(JarWorldTables, RowsFollowThePersonalityTables) {
  // The verb, object name and routine line rows are those of the personality tables, in their order.
  EXPECT_EQ(&jar_verb_table, &action_words);
  // The loop runs over the world table's length and indexes the names table with the same
  // positions, so the two must line up row for row.
  for (std::size_t i = 0; i < jar_object_table.size(); ++i) {
    EXPECT_EQ(jar_object_table[i].id, jar_object_names[i].target);
    EXPECT_EQ(jar_object_table[i].name, jar_object_names[i].text);
  }
  for (std::size_t i = 0; i < routine_outcome_table.size(); ++i) {
    EXPECT_EQ(routine_outcome_table[i].routine, routine_narrations[i].routine);
    EXPECT_EQ(routine_outcome_table[i].line, routine_narrations[i].narration);
  }
  // Spot checks by position: moving a row changes these results.
  EXPECT_EQ(jar_object_table[0].id, "t8");
  EXPECT_EQ(jar_object_table[8].id, "t6");
  EXPECT_EQ(jar_object_table[4].senses.size(), 3u);
}

TEST(JarWorldTables, RoutinesKeepTheirLettersAndTargets) {
  struct Case {
    const char* routine;
    const char* letter;
    const char* target;
  };
  const Case cases[] = {{"meal", "E", "t2"}, {"drink", "R", "t3"},      {"pee", "U", "t5"}, {"nap", "Y", "t4"},
                        {"bone", "P", "t0"}, {"boneReturn", "P", "t0"}, {"toy", "P", "t1"}};
  // Exactly seven routine rows, in this order.
  ASSERT_EQ(std::size(cases), routine_outcome_table.size());
  for (std::size_t i = 0; i < routine_outcome_table.size(); ++i) {
    EXPECT_EQ(routine_outcome_table[i].routine, cases[i].routine);
    EXPECT_EQ(routine_outcome_table[i].letter, cases[i].letter);
    EXPECT_EQ(routine_outcome_table[i].target, cases[i].target);
  }
  // bone and boneReturn share a letter and a target, but their lines must differ.
  EXPECT_NE(routine_outcome_table[4].line, routine_outcome_table[5].line);
}

TEST(JarWorldTables, StopRequests) {
  struct Case {
    const char* words;
    bool stop;
  };
  // The accepted phrases tolerate case, curly apostrophes, ellipses, trailing punctuation, runs of
  // spaces, a non-breaking space, a trailing newline and a leading "pimlet" or "please". A
  // negation, an extra word before or after "shut up", text after a newline and empty input are
  // all rejected.
  const Case cases[] = {
      {"Pimlet, that's enough.", true}, {"please shut up", true},         {"That\u2019s enough!!", true},
      {"that is enough, please", true}, {"  SHUT   UP\u2026 ", true},     {"pimlet please thats enough?!", true},
      {"\u00a0that's enough\n", true},  {"that's not enough", false},     {"ok shut up", false},
      {"shut up dog", false},           {"that's enough\nreally", false}, {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_stop_request(js_text::utf8_to_utf16(c.words)), c.stop) << c.words;
  }
}

}  // namespace
}  // namespace pimlet
