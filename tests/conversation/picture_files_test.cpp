#include "conversation/picture_files.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "conversation/conversation.h"
#include "conversation/conversation_text.h"
#include "tests/support/conversation_doubles.h"
#include "tests/support/killed_child.h"

namespace pimlet {
namespace {

namespace fs = std::filesystem;
using test::ConversationTestAccess;

constexpr std::string_view kPng = "\x89PNG\r\n\x1a\nnot really decoded";

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

void write_file(const fs::path& file, std::string_view text) { std::ofstream(file, std::ios::binary) << text; }

// What images.json on disk and the images folder say of each other: the listed pictures without a
// file, and the "<digits>.bin" files that no row, award or action names.
struct DiskState {
  std::set<int> rows_without_file;
  std::set<std::string> unlisted_files;
};

DiskState disk_state(const fs::path& data) {
  DiskState state;
  std::set<int> named;
  if (fs::exists(data / "images.json")) {
    const nlohmann::json list = nlohmann::json::parse(read_text_file(data / "images.json"));
    for (const char* member : {"rows", "awards", "actions"}) {
      for (const nlohmann::json& item : list.value(member, nlohmann::json::array())) {
        named.insert(item.at("seq").get<int>());
      }
    }
    for (const nlohmann::json& row : list.value("rows", nlohmann::json::array())) {
      const int seq = row.at("seq").get<int>();
      if (!fs::is_regular_file(data / "images" / (std::to_string(seq) + ".bin"))) state.rows_without_file.insert(seq);
    }
  }
  for (const std::string& name : names_in(data / "images")) {
    if (!name.ends_with(".bin") || name.size() == 4) continue;
    const std::string digits = name.substr(0, name.size() - 4);
    if (digits.find_first_not_of("0123456789") != std::string::npos) continue;
    if (!named.contains(std::stoi(digits))) state.unlisted_files.insert(name);
  }
  return state;
}

struct FolderRig {
  explicit FolderRig(const fs::path& data) { rig.config.data_dir = data.string(); }
  win::HttpReply call(Conversation& conversation, std::string_view method, std::string_view path,
                      std::string_view body = {}) {
    return conversation.handle_http(method, path, "image/png", body, ++now);
  }
  test::ConversationRig rig;
  double now = 1000;
};

TEST(PictureFiles, TheStoresOwnNames) {
  const struct {
    const char* name;
    std::optional<std::int32_t> seq;
  } cases[] = {
      {"1.bin", 1},           {"0.bin", 0},      {"2147483647.bin", 2147483647},
      {"2147483648.bin", {}}, {"007.bin", {}},   {"-3.bin", {}},
      {"+3.bin", {}},         {"3.bin.tmp", {}}, {".bin", {}},
      {"3.BIN", {}},          {"notes.txt", {}}, {"3 .bin", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(picture_file_seq(c.name), c.seq);
  }
}

// Once the list has loaded, the bytes that no row, award or action names go; the list itself is left
// as it was, and so is every file that is not a picture of the store's naming. Beside a set-aside list
// nothing goes: its pictures may still be recovered.
TEST(PictureFiles, TheStartRemovesWhatNoListNames) {
  const std::string one_row = R"({"nextSeq":2,"rows":[{"seq":1,"mime":"image/png","status":"ready"}]})";
  const std::string with_awards =
      R"({"rows":[{"seq":1}],"awards":[{"key":"k","seq":4}],"actions":[{"seq":5,"verb":"display"}]})";
  const struct Case {
    const char* name;
    const char* list;  // null: no images.json
    std::vector<std::string> files;
    bool set_aside;
    std::set<std::string> left;
  } cases[] = {
      {"one listed, two unlisted and a non-picture file",
       one_row.c_str(),
       {"1.bin", "2.bin", "3.bin", "notes.txt"},
       false,
       {"1.bin", "notes.txt"}},
      {"the same beside a set-aside list",
       one_row.c_str(),
       {"1.bin", "2.bin", "3.bin", "notes.txt"},
       true,
       {"1.bin", "2.bin", "3.bin", "notes.txt"}},
      {"awards and actions keep their bytes; other names are not the store's",
       with_awards.c_str(),
       {"1.bin", "4.bin", "5.bin", "6.bin", "007.bin", "-6.bin", "6.bin.tmp", "6.png"},
       false,
       {"1.bin", "4.bin", "5.bin", "007.bin", "-6.bin", "6.bin.tmp", "6.png"}},
      {"no list yet: nothing names them", nullptr, {"1.bin", "2.bin", "notes.txt"}, false, {"notes.txt"}},
      // Such a list is set aside at load, and a set-aside list keeps every file.
      {"a list of another shape is set aside and keeps them", "[1, 2]", {"1.bin", "2.bin"}, false, {"1.bin", "2.bin"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ConversationTempDir folder;
    const fs::path data = folder.path();
    fs::create_directories(data / "images");
    if (c.list != nullptr) write_file(data / "images.json", c.list);
    if (c.set_aside) write_file(data / "images.json.bad-1765000000000", one_row);
    for (const std::string& name : c.files) write_file(data / "images" / name, name);

    FolderRig rig(data);
    auto conversation = rig.rig.build();
    EXPECT_EQ(names_in(data / "images"), c.left);
    for (const std::string& name : c.left) EXPECT_EQ(read_text_file(data / "images" / name), name);
    if (c.list != nullptr && *c.list == '{') {
      EXPECT_EQ(read_text_file(data / "images.json"), c.list) << "the list is unchanged";
    } else if (c.list != nullptr) {
      fs::path kept;
      for (const auto& entry : fs::directory_iterator(data)) {
        if (entry.path().filename().string().starts_with("images.json.bad-")) kept = entry.path();
      }
      EXPECT_EQ(read_text_file(kept), c.list) << "the list is kept aside as it was";
    }

    // A save does not take them either: the set-aside list, or the list of another shape, still stands.
    ASSERT_EQ(rig.call(*conversation, "POST", "/api/images", kPng).status, 201);
    ConversationTestAccess::wait_saved(*conversation);
    std::set<std::string> after = c.left;
    after.insert(std::to_string(ConversationTestAccess::pictures(*conversation).next_seq() - 1) + ".bin");
    EXPECT_EQ(names_in(data / "images"), after);
  }
}

// A save removes what an earlier save left behind, below the seq its list was built at; bytes at or
// past it may be an upload whose list is still on its way, and stay.
TEST(PictureFiles, ASaveRetriesWhatWasLeftUndone) {
  test::ConversationTempDir folder;
  const fs::path data = folder.path();
  FolderRig rig(data);
  auto conversation = rig.rig.build();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(rig.call(*conversation, "POST", "/api/images", kPng).status, 201);
  ConversationTestAccess::wait_saved(*conversation);

  // A set-aside list turns up: the deleted picture's file stays while it lies there.
  write_file(data / "images.json.bad-1765000000000", "{}");
  ASSERT_EQ(rig.call(*conversation, "DELETE", "/api/images/i1").status, 200);
  ConversationTestAccess::wait_saved(*conversation);
  EXPECT_TRUE(fs::exists(data / "images" / "2.bin"));
  EXPECT_EQ(disk_state(data).unlisted_files, (std::set<std::string>{"2.bin"}));

  // Once it is gone, the next save takes the file; the bytes at the next seq are left for the list that
  // will name them, and the temporary file is not a picture of the store's naming.
  fs::remove(data / "images.json.bad-1765000000000");
  const std::int32_t next = ConversationTestAccess::pictures(*conversation).next_seq();
  write_file(data / "images" / "2.bin.tmp", "a temporary file");
  write_file(data / "images" / (std::to_string(next) + ".bin"), "in flight");
  ASSERT_EQ(rig.call(*conversation, "POST", "/api/images/i0/display").status, 200);
  ConversationTestAccess::wait_saved(*conversation);
  EXPECT_EQ(names_in(data / "images"),
            (std::set<std::string>{"1.bin", "3.bin", "2.bin.tmp", std::to_string(next) + ".bin"}));
  EXPECT_TRUE(disk_state(data).rows_without_file.empty());
}

// Uploads and deletes while the writer saves and sweeps behind them: every upload's file is on disk
// before its list, and no sweep of an older list takes it.
TEST(PictureFiles, SweepsNeverTakeAnUploadWhoseListIsOnItsWay) {
  test::ConversationTempDir folder;
  const fs::path data = folder.path();
  FolderRig rig(data);
  auto conversation = rig.rig.build();
  std::mt19937 random(31);
  for (int step = 0; step < 300; ++step) {
    const auto& rows = ConversationTestAccess::pictures(*conversation).rows();
    if (rows.size() < 4 || random() % 2 == 0) {
      ASSERT_EQ(rig.call(*conversation, "POST", "/api/images", kPng).status, 201);
    } else {
      ASSERT_EQ(rig.call(*conversation, "DELETE", "/api/images/" + rows[random() % rows.size()].id).status, 200);
    }
    for (const StoredPicture& row : ConversationTestAccess::pictures(*conversation).rows()) {
      ASSERT_TRUE(fs::exists(conversation->picture_file_path(row.seq))) << "step " << step << ", " << row.id;
    }
  }
  ConversationTestAccess::wait_saved(*conversation);
  const DiskState state = disk_state(data);
  EXPECT_TRUE(state.rows_without_file.empty());
  EXPECT_TRUE(state.unlisted_files.empty());
}

// Uploads and deletes through the jar's picture routes in a child killed at random points, 55 times,
// each start on what the last one left: no kill leaves a listed picture without its file, and after the
// next start no file is left that the list does not name.
TEST(PictureFiles, KilledMidUploadsAndDeletesLeavesTheListAndFilesInStep) {
  test::ConversationTempDir folder;
  const fs::path data = folder.path();
  std::mt19937 random(135);
  std::size_t stray_after_kills = 0;
  for (int kill = 0; kill < 55; ++kill) {
    const std::size_t steps = 1 + random() % 4;
    const std::uint32_t seed = random();
    const std::size_t seen = test::run_until_killed(
        [&](const std::function<void()>& step_done) {
          FolderRig rig(data);
          auto conversation = rig.rig.build();
          std::mt19937 child_random(seed);
          for (;;) {
            const auto& rows = ConversationTestAccess::pictures(*conversation).rows();
            if (rows.size() < 3 || (rows.size() < 8 && child_random() % 2 == 0)) {
              const std::string bytes(1 + child_random() % 65536, static_cast<char>(child_random()));
              if (rig.call(*conversation, "POST", "/api/images", bytes).status != 201)
                throw std::runtime_error("upload");
            } else {
              const std::string path = "/api/images/" + rows[child_random() % rows.size()].id;
              if (rig.call(*conversation, "DELETE", path).status != 200) throw std::runtime_error("delete");
            }
            step_done();
          }
        },
        steps);
    ASSERT_EQ(seen, steps) << "the child stopped by itself before kill " << kill;
    const DiskState state = disk_state(data);
    ASSERT_TRUE(state.rows_without_file.empty()) << "kill " << kill << ": " << *state.rows_without_file.begin();
    stray_after_kills += state.unlisted_files.size();
  }
  RecordProperty("unlisted_files_after_kills", std::to_string(stray_after_kills));

  FolderRig rig(data);
  auto conversation = rig.rig.build();
  const DiskState state = disk_state(data);
  EXPECT_EQ(state.unlisted_files.size(), 0u) << "stray files after the kills: " << stray_after_kills;
  EXPECT_EQ(state.rows_without_file.size(), 0u);
  EXPECT_FALSE(ConversationTestAccess::pictures(*conversation).rows().empty());
}

}  // namespace
}  // namespace pimlet
