/*
 * Exercises PictureStore end to end: lenient loading of counters and rows, strict type errors for
 * mistyped records, JSON round-trips, the page list, and id mapping (an id is "i" plus seq minus
 * one). It also covers upload checks and collection limits, seq allocation that never reuses a
 * stored seq, keyed award pictures, inspection updates, display and removal on the easel, page
 * actions with a bounded log, and clear. Picture bytes never live in the store: they go through
 * PictureStoreHooks. PictureFiles records each write and delete the store asks for, so tests can
 * check side effects and make writes fail.
 */
#include "life/picture_store.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/failure.h"
#include "text/js_string.h"
#include "text/text_catalog.h"

namespace pimlet {
namespace {

using test::failure;
using Bytes = std::vector<std::uint8_t>;

// These texts are matched exactly against the messages the store throws.
constexpr const char* kBadPicture = "Use a JPEG, PNG or WebP image up to 8 MB.";
constexpr const char* kFull = "The picture collection is full. Remove a picture first.";

// The owner's side of the store: picture files in memory, a clock, and a write that can be made to fail.
struct PictureFiles {
  // Written picture bytes, keyed by the seq the store passed to the write hook.
  std::map<std::int32_t, Bytes> files;
  // Seqs passed to the delete hook, in call order.
  std::vector<std::int32_t> deleted;
  // When set, the write hook throws before storing anything.
  bool fail_writes = false;
  // Counts calls to the write hook, including ones that throw.
  int writes = 0;

  // The clock is fixed so created times can be checked. The lambdas capture this, so a
  // PictureFiles must outlive any store built from its hooks.
  PictureStoreHooks hooks() {
    return {[] { return 1700000000000.0; },
            [this](std::int32_t seq, std::span<const std::uint8_t> data) {
              ++writes;
              if (fail_writes) throw std::runtime_error("The picture could not be saved.");
              files[seq] = Bytes(data.begin(), data.end());
            },
            [this](std::int32_t seq) {
              deleted.push_back(seq);
              files.erase(seq);
            }};
  }
};

// Lists ids in rows() order, marking the displayed row with "*".
std::vector<std::string> ids_of(const PictureStore& store) {
  std::vector<std::string> ids;
  for (const StoredPicture& row : store.rows()) ids.push_back(row.id + (row.displayed ? "*" : ""));
  return ids;
}

// A store whose rows have the given seqs (file order), the first of them on the easel when shown is set.
std::string rows_json(const std::vector<int>& seqs, std::uint64_t bytes_each, bool shown_first) {
  // nextSeq 1000 means the next upload gets seq 1000, which is id i999.
  nlohmann::ordered_json root = {{"nextSeq", 1000}, {"rows", nlohmann::ordered_json::array()}};
  for (std::size_t i = 0; i < seqs.size(); ++i) {
    root["rows"].push_back({{"seq", seqs[i]},
                            {"status", "ready"},
                            {"summary", "row " + std::to_string(seqs[i])},
                            {"bytes", bytes_each},
                            {"displayed", shown_first && i == 0}});
  }
  return root.dump();
}

TEST(PictureStore, EmptyAndUnreadableTextGiveAnEmptyStore) {
  // Text that is empty, not JSON, not an object, truncated or nested 100000 deep must all fall
  // back to an empty store with nextSeq 1 rather than throw.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  for (const std::string& text : {std::string(), std::string("not json"), std::string("[1,2]"), std::string("\"x\""),
                                 std::string(R"({"rows":[)"), deep}) {
    const PictureStore store = PictureStore::load({}, text);
    EXPECT_EQ(store.to_json(), R"({"nextSeq":1,"rows":[],"awards":[],"actions":[]})") << text.substr(0, 20);
    EXPECT_TRUE(store.page_json().empty());
  }
}

TEST(PictureStore, LoadsCountersAndRowsLeniently) {
  struct Case {
    const char* text;
    std::int32_t next_seq;
  };
  // A numeric string is parsed, fractions truncate toward zero, and out-of-range values clamp to
  // the int32 limits. A missing field or an unreadable string gives 1, null and [] give 0, and
  // true gives 1.
  const Case cases[] = {
      {R"({"nextSeq":"7"})", 7},           {R"({"nextSeq":null})", 0},  {R"({})", 1},
      {R"({"nextSeq":3.9})", 3},           {R"({"nextSeq":-3.9})", -3}, {R"({"nextSeq":"seven"})", 1},
      {R"({"nextSeq":1e12})", 2147483647}, {R"({"nextSeq":-1e300})", -2147483647 - 1},
      {R"({"nextSeq":true})", 1},          {R"({"nextSeq":[]})", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(PictureStore::load({}, c.text).next_seq(), c.next_seq) << c.text;

  const PictureStore store = PictureStore::load({}, R"({"rows":[
      {"seq":2,"status":"inspecting","summary":"two"},
      {"status":"failed"},
      {"seq":5,"status":"whatever","bytes":1e30},
      {"seq":2,"status":"ready","summary":"two again","bytes":-1},
      {"seq":1e12,"created":12.5,"displayed":true},
      {"seq":-2147483648}],
      "awards":[{"key":"k","seq":5},{}],"actions":[{"seq":2,"verb":"display"}]})");
  struct Row {
    const char* id;
    std::int32_t seq;
    const char* status;
    const char16_t* summary;
    std::uint64_t bytes;
  };
  // Rows come back ordered by seq from highest to lowest, and two rows with seq 2 are both kept in
  // file order. "inspecting" becomes "pending", while an unknown status is kept as written. A
  // missing seq becomes 0 (id i-1), and a 1e12 seq clamps to the int32 maximum. Bytes of 1e30
  // saturate at the uint64 maximum, and -1 becomes 0.
  const Row rows[] = {
      {"i2147483646", 2147483647, "pending", u"", 0},
      {"i4", 5, "whatever", u"", std::numeric_limits<std::uint64_t>::max()},
      {"i1", 2, "pending", u"two", 0},
      {"i1", 2, "ready", u"two again", 0},
      {"i-1", 0, "failed", u"", 0},
      {"i-2147483649", -2147483647 - 1, "pending", u"", 0},
  };
  ASSERT_EQ(store.rows().size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const StoredPicture& row = store.rows()[i];
    EXPECT_EQ(row.id, rows[i].id) << i;
    EXPECT_EQ(row.seq, rows[i].seq) << i;
    EXPECT_EQ(row.status, rows[i].status) << i;
    EXPECT_EQ(row.summary, rows[i].summary) << i;
    EXPECT_EQ(row.bytes, rows[i].bytes) << i;
  }
  EXPECT_TRUE(store.rows()[0].displayed);
  EXPECT_EQ(store.rows()[0].created, 12.5);
  ASSERT_EQ(store.awards().size(), 2u);
  // An empty award object loads with an empty key and seq 0 rather than being dropped.
  EXPECT_EQ(store.awards()[1].key, "");
  EXPECT_EQ(store.awards()[1].seq, 0);
  ASSERT_EQ(store.actions().size(), 1u);
  EXPECT_EQ(store.actions()[0].verb, "display");
}

TEST(PictureStore, RecordsOfTheWrongTypeFailLoading) {
  // Unlike nextSeq, a field inside a record with the wrong JSON type, such as a seq given as a
  // string or null, aborts the load with nlohmann's type_error.
  for (const char* text : {R"({"rows":["x"]})", R"({"rows":[{"seq":"3"}]})", R"({"rows":[{"seq":null}]})",
                           R"({"rows":[{"status":1}]})", R"({"rows":[{"displayed":"true"}]})",
                           R"({"rows":[{"bytes":"9"}]})", R"({"rows":[{"summary":["a"]}]})", R"({"awards":[1]})",
                           R"({"awards":[{"key":3}]})", R"({"actions":[{"verb":1}]})", R"({"actions":[[]]})"}) {
    EXPECT_THROW(PictureStore::load({}, text), nlohmann::json::type_error) << text;
  }
}

TEST(PictureStore, WritesTheFileAndThePageList) {
  const std::string text =
      R"({"nextSeq":9,"rows":[{"seq":3,"mime":"image/png","status":"ready","error":"","summary":"caf\u00e9 \"3\"",)"
      R"("description":"d","created":5.0,"bytes":10,"displayed":true},{"seq":1,"mime":"image/jpeg","status":"failed",)"
      R"("error":"Picture bytes are missing","summary":"one","description":"","created":1700000000000.0,"bytes":0,)"
      R"("displayed":false}],"awards":[{"key":"cinderlane-selfie","seq":3}],"actions":[{"seq":3,"verb":"display"}]})";
  const PictureStore store = PictureStore::load({}, text);
  // Output matches the input re-serialised: field order and values are kept, and non-ASCII text is
  // written as UTF-8 rather than escaped.
  EXPECT_EQ(store.to_json(), nlohmann::ordered_json::parse(text).dump());
  EXPECT_NE(store.to_json().find("café"), std::string::npos);
  EXPECT_EQ(PictureStore::load({}, store.to_json()).to_json(), store.to_json());

  // The page list runs newest seq first and carries only id, summary, status, error and displayed.
  const PictureStore order = PictureStore::load({}, rows_json({3, 1, 2}, 1, false));
  EXPECT_EQ(order.page_json().dump(),
            R"([{"id":"i2","summary":"row 3","status":"ready","error":"","displayed":false},)"
            R"({"id":"i1","summary":"row 2","status":"ready","error":"","displayed":false},)"
            R"({"id":"i0","summary":"row 1","status":"ready","error":"","displayed":false}])");
}

TEST(PictureStore, PictureIds) {
  // Ids are computed without int32 overflow, so the lowest seq gives i-2147483649.
  const std::pair<std::int32_t, const char*> ids[] = {
      {1, "i0"}, {12, "i11"}, {0, "i-1"}, {2147483647, "i2147483646"}, {-2147483647 - 1, "i-2147483649"}};
  for (const auto& [seq, id] : ids) EXPECT_EQ(picture_id(seq), id);

  // Parsing needs a lowercase "i" followed only by digits, and any number of leading zeros is
  // accepted. The result plus one must fit an int32, so i2147483647 fails. Every failure returns
  // -1.
  const std::pair<std::string, std::int32_t> parsed[] = {
      {"i0", 1},  {"i007", 8}, {"i7", 8},  {"i2147483646", 2147483647}, {"i", -1},
      {"I3", -1}, {"i3a", -1}, {"i-1", -1}, {"x3", -1}, {"i2147483647", -1},
      {"", -1},   {"i 3", -1}, {"i" + std::string(30, '9'), -1}, {"i" + std::string(30, '0') + "5", 6}};
  for (const auto& [id, seq] : parsed) EXPECT_EQ(parse_picture_id(id), seq) << id;
}

TEST(PictureStore, UploadChecks) {
  struct Case {
    std::size_t size;
    const char* mime;
    const char* message;
  };
  // The size must be between 1 byte and exactly 8 MiB (8388608), and the MIME type must be
  // lowercase image/jpeg, image/png or image/webp.
  const Case cases[] = {
      {8388608, "image/jpeg", ""}, {1, "image/webp", ""},         {8388609, "image/png", kBadPicture},
      {0, "image/png", kBadPicture}, {5, "IMAGE/PNG", kBadPicture}, {5, "image/gif", kBadPicture},
      {5, "", kBadPicture},
  };
  for (const Case& c : cases) {
    PictureFiles files;
    PictureStore store = PictureStore::load(files.hooks(), "");
    const Bytes data(c.size, 7);
    EXPECT_EQ(failure([&] { store.add(data, c.mime); }), c.message) << c.size << " " << c.mime;
    // A refused upload adds no row and never reaches the write hook.
    EXPECT_EQ(store.rows().size(), *c.message ? 0u : 1u);
    EXPECT_EQ(files.writes, *c.message ? 0 : 1);
  }
}

TEST(PictureStore, CollectionLimitsLeaveAwardsOut) {
  std::vector<int> hundred;
  for (int seq = 1; seq <= 100; ++seq) hundred.push_back(seq);
  nlohmann::ordered_json with_award = nlohmann::ordered_json::parse(rows_json(hundred, 1, false));
  with_award["awards"] = {{{"key", "a"}, {"seq", 100}}};
  std::vector<int> ninety_nine(hundred.begin(), hundred.end() - 1);
  struct Case {
    std::string text;
    std::size_t size;
    const char* message;
  };
  // The limit of 100 applies to uploads only: an award row does not count, so the store with an
  // award accepts a new upload. Byte totals may reach exactly 128 MiB: 134217000 + 728 = 134217728
  // is accepted, and one byte more is refused.
  const Case cases[] = {
      {rows_json(hundred, 1, false), 1, kFull},
      {with_award.dump(), 1, ""},
      {rows_json(ninety_nine, 1, false), 1, ""},
      {rows_json({1}, 134217000, false), 729, kFull},
      {rows_json({1}, 134217000, false), 728, ""},
      // Byte counts from a damaged file must not wrap round to a small total.
      {R"({"rows":[{"seq":1,"bytes":1e30},{"seq":2,"bytes":1e30}]})", 1, kFull},
      {R"({"rows":[{"seq":1,"bytes":18446744073709551615}]})", 1, kFull},
  };
  for (const Case& c : cases) {
    PictureStore store = PictureStore::load({}, c.text);
    const std::size_t before = store.rows().size();
    EXPECT_EQ(failure([&] { store.add(Bytes(c.size, 1), "image/png"); }), c.message) << c.text.substr(0, 60);
    EXPECT_EQ(store.rows().size(), before + (*c.message ? 0 : 1));
  }
}

TEST(PictureStore, UploadStandsAloneOnTheEasel) {
  PictureFiles files;
  PictureStore store = PictureStore::load(files.hooks(), rows_json({2, 1}, 1, true));
  store.display("i0");
  const std::string id = store.add(Bytes{1, 2, 3}, "image/jpeg");
  // A new upload takes seq 1000 from nextSeq, goes to the front and takes the easel, so i0,
  // displayed just before, is no longer shown.
  EXPECT_EQ(id, "i999");
  EXPECT_EQ(ids_of(store), (std::vector<std::string>{"i999*", "i1", "i0"}));
  const StoredPicture& row = store.rows()[0];
  EXPECT_EQ(row.status, "pending");
  EXPECT_EQ(row.summary, u"picture awaiting inspection");
  EXPECT_EQ(row.created, 1700000000000.0);
  EXPECT_EQ(row.bytes, 3u);
  // The bytes are written under the seq, not the id.
  EXPECT_EQ(files.files.at(1000), (Bytes{1, 2, 3}));
  EXPECT_EQ(store.next_seq(), 1001);
}

TEST(PictureStore, FailedWriteAddsNothingButUsesTheSeq) {
  PictureFiles files;
  PictureStore store = PictureStore::load(files.hooks(), rows_json({1}, 1, true));
  files.fail_writes = true;
  const std::string before = store.to_json();
  // The hook's exception passes through unchanged, and no row or award is added.
  EXPECT_EQ(failure([&] { store.add(Bytes{1}, "image/png"); }), "The picture could not be saved.");
  EXPECT_EQ(failure([&] { store.add_award("k", Bytes{1}, "image/png", u"s", u"d"); }),
            "The picture could not be saved.");
  // The picture that stood on the easel is still there, and still shown.
  EXPECT_EQ(ids_of(store), (std::vector<std::string>{"i0*"}));
  EXPECT_TRUE(files.deleted.empty());
  EXPECT_TRUE(store.awards().empty());
  // Each failed attempt still consumed a seq, 1000 then 1001, so the next success gets seq 1002,
  // which is id i1001.
  EXPECT_EQ(store.next_seq(), 1002);
  files.fail_writes = false;
  EXPECT_EQ(store.add(Bytes{1}, "image/png"), "i1001");
}

// A "nextSeq" behind the seqs the file names (hand-edited, or absent) must not hand out a stored
// picture's seq again: its bytes would be written over.
TEST(PictureStore, NewPicturesSkipEverySeqTheFileNames) {
  const struct {
    const char* text;
    std::string id;  // of the next upload
  } cases[] = {
      {R"({"rows":[{"seq":5}]})", "i5"},
      {R"({"nextSeq":2,"rows":[{"seq":5},{"seq":3}]})", "i5"},
      {R"({"nextSeq":9,"rows":[{"seq":5}]})", "i8"},
      {R"({"nextSeq":2,"awards":[{"key":"k","seq":4}]})", "i4"},
      {R"({"nextSeq":2,"actions":[{"seq":7,"verb":"display"}]})", "i7"},
      {R"({"nextSeq":-3,"rows":[{"seq":1e12}]})", ""},
  };
  for (const auto& c : cases) {
    PictureFiles files;
    PictureStore store = PictureStore::load(files.hooks(), c.text);
    if (c.id.empty()) {
      EXPECT_THROW(store.add(Bytes{1}, "image/png"), std::overflow_error) << c.text;
      EXPECT_EQ(files.writes, 0) << c.text;
      continue;
    }
    EXPECT_EQ(store.add(Bytes{1}, "image/png"), c.id) << c.text;
    EXPECT_EQ(files.writes, 1) << c.text;
  }
  PictureStore store;
  store.reserve_seqs_through(4);
  store.reserve_seqs_through(2);
  // reserve_seqs_through(4) sets the next seq to 5, and a lower bound afterwards is ignored.
  EXPECT_EQ(store.next_seq(), 5) << "never moves back";
}

TEST(PictureStore, ExhaustedSequenceRefusesNewPictures) {
  PictureFiles files;
  // nextSeq at the int32 maximum cannot be issued.
  PictureStore store = PictureStore::load(files.hooks(), R"({"nextSeq":2147483647,"rows":[{"seq":5,"displayed":true}]})");
  const std::string before = store.to_json();
  for (const std::function<void()>& call : std::vector<std::function<void()>>{
           [&] { store.add(Bytes{1}, "image/png"); },
           [&] { store.add_award("k", Bytes{1}, "image/png", u"s", u"d"); }}) {
    try {
      call();
      ADD_FAILURE() << "accepted";
    } catch (const std::overflow_error& e) {
      EXPECT_EQ(std::string(e.what()), "Picture sequence exhausted");
    }
    // Both kinds of add refuse with the same message and leave the store exactly as it was.
    EXPECT_EQ(store.to_json(), before);
  }
  EXPECT_EQ(files.writes, 0);
  EXPECT_TRUE(files.deleted.empty());
  // One seq short of the end still works.
  PictureStore last = PictureStore::load({}, R"({"nextSeq":2147483646})");
  // nextSeq 2147483646 is still usable and gives id i2147483645.
  EXPECT_EQ(last.add(Bytes{1}, "image/png"), "i2147483645");
}

TEST(PictureStore, Awards) {
  PictureFiles files;
  PictureStore store = PictureStore::load(files.hooks(), rows_json({2, 1}, 1, true));
  const std::u16string long_summary(130, u's');
  const std::u16string long_description(5000, u'd');
  // The award takes seq 1000 (i999) and the easel.
  const std::string id = store.add_award("cinderlane-selfie", Bytes{9}, "image/png", u"a\tb\nc", long_description);
  EXPECT_EQ(id, "i999");
  // The upload that stood on the easel gave way to the award, bytes and all.
  EXPECT_EQ(ids_of(store), (std::vector<std::string>{"i999*", "i0"}));
  EXPECT_EQ(files.deleted, (std::vector<std::int32_t>{2}));
  const StoredPicture& award = store.rows()[0];
  EXPECT_EQ(award.status, "ready");
  // Tabs and newlines in the summary become single spaces, and the description is cut to 4000
  // units.
  EXPECT_EQ(award.summary, u"a b c");
  EXPECT_EQ(award.description.size(), 4000u);

  // The same key again writes nothing and shows the picture it already has.
  store.display("i0");
  // A known key returns its picture without checking data, MIME type or texts. It writes nothing
  // and moves the award to the easel, and the upload that was displayed there is removed.
  EXPECT_EQ(store.add_award("cinderlane-selfie", Bytes{}, "bogus", u"x", u"y"), "i999");
  EXPECT_EQ(files.writes, 1);
  EXPECT_EQ(ids_of(store), (std::vector<std::string>{"i999*"}));

  EXPECT_EQ(store.add_award("other", Bytes{1}, "image/webp", long_summary, u"z"), "i1000");
  // A 130-unit summary is cut to 120.
  EXPECT_EQ(store.rows()[0].summary.size(), 120u);
  // Only one award is left: the first award's picture was on the easel, gave way to the new one,
  // and its award went with it.
  EXPECT_EQ(store.awards().size(), 1u);

  // Removing an award's picture drops the award, so the key brings a new picture next time.
  store.remove("i1000");
  EXPECT_TRUE(store.awards().empty());
  EXPECT_EQ(store.add_award("other", Bytes{1}, "image/webp", u"s", u"d"), "i1001");
}

TEST(PictureStore, RefusedAwardsKeepTheEaselPicture) {
  struct Case {
    const char* key;
    Bytes data;
    const char* mime;
    const char16_t* summary;
    const char16_t* description;
    const char* message;
  };
  // A key, summary and description that are blank after trimming are refused, including whitespace
  // such as U+3000. So are a bad MIME type and empty data. A known key whose seq matches no row
  // gives "Unknown picture".
  const Case cases[] = {
      {"", {1}, "image/png", u"s", u"d", "A picture reward needs a key and visual description."},
      {"k", {1}, "image/png", u" \u3000\t", u"d", "A picture reward needs a key and visual description."},
      {"k", {1}, "image/png", u"s", u"\n", "A picture reward needs a key and visual description."},
      {"k", {1}, "image/gif", u"s", u"d", kBadPicture},
      {"k", {}, "image/png", u"s", u"d", kBadPicture},
      // An award whose picture was removed by hand from the file.
      {"gone", {1}, "image/png", u"s", u"d", "Unknown picture"},
  };
  for (const Case& c : cases) {
    PictureFiles files;
    PictureStore store = PictureStore::load(
        files.hooks(), R"({"nextSeq":9,"rows":[{"seq":3,"displayed":true}],"awards":[{"key":"gone","seq":7}]})");
    const std::string before = store.to_json();
    EXPECT_EQ(failure([&] { store.add_award(c.key, c.data, c.mime, c.summary, c.description); }), c.message);
    // Every refusal happens before anything is changed, so the easel picture stays and nothing is
    // deleted.
    EXPECT_EQ(store.to_json(), before) << c.message;
    EXPECT_TRUE(files.deleted.empty()) << c.message;
  }
}

TEST(PictureStore, CatalogueAwardTextsFit) {
  // Catalogue texts 3 and 4 must be non-blank and within the award limits, so an award built from
  // them is stored unchanged.
  for (const std::size_t index : {std::size_t{3}, std::size_t{4}}) {
    const std::u16string_view text = catalog_wtext(index);
    EXPECT_FALSE(js_text::trim_view(text).empty()) << index;
  }
  EXPECT_LE(std::u16string_view(catalog_wtext(3)).size(), PictureStore::max_award_summary);
  EXPECT_LE(std::u16string_view(catalog_wtext(4)).size(), PictureStore::max_award_description);
  PictureStore store;
  store.add_award("cinderlane-selfie", Bytes{1}, "image/png", catalog_wtext(3), catalog_wtext(4));
  EXPECT_EQ(store.rows()[0].summary, catalog_wtext(3));
  EXPECT_EQ(store.rows()[0].description, catalog_wtext(4));
}

TEST(PictureStore, InspectionDisplayAndRemoval) {
  PictureFiles files;
  PictureStore store = PictureStore::load(files.hooks(), rows_json({3, 2, 1}, 1, false));
  const std::string before = store.to_json();
  // set_inspection and remove do nothing for an unknown id, while display throws.
  store.set_inspection("i9", "ready", u"x", u"y", u"e");
  store.remove("i9");
  EXPECT_EQ(store.to_json(), before);
  EXPECT_EQ(failure([&] { store.display("i9"); }), "Unknown picture");
  EXPECT_EQ(store.to_json(), before);

  // "i01" names seq 2, the same row as "i1". A failed inspection with no summary keeps the old
  // summary and records the error.
  store.set_inspection("i01", "failed", std::nullopt, std::nullopt, u"No visual description was returned.");
  EXPECT_EQ(store.rows()[1].status, "failed");
  EXPECT_EQ(store.rows()[1].summary, u"row 2");
  EXPECT_EQ(store.rows()[1].error, "No visual description was returned.");
  // A ready inspection replaces the summary, and an empty error clears the previous one.
  store.set_inspection("i1", "ready", u"a dog", u"a brown dog", u"");
  EXPECT_EQ(store.rows()[1].summary, u"a dog");
  EXPECT_EQ(store.rows()[1].error, "");

  store.display("i1");
  EXPECT_EQ(ids_of(store), (std::vector<std::string>{"i2", "i1*", "i0"}));
  // Removal deletes the row and asks the hook to delete its file by seq 2.
  store.remove("i1");
  EXPECT_EQ(ids_of(store), (std::vector<std::string>{"i2", "i0"}));
  EXPECT_EQ(files.deleted, (std::vector<std::int32_t>{2}));
}

TEST(PictureStore, MalformedIdsNameNoRow) {
  // A damaged file may give a row the seq that every malformed id parses to.
  PictureFiles files;
  PictureStore store = PictureStore::load(files.hooks(), R"({"rows":[{"seq":-1,"summary":"kept"}]})");
  // Each of these ids parses to -1, yet none may reach the row whose seq is -1.
  for (const char* id : {"x", "i", "i-3", "i99999999999"}) {
    EXPECT_EQ(store.find(id), nullptr) << id;
    store.remove(id);
    store.set_inspection(id, "failed", std::nullopt, std::nullopt, u"e");
    EXPECT_EQ(failure([&] { store.display(id); }), "Unknown picture");
  }
  EXPECT_EQ(store.rows().size(), 1u);
  // The row is untouched: the failed set_inspection did not change its status.
  EXPECT_EQ(store.rows()[0].status, "pending");
  EXPECT_TRUE(files.deleted.empty());
}

TEST(PictureStore, PageActions) {
  struct Case {
    const char* id;
    const char* verb;
    std::optional<std::string> expected;
    const char* message;
    std::vector<std::string> rows;
  };
  // An action that no longer applies is refused: displaying what is already shown, putting away an
  // unknown or undisplayed picture, or an unknown verb. Otherwise expected must equal the
  // displayed id exactly, so nullopt, "i0" and "i01" fail while "i1" succeeds. Only accepted
  // actions are logged.
  const Case cases[] = {
      {"i1", "display", "i1", "That picture action is no longer available.", {"i1*", "i0"}},
      {"i5", "putaway", "i1", "That picture action is no longer available.", {"i1*", "i0"}},
      {"i0", "putaway", "i1", "That picture action is no longer available.", {"i1*", "i0"}},
      {"i0", "zoom", "i1", "That picture action is no longer available.", {"i1*", "i0"}},
      {"i0", "display", std::nullopt, "The displayed picture changed during the action.", {"i1*", "i0"}},
      {"i0", "display", "i0", "The displayed picture changed during the action.", {"i1*", "i0"}},
      {"i0", "display", "i01", "The displayed picture changed during the action.", {"i1*", "i0"}},
      {"i0", "display", "i1", "", {"i1", "i0*"}},
      {"i1", "putaway", "i1", "", {"i1", "i0"}},
  };
  for (const Case& c : cases) {
    PictureStore store = PictureStore::load({}, rows_json({2, 1}, 1, true));
    EXPECT_EQ(failure([&] { store.apply_action(c.id, c.verb, c.expected); }), c.message) << c.id << c.verb;
    EXPECT_EQ(ids_of(store), c.rows) << c.id << c.verb;
    EXPECT_EQ(store.actions().size(), *c.message ? 0u : 1u);
  }

  PictureStore store = PictureStore::load({}, rows_json({2, 1}, 1, false));
  std::optional<std::string> shown;
  // Starting with nothing displayed, the loop alternates i0 and i1, always passing the id shown
  // before, so each of the 257 actions is accepted.
  for (int i = 0; i < 257; ++i) {
    const std::string id = i % 2 == 0 ? "i0" : "i1";
    store.apply_action(id, "display", shown);
    shown = id;
  }
  // The log keeps the newest 256 actions, and each entry records the picture's seq.
  ASSERT_EQ(store.actions().size(), 256u);
  EXPECT_EQ(store.actions().front().seq, 2);  // the first (seq 1) went
  EXPECT_EQ(store.actions().back().seq, 1);
  EXPECT_EQ(store.actions().back().verb, "display");
}

TEST(PictureStore, ClearKeepsTheSequence) {
  PictureFiles files;
  PictureStore store = PictureStore::load(files.hooks(), R"({"nextSeq":9,"rows":[{"seq":3},{"seq":8}],)"
                                                         R"("awards":[{"key":"k","seq":3}],"actions":[{"seq":3}]})");
  // Clear deletes each row's file, highest seq first, and empties rows, awards and actions but
  // keeps nextSeq 9, so the next upload gets seq 9, which is id i8.
  store.clear();
  EXPECT_EQ(files.deleted, (std::vector<std::int32_t>{8, 3}));
  EXPECT_EQ(store.to_json(), R"({"nextSeq":9,"rows":[],"awards":[],"actions":[]})");
  EXPECT_EQ(store.add(Bytes{1}, "image/png"), "i8");
}

}  // namespace
}  // namespace pimlet
