/*
 * Checks read_npy, file_exists and make_folders. read_npy accepts little-endian float32 C-order
 * .npy files of versions 1 to 3 and fills a Tensor with their shape and data; it returns false
 * when the file cannot be opened, throws std::runtime_error with a message ending in the path for
 * malformed content, and leaves the tensor unchanged on any failure. make_folders creates each
 * missing folder along a path and passes over folders that exist and files in the way.
 */
#include "speech/engine/model_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/speech_fixtures.h"

namespace pimlet::pocket_tts {
namespace {

namespace fs = std::filesystem;

// Distinct values that halves represent exactly, so data comparisons are exact.
std::vector<float> iota_floats(std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i) * 0.5f;
  return v;
}

TEST(ReadNpy, ReadsShapesAndData) {
  struct Case {
    const char* what;
    std::string header;
    int major;
    std::vector<std::int64_t> shape;
    std::size_t floats;
  };
  // The float count read is the product of the extents with zero counted as one, so (0, 4) reads 4
  // floats while the shape keeps its 0. Single or double quotes, a trailing comma and tabs or
  // spaces around extents are all accepted.
  const std::vector<Case> cases = {
      {"version 1, 6 x 1024", test::npy_header("(6, 1024)"), 1, {6, 1024}, 6144},
      {"double quotes", "{\"descr\": \"<f4\", \"fortran_order\": False, \"shape\": (2, 3)}", 1, {2, 3}, 6},
      {"one extent with its comma", test::npy_header("(3,)"), 1, {3}, 3},
      {"zero extent counts as one", test::npy_header("(0, 4)"), 1, {0, 4}, 4},
      {"tabs and spaces around extents", test::npy_header("(\t2 ,  2\t, )"), 1, {2, 2}, 4},
      {"version 2", test::npy_header("(2, 5)"), 2, {2, 5}, 10},
      {"version 3", test::npy_header("(5,)"), 3, {5}, 5},
  };
  test::SpeechTempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto data = iota_floats(c.floats);
    // Bytes after the data are ignored.
    test::write_bytes(dir / "a.npy", test::npy_bytes(c.header, data, c.major) + "tail");
    Tensor t;
    ASSERT_TRUE(read_npy(dir / "a.npy", t));
    EXPECT_EQ(t.shape, c.shape);
    EXPECT_EQ(t.data, data);
  }
}

TEST(ReadNpy, RefusesMalformedFilesAndKeepsTheTensor) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string message;
  };
  const auto good = test::npy_bytes(test::npy_header("(2, 2)"), iota_floats(4));
  // Each case names the start of the error message, which the path follows. Six magic bytes fail
  // on the version, a header cut at byte 40 fails as a header, and the type check wants a space
  // after the colon, so a compact descr is refused as unsupported.
  const std::vector<Case> cases = {
      {"empty file", "", "Invalid npy file: "},
      {"wrong magic", "\x93NUMPZ" + good.substr(6), "Invalid npy file: "},
      {"magic only", good.substr(0, 6), "Unsupported npy version in: "},
      {"version 4", test::npy_bytes(test::npy_header("(2, 2)"), iota_floats(4), 4), "Unsupported npy version in: "},
      {"header cut short", good.substr(0, 40), "Invalid npy header: "},
      {"no space after the colon", test::npy_bytes("{'descr':'<f4', 'shape': (2,)}", iota_floats(2)),
       "Only little-endian float32 npy is supported: "},
      {"big-endian", test::npy_bytes("{'descr': '>f4', 'shape': (2,)}", iota_floats(2)),
       "Only little-endian float32 npy is supported: "},
      {"float64", test::npy_bytes("{'descr': '<f8', 'shape': (2,)}", iota_floats(4)),
       "Only little-endian float32 npy is supported: "},
      {"Fortran order", test::npy_bytes("{'descr': '<f4', 'fortran_order': True, 'shape': (2,)}", iota_floats(2)),
       "Fortran-order npy is not supported: "},
      {"no shape", test::npy_bytes("{'descr': '<f4', 'shape': 2}", iota_floats(2)), "Missing npy shape: "},
      {"unclosed shape", test::npy_bytes("{'descr': '<f4', 'shape': (2, }", iota_floats(2)), "Missing npy shape: "},
      {"empty shape", test::npy_bytes(test::npy_header("()"), iota_floats(1)), "Empty npy shape: "},
      {"short data", good.substr(0, good.size() - 1), "Truncated npy data: "},
      // A product that wraps to zero in 64 bits (2^62 x 4), and one far beyond the file.
      {"wrapping shape", test::npy_bytes(test::npy_header("(4611686018427387904, 4)"), iota_floats(4)),
       "Truncated npy data: "},
      {"huge shape", test::npy_bytes(test::npy_header("(100000, 100000, 100000)"), iota_floats(4)),
       "Truncated npy data: "},
  };
  test::SpeechTempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir / "bad.npy";
    test::write_bytes(path, c.bytes);
    // A preset shape and data that a failing read must leave in place.
    Tensor t{{7}, {1.0f, 2.0f}};
    try {
      read_npy(path, t);
      // Every case here must throw; reaching this line fails the case.
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      // The message is the case's prefix followed by the full path.
      EXPECT_EQ(std::string(e.what()), c.message + path);
    }
    EXPECT_EQ(t.shape, std::vector<std::int64_t>{7});
    EXPECT_EQ(t.data, (std::vector<float>{1.0f, 2.0f}));
  }
}

TEST(ReadNpy, ShapePiecesParseAsStoll) {
  test::SpeechTempDir dir;
  const std::string path = dir / "a.npy";
  // A non-numeric extent fails with std::stoll's own invalid_argument, not a runtime_error.
  test::write_bytes(path, test::npy_bytes(test::npy_header("(x, 2)"), iota_floats(2)));
  Tensor t;
  EXPECT_THROW(
      {
        try {
          read_npy(path, t);
        } catch (const std::invalid_argument& e) {
          EXPECT_STREQ(e.what(), "invalid stoll argument");
          throw;
        }
      },
      std::invalid_argument);
  // Twenty digits overflow a long long, so stoll throws out_of_range.
  test::write_bytes(path, test::npy_bytes(test::npy_header("(99999999999999999999,)"), iota_floats(2)));
  EXPECT_THROW(read_npy(path, t), std::out_of_range);
  // Trailing characters after the digits are ignored; a negative extent counts as one.
  test::write_bytes(path, test::npy_bytes(test::npy_header("(2L, -3)"), iota_floats(2)));
  ASSERT_TRUE(read_npy(path, t));
  EXPECT_EQ(t.shape, (std::vector<std::int64_t>{2, -3}));
  // 2 x 1 = 2 floats are read, since -3 counts as one.
  EXPECT_EQ(t.data.size(), 2u);
}

TEST(ReadNpy, MissingOrUnreadableFilesReturnFalse) {
  test::SpeechTempDir dir;
  Tensor t{{1}, {3.0f}};
  // A missing file returns false rather than throwing.
  EXPECT_FALSE(read_npy(dir / "soura_vectors.npy", t));
  EXPECT_FALSE(read_npy(dir.path().string(), t));  // a folder
  // Neither failure touched the tensor.
  EXPECT_EQ(t.data, std::vector<float>{3.0f});
  EXPECT_FALSE(file_exists(dir / "none"));
  test::write_bytes(dir / "there", "x");
  EXPECT_TRUE(file_exists(dir / "there"));
}

TEST(MakeFolders, CreatesEachPrefixThenThePath) {
  test::SpeechTempDir dir;
  const std::string root = dir.path().string();
  // Only / splits the path here; the backslash stays inside a folder name.
  make_folders(root + "/a/b\\c");
  EXPECT_TRUE(fs::is_directory(root + "/a"));
  EXPECT_TRUE(fs::is_directory(root + "/a/b"));
  EXPECT_TRUE(fs::is_directory(root + "/a/b\\c"));  // on Linux "b\c" is one folder name
  make_folders(root + "/x/y/z");
  EXPECT_TRUE(fs::is_directory(root + "/x/y/z"));
  make_folders(root + "/x/y/z");  // existing folders are no failure
  test::write_bytes(root + "/file", "x");
  make_folders(root + "/file/under");  // a file in the way is ignored
  // make_folders returns quietly and creates nothing under the file.
  EXPECT_FALSE(fs::exists(root + "/file/under"));
}

}  // namespace
}  // namespace pimlet::pocket_tts
