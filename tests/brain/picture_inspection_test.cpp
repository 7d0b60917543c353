/*
 * Tests three stages of picture handling and how they fit together. `orient_rgb` turns a decoded
 * picture by an EXIF-style orientation code. `decode_picture` rejects inputs by size before
 * decoding, then applies each format's own orientation. `parse_picture_answer` pulls a cleaned
 * summary and description out of the model's text. `inspect_picture` runs one prompt-and-generate
 * turn over a `Session` backed by `AnsweringModel`, a scripted model that records the prompt and
 * can throw or react per step. The inspection fixtures share one tokenizer, built once per suite;
 * each test calls `answer_with` to make a fresh model and session before calling `inspect`.
 */
#include "brain/runtime/picture_inspection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "brain/model/fake_text_model.h"
#include "brain/runtime/runtime.h"
#include "brain/runtime/vision.h"
#include "brain/sampling/gemma_policy.h"
#include "brain/sampling/gemma_tokenizer.h"
#include "brain/session/prompt_framing.h"
#include "brain/session/session.h"
#include "tests/platform/picture_files.h"
#include "tests/support/gemma_vocab_json.h"
#include "text/embedded_asset.h"

namespace pimlet {
namespace {

using test::Bytes;

// A w × h picture whose pixel (row i, column j) has red = 10 i + j + 1 and green, blue derived from
// it, so every pixel is told apart by its red byte.
RgbImage numbered(int width, int height) {
  RgbImage image;
  image.width = width;
  image.height = height;
  for (int i = 0; i < height; ++i)
    for (int j = 0; j < width; ++j) {
      // With a 3 × 2 picture the reds are rows [1 2 3] and [11 12 13]. The values stay distinct
      // for widths up to 10, and green and blue wrap as bytes.
      const auto red = static_cast<std::uint8_t>(10 * i + j + 1);
      image.pixels.insert(image.pixels.end(),
                          {red, static_cast<std::uint8_t>(red + 100), static_cast<std::uint8_t>(255 - red)});
    }
  return image;
}

std::vector<int> reds(const RgbImage& image) {
  std::vector<int> out;
  // Every third byte is the red channel, so this gives one value per pixel in row-major order.
  for (std::size_t i = 0; i < image.pixels.size(); i += 3) out.push_back(image.pixels[i]);
  return out;
}

// Orientation 6, for example, yields a 2 × 3 picture whose reds are [11 1 12 2 13 3]: each new row
// is a source column read from the bottom up. Codes 0 and 9 fall outside 1 to 8 and leave the
// picture as stored.
TEST(OrientRgb, EightOrientationsOfAThreeByTwoPicture) {
  // Source rows: [1 2 3] [11 12 13].
  const struct {
    int orientation;
    int width;
    int height;
    std::vector<int> reds;
  } cases[] = {
      {1, 3, 2, {1, 2, 3, 11, 12, 13}}, {2, 3, 2, {3, 2, 1, 13, 12, 11}}, {3, 3, 2, {13, 12, 11, 3, 2, 1}},
      {4, 3, 2, {11, 12, 13, 1, 2, 3}}, {5, 2, 3, {1, 11, 2, 12, 3, 13}}, {6, 2, 3, {11, 1, 12, 2, 13, 3}},
      {7, 2, 3, {13, 3, 12, 2, 11, 1}}, {8, 2, 3, {3, 13, 2, 12, 1, 11}}, {0, 3, 2, {1, 2, 3, 11, 12, 13}},
      {9, 3, 2, {1, 2, 3, 11, 12, 13}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.orientation);
    const RgbImage turned = orient_rgb(numbered(3, 2), c.orientation);
    EXPECT_EQ(turned.width, c.width);
    EXPECT_EQ(turned.height, c.height);
    EXPECT_EQ(reds(turned), c.reds);
    // Whole pixels move: green and blue travel with their red.
    for (std::size_t p = 0; p < turned.pixels.size(); p += 3) {
      EXPECT_EQ(turned.pixels[p + 1], static_cast<std::uint8_t>(turned.pixels[p] + 100));
      EXPECT_EQ(turned.pixels[p + 2], static_cast<std::uint8_t>(255 - turned.pixels[p]));
    }
  }
}

// The test passes only if decoding throws `invalid_argument` with exactly this text. Returning
// normally records a failure, and any other exception type escapes and fails the test.
void expect_message(const Bytes& bytes, const char* message) {
  try {
    decode_picture(bytes);
    ADD_FAILURE() << "decoded";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), message);
  }
}

TEST(DecodePicture, SizeLimitsComeBeforeAnyDecoding) {
  Bytes fits = test::write_png(numbered(3, 2).pixels, 3, 2);
  // Padding with zeros to exactly `max_picture_bytes` still decodes, so the limit is inclusive.
  fits.resize(max_picture_bytes, 0);  // trailing bytes after the end chunk are not read
  EXPECT_EQ(decode_picture(fits).width, 3);
  Bytes over = fits;
  over.push_back(0);
  expect_message(over, "Image must be at most 8 MB");
  // Empty input gets the size message rather than "Unrecognized image", so zero bytes count as out
  // of range.
  expect_message({}, "Image must be at most 8 MB");
  // Only a header is present, so the dimension check must run on the declared size before any
  // pixel data is needed.
  expect_message(test::png_with_header_only(6001, 4000), "Image dimensions are too large");
  expect_message({'n', 'o', 'p', 'e'}, "Unrecognized image");
}

TEST(DecodePicture, PngWithoutExifKeepsItsPixelOrder) {
  const RgbImage source = numbered(3, 2);
  const RgbImage decoded = decode_picture(test::write_png(source.pixels, 3, 2));
  EXPECT_EQ(decoded.width, 3);
  EXPECT_EQ(decoded.height, 2);
  EXPECT_EQ(decoded.pixels, source.pixels);
}

// JPEG is lossy: pixels are compared by their nearest source red value.
std::vector<int> nearest_reds(const RgbImage& image, const RgbImage& source) {
  std::vector<int> out;
  for (std::size_t p = 0; p < image.pixels.size(); p += 3) {
    // The starting distance exceeds the largest possible sum of 3 × 255. Because the comparison is
    // strict, a tie goes to the earlier source pixel.
    int best = -1, distance = 1 << 30;
    for (std::size_t q = 0; q < source.pixels.size(); q += 3) {
      int d = 0;
      for (int k = 0; k < 3; ++k) d += std::abs(int(image.pixels[p + k]) - int(source.pixels[q + k]));
      if (d < distance) distance = d, best = source.pixels[q];
    }
    out.push_back(best);
  }
  return out;
}

// Well separated colours, so that a lossy round trip still names every pixel.
RgbImage spread(int width, int height) {
  RgbImage image = numbered(width, height);
  for (std::size_t p = 0; p < image.pixels.size(); p += 3) {
    const int n = static_cast<int>(p / 3);
    // In a 4 × 3 picture, n runs 0 to 11, so reds go 3 to 212 and blues 240 to 53 without
    // wrapping. Green cycles through 10, 120 and 230.
    image.pixels[p] = static_cast<std::uint8_t>(n * 19 + 3);
    image.pixels[p + 1] = static_cast<std::uint8_t>((n % 3) * 110 + 10);
    image.pixels[p + 2] = static_cast<std::uint8_t>(240 - n * 17);
  }
  return image;
}

TEST(DecodePicture, JpegWithOrientationSixArrivesStandingUp) {
  const RgbImage source = spread(4, 3);
  test::JpegOptions options;
  options.app1 = {test::exif_block(6)};
  const RgbImage decoded = decode_picture(test::write_jpeg(source.pixels, 4, 3, options));
  // Orientation 6 swaps the sides, so a 4 × 3 source arrives 3 wide and 4 tall.
  ASSERT_EQ(decoded.width, 3);
  ASSERT_EQ(decoded.height, 4);
  // The top row is the source's left column read from the bottom up.
  const auto red = [&](int row, int column) { return source.pixels[(row * 4 + column) * 3]; };
  const std::vector<int> got = nearest_reds(decoded, source);
  EXPECT_EQ(std::vector<int>(got.begin(), got.begin() + 3), (std::vector<int>{red(2, 0), red(1, 0), red(0, 0)}));
  EXPECT_EQ(got, nearest_reds(orient_rgb(source, 6), source));
}

TEST(DecodePicture, EveryJpegOrientationMatchesTheTable) {
  const RgbImage source = spread(3, 2);
  for (int orientation = 1; orientation <= 8; ++orientation) {
    SCOPED_TRACE(orientation);
    test::JpegOptions options;
    options.app1 = {test::exif_block(static_cast<std::uint16_t>(orientation))};
    const RgbImage decoded = decode_picture(test::write_jpeg(source.pixels, 3, 2, options));
    const RgbImage expected = orient_rgb(source, orientation);
    EXPECT_EQ(decoded.width, expected.width);
    EXPECT_EQ(decoded.height, expected.height);
    EXPECT_EQ(nearest_reds(decoded, source), reds(expected));
  }
  // A tag that is not one 16-bit value leaves the pixels in file order.
  test::JpegOptions options;
  // The same tag value 6 is written in a form other than a single 16-bit value. The decoder must
  // then ignore it rather than read it as 6.
  options.app1 = {test::exif_block(6, true, 4)};
  const RgbImage decoded = decode_picture(test::write_jpeg(source.pixels, 3, 2, options));
  EXPECT_EQ(decoded.width, 3);
  EXPECT_EQ(nearest_reds(decoded, source), reds(source));
}

// The lossless formats that keep an orientation arrive turned by it; the others as stored.
TEST(DecodePicture, EveryFormatArrivesUprightByItsOwnOrientation) {
  const RgbImage source = numbered(3, 2);
  Bytes bare = test::exif_block(6);
  // The PNG eXIf chunk holds the EXIF data alone, so the six bytes that precede it in the JPEG
  // block are cut.
  bare.erase(bare.begin(), bare.begin() + 6);
  Bytes png = test::write_png(source.pixels, 3, 2);
  // 33 bytes are the 8-byte PNG signature plus the 25-byte IHDR chunk, so the eXIf chunk lands
  // right after the header chunk.
  Bytes png_exif(png.begin(), png.begin() + 33);
  test::append_png_chunk(png_exif, "eXIf", bare);
  png_exif.insert(png_exif.end(), png.begin() + 33, png.end());
  test::TiffOptions turned;
  turned.orientation = 6;
  Bytes rgba;
  // ICO input takes four channels, so each pixel gets an opaque alpha of 255.
  for (std::size_t p = 0; p < source.pixels.size(); p += 3)
    rgba.insert(rgba.end(), {source.pixels[p], source.pixels[p + 1], source.pixels[p + 2], 255});
  const struct {
    const char* name;
    Bytes file;
    int orientation;
  } cases[] = {
      {"png with eXIf 6", png_exif, 6},
      {"tiff with orientation 6", test::write_tiff(source.pixels, 3, 2, turned), 6},
      {"tiff", test::write_tiff(source.pixels, 3, 2), 1},
      {"bmp", test::write_bmp(source.pixels, 3, 2), 1},
      {"ico", test::write_ico({{rgba, 3, 2, {}}}), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RgbImage decoded = decode_picture(c.file);
    // Every format here is lossless, so the check compares exact bytes against the table in
    // `orient_rgb`.
    const RgbImage expected = orient_rgb(source, c.orientation);
    EXPECT_EQ(decoded.width, expected.width);
    EXPECT_EQ(decoded.height, expected.height);
    EXPECT_EQ(decoded.pixels, expected.pixels);
  }
}

TEST(DecodePicture, BrokenPicturesOfTheNewFormatsGiveTheirTexts) {
  Bytes bmp = test::write_bmp(numbered(3, 2).pixels, 3, 2);
  // Cutting the BMP to 24 bytes keeps its signature but breaks its header, which gives a different
  // text from an unknown format.
  bmp.resize(24);
  expect_message(bmp, "Invalid image properties");
  // A little-endian TIFF header whose first directory offset points past the end of the data is
  // reported as unrecognized, as is a HEIC `ftyp` box.
  expect_message({'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0}, "Unrecognized image");
  expect_message({0, 0, 0, 24, 'f', 't', 'y', 'p', 'h', 'e', 'i', 'c'}, "Unrecognized image");
}

}  // namespace
}  // namespace pimlet

namespace pimlet::llama {
namespace {

TEST(PictureAnswer, ParsesTheJsonBetweenTheOuterBraces) {
  const std::string long_summary(300, 'a');
  std::string accented;
  // 130 two-byte characters make 260 bytes; the 120-code-point cut keeps 240 bytes.
  for (int i = 0; i < 130; ++i) accented += "\xC3\xA9";  // é
  std::string long_description;
  // 5000 three-byte characters; the 4000-code-point cut keeps 12000 bytes, which shows the cut
  // never splits a character.
  for (int i = 0; i < 5000; ++i) long_description += "\xE6\x97\xA5";  // 日
  const struct {
    const char* name;
    std::string text;
    std::string summary;
    std::string description;
  } cases[] = {
      {"words around the object", "Sure! {\"summary\":\"A dog\",\"description\":\"A small dog.\"} Woof.", "A dog",
       "A small dog."},
      {"special tokens and blank runs in the summary",
       "<|channel>{\"summary\":\"  A\\n\\n <eos> dog \\t on<pad>  grass  \",\"description\":\" Green. \"}<turn|>",
       "A dog on grass", "Green."},
      {"summary cut to 120 code points", "{\"summary\":\"" + long_summary + "\",\"description\":\"d\"}",
       long_summary.substr(0, 120), "d"},
      {"multi-byte summary cut by code points", "{\"summary\":\"" + accented + "\",\"description\":\"d\"}",
       accented.substr(0, 240), "d"},
      {"description cut to 4,000 code points", "{\"summary\":\"s\",\"description\":\"" + long_description + "\"}", "s",
       long_description.substr(0, 12000)},
      {"an object inside an array", "[{\"summary\":\"s\",\"description\":\"d\",\"extra\":1}]", "s", "d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PictureAnswer answer = parse_picture_answer(c.text);
    EXPECT_EQ(answer.summary, c.summary);
    EXPECT_EQ(answer.description, c.description);
  }
}

// Missing or wrong-typed fields give the "did not produce" text, and fields that are empty after
// cleaning give the "empty" text. JSON syntax errors pass the parser's own message through.
TEST(PictureAnswer, RefusesAnswersWithoutTwoUsableTexts) {
  const std::string none = "Image inspection did not produce a description";
  const std::string empty = "Image inspection returned an empty description";
  const struct {
    const char* name;
    std::string text;
    std::string message;  // a prefix of the error
  } cases[] = {
      {"no braces", "a dog on grass", none},
      {"braces reversed", "} a dog {", none},
      {"only an opening brace", "{\"summary\":\"a\"", none},
      {"summary missing", "{\"description\":\"d\"}", none},
      {"summary not a string", "{\"summary\":3,\"description\":\"d\"}", none},
      {"description null", "{\"summary\":\"s\",\"description\":null}", none},
      {"summary of special tokens only", "{\"summary\":\"<eos> \",\"description\":\"d\"}", empty},
      {"empty description", "{\"summary\":\"s\",\"description\":\"\"}", empty},
      {"syntax error", "{\"summary\":\"s\",}", "[json.exception.parse_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      parse_picture_answer(c.text);
      ADD_FAILURE() << "parsed";
    } catch (const std::exception& error) {
      EXPECT_EQ(std::string(error.what()).substr(0, c.message.size()), c.message);
    }
  }
}

}  // namespace
}  // namespace pimlet::llama

// --- the one-turn inspection over a session ----------------------------------------------------------
namespace pimlet::llama {
namespace {

namespace fs = std::filesystem;

// The fake model's bookkeeping with an answer of our choosing: after the image prompt, the logits of
// step k peak at script[k], then at end_token. Records what the inspection asked of it.
class AnsweringModel final : public TextModel {
 public:
  // Token id emitted once the script runs out, so that generation can end.
  static constexpr std::int32_t end_token = 106;

  // The wrapped fake model has a capacity of 4096 tokens. `row_` holds one logit per vocabulary
  // entry and is reused on each call.
  explicit AnsweringModel(std::vector<std::int32_t> script)
      : fake_(4096), script_(std::move(script)), row_(vocab_size) {}

  std::int32_t size() const override { return fake_.size(); }
  std::int32_t capacity() const override { return fake_.capacity(); }
  std::int32_t sliding_window() const override { return fake_.sliding_window(); }
  void forward(std::span<const std::int32_t> tokens, LogitsMode mode) override {
    ++forwards;
    fake_.forward(tokens, mode);
  }
  const float* logits(std::int32_t row) override {
    // The call runs the fake's checks, which throw when no logits are available; its values are
    // then discarded.
    fake_.logits(row);  // the same availability rules
    // k counts the tokens decoded since the image prompt. With a 30-token prompt and a model size
    // of 33, k is 3.
    const std::size_t k = static_cast<std::size_t>(fake_.size()) - prompt.size();
    std::fill(row_.begin(), row_.end(), -1000.0f);
    // Every logit is −1000 except one at 0, so the sampler's choice is fixed. Past the end of the
    // script the peak moves to `end_token`.
    row_[static_cast<std::size_t>(k < script_.size() ? script_[k] : end_token)] = 0.0f;
    if (on_step) on_step(k);
    return row_.data();
  }
  void truncate(std::int32_t n) override { fake_.truncate(n); }
  std::shared_ptr<const Snapshot::Entry> save() override { return fake_.save(); }
  void restore(std::shared_ptr<const Snapshot::Entry> entry) override { fake_.restore(std::move(entry)); }
  void clear() override {
    ++clears;
    fake_.clear();
  }
  void prefill_image(std::span<const std::int32_t> tokens, const ImageInput& image) override {
    // Both throws happen before the fake is touched, so a failing prefill records no prompt and
    // leaves the model empty.
    if (!throw_text.empty()) throw std::runtime_error(throw_text);
    if (throw_other) throw 7;
    fake_.prefill_image(tokens, image);
    prompt.assign(tokens.begin(), tokens.end());
    image_tokens = image.tokens;
    image_width = image.width;
    // True only when all `tokens` × `width` embedding floats are exactly zero.
    zero_image =
        std::all_of(image.embeddings, image.embeddings + static_cast<std::ptrdiff_t>(image.tokens) * image.width,
                    [](float v) { return v == 0.0f; });
  }
  void maintain(const std::function<bool()>& stop) override { fake_.maintain(stop); }
  MemoryReport memory() override { return fake_.memory(); }

  std::vector<std::int32_t> prompt;
  std::int32_t image_tokens = 0;
  std::int32_t image_width = 0;
  bool zero_image = false;
  int forwards = 0;
  int clears = 0;
  std::string throw_text;
  bool throw_other = false;
  std::function<void(std::size_t)> on_step;

 private:
  FakeTextModel fake_;
  std::vector<std::int32_t> script_;
  std::vector<float> row_;
};

class TempFolder {
 public:
  TempFolder() {
    std::random_device random;
    // Two draws from `random_device` make the folder name, which keeps separate runs from
    // colliding.
    path = fs::temp_directory_path() / ("pimlet-picture-" + std::to_string(random()) + std::to_string(random()));
    fs::create_directories(path);
  }
  ~TempFolder() {
    // The `error_code` overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  fs::path path;
};

std::vector<std::int32_t> hundred_rows() {
  std::vector<std::int32_t> rows;
  // Ids 0 to 99, passed as `rows` both to `GemmaPolicy` here and to the `Runtime` config below.
  for (std::int32_t id = 0; id < 100; ++id) rows.push_back(id);
  return rows;
}

// Pictures need the real vocabulary: only there is "<|image|>" the placeholder token.
class PictureInspection : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without the cached vocabulary the tokenizer stays null and `SetUp` skips each test.
    if (test::gemma_vocab_gguf().empty()) return;
    folder_ = new TempFolder();
    std::ofstream(folder_->path / "tokenizer.json", std::ios::binary)
        << test::gemma_vocab_json(test::gemma_vocab_gguf());
    // The tokenizer is loaded once per suite from the JSON just written. The test suite's teardown
    // deletes it, and then the folder.
    tokenizer_ = new GemmaTokenizer(GemmaTokenizer::load((folder_->path / "tokenizer.json").string()));
  }
  static void TearDownTestSuite() {
    delete tokenizer_;
    delete folder_;
    tokenizer_ = nullptr;
    folder_ = nullptr;
  }
  void SetUp() override {
    if (tokenizer_ == nullptr) GTEST_SKIP() << "the Gemma vocabulary is not in the set-up cache";
    policy_ =
        std::make_unique<GemmaPolicy>(0.15, hundred_rows(), std::vector<std::int32_t>{}, std::vector<std::int32_t>{10});
  }

  void answer_with(const std::string& text) { answer_with_tokens(tokenizer_->encode(text)); }
  void answer_with_tokens(std::vector<std::int32_t> script) {
    // Each call makes a new model and a new session over it, so the `clears`, `forwards` and
    // `prompt` records start fresh.
    model_ = std::make_unique<AnsweringModel>(std::move(script));
    session_ = std::make_unique<Session>(*model_, nullptr, *policy_, nullptr, *tokenizer_, std::vector<std::int32_t>{1},
                                         "You are Pimlet.", 24, 8, std::uint64_t{10} << 30, std::uint64_t{12} << 30);
  }

  PictureResult inspect(const test::Bytes& bytes, const PictureClock& clock = {}) {
    // An empty `PictureClock` is passed through unless a test supplies its own clock.
    return inspect_picture(*session_, vision_, *tokenizer_, policy_->sampler(), bytes, clock);
  }

  static test::Bytes png() { return test::write_png(numbered(3, 2).pixels, 3, 2); }

  static TempFolder* folder_;
  static GemmaTokenizer* tokenizer_;
  std::unique_ptr<GemmaPolicy> policy_;
  std::unique_ptr<AnsweringModel> model_;
  std::unique_ptr<Session> session_;
  // Tests below expect these values back as 16 soft tokens, each 3840 floats wide.
  Vision vision_{3840, 16};
};

TempFolder* PictureInspection::folder_ = nullptr;
GemmaTokenizer* PictureInspection::tokenizer_ = nullptr;

TEST_F(PictureInspection, OneTurnPromptAroundTheSoftTokensAndTheParsedAnswer) {
  // Both separator variants are checked; they differ only in which model-open text ends the
  // prompt.
  for (const std::int32_t variant : {0, 1}) {
    SCOPED_TRACE(variant);
    answer_with("Sure! {\"summary\":\"A  brown\\n\\ndog\",\"description\":\"A small brown dog on grass.\"} Woof");
    session_->set_separator_variant(variant);
    testing::internal::CaptureStderr();
    const PictureResult result = inspect(png());
    const std::string log = testing::internal::GetCapturedStderr();

    EXPECT_FALSE(result.busy);
    EXPECT_FALSE(result.cancelled);
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(result.summary, "A brown dog");
    EXPECT_EQ(result.description, "A small brown dog on grass.");

    const PromptSeparators& s = prompt_separators();
    std::string expected = "<bos>" + s.user_open + "<|image>";
    for (int i = 0; i < 16; ++i) expected += "<|image|>";
    // The prompt is the user turn with the image span of 16 placeholders, then the instruction
    // text from `embedded_asset(8)`, then the turn close and a model opening.
    expected += "<image|>" + embedded_asset(8) + s.turn_close + (variant == 1 ? s.model_open : s.model_open_alt);
    EXPECT_EQ(model_->prompt, tokenizer_->encode(expected));
    EXPECT_EQ(std::count(model_->prompt.begin(), model_->prompt.end(), image_placeholder), 16);
    EXPECT_EQ(model_->image_tokens, 16);
    EXPECT_EQ(model_->image_width, 3840);
    // The test expects every embedding the model received to be zero.
    EXPECT_TRUE(model_->zero_image);
    // The picture is cleared from the model after the answer, leaving size 0 for later turns.
    EXPECT_EQ(model_->size(), 0);  // nothing of the picture stays in the model
    EXPECT_NE(log.find("[llama] image soft=16 prompt=" + std::to_string(model_->prompt.size()) + " decode="),
              std::string::npos)
        << log;
  }
}

TEST_F(PictureInspection, GenerationStopsAtThreeHundredEightyFourTokens) {
  // 400 copies of one token never reach `end_token`, so only the length cap stops generation.
  answer_with_tokens(std::vector<std::int32_t>(400, tokenizer_->encode("a").front()));
  testing::internal::CaptureStderr();
  const PictureResult result = inspect(png());
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(result.error, "Image inspection did not produce a description");
  EXPECT_NE(log.find(" tokens=384 "), std::string::npos) << log;
  // 384 tokens are sampled, but only 383 are fed back with `forward`, because the final sample is
  // not decoded.
  EXPECT_EQ(model_->forwards, 383);  // the last token is never decoded
}

TEST_F(PictureInspection, FailuresComeBackAsErrorTexts) {
  std::string long_failure;
  // 300 two-byte characters make 600 bytes; the 200-code-point cut keeps 400 bytes.
  for (int i = 0; i < 300; ++i) long_failure += "\xC3\xA9";
  const struct {
    const char* name;
    test::Bytes bytes;
    std::string throw_text;
    std::string error;
  } cases[] = {
      {"too many bytes", test::Bytes(max_picture_bytes + 1, 0), "", "Image must be at most 8 MB"},
      {"no picture", {'h', 'i'}, "", "Unrecognized image"},
      {"model failure cut to 200 code points", png(), long_failure, long_failure.substr(0, 400)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer_with("{\"summary\":\"s\",\"description\":\"d\"}");
    model_->throw_text = c.throw_text;
    const PictureResult result = inspect(c.bytes);
    EXPECT_EQ(result.error, c.error);
    EXPECT_FALSE(result.busy || result.cancelled);
    EXPECT_EQ(result.summary + result.description, "");
    // Exactly one clear happens even when decoding fails before the model is used.
    EXPECT_EQ(model_->clears, 1);
    // `try_lock` succeeding shows the inspection released the session lock on its error path.
    EXPECT_TRUE(session_->lock().try_lock());
    session_->lock().unlock();
  }
  // A thrown value that is no standard exception goes on, after the model is cleared and the lock freed.
  answer_with("{}");
  model_->throw_other = true;
  // A non-standard exception is not turned into an error text: the int escapes, but only after the
  // cleanup.
  EXPECT_THROW(inspect(png()), int);
  EXPECT_EQ(model_->clears, 1);
  EXPECT_TRUE(session_->lock().try_lock());
  session_->lock().unlock();
}

TEST_F(PictureInspection, TakenSessionGivesBusyAtOnce) {
  answer_with("{\"summary\":\"s\",\"description\":\"d\"}");
  std::mutex gate;
  std::condition_variable changed;
  bool holding = false, done = false;
  // This thread holds the session lock until `done` is set, so the inspection below always meets a
  // taken lock.
  std::thread holder([&] {
    const std::lock_guard<std::mutex> hold(session_->lock());
    std::unique_lock<std::mutex> wait(gate);
    holding = true;
    changed.notify_all();
    changed.wait(wait, [&] { return done; });
  });
  {
    std::unique_lock<std::mutex> wait(gate);
    // Waiting for `holding` ensures the lock is taken before `inspect` runs.
    changed.wait(wait, [&] { return holding; });
  }
  testing::internal::CaptureStderr();
  const PictureResult result = inspect(png());
  const std::string log = testing::internal::GetCapturedStderr();
  {
    // `done` is set under the gate mutex, so the holder's wait cannot miss it; only then does the
    // holder release the session lock.
    const std::lock_guard<std::mutex> wait(gate);
    done = true;
  }
  changed.notify_all();
  holder.join();
  EXPECT_TRUE(result.busy);
  EXPECT_FALSE(result.cancelled);
  EXPECT_EQ(result.error, "");
  EXPECT_EQ(log, "");
  // A busy result returns before touching the model: no clear and no log line.
  EXPECT_EQ(model_->clears, 0);
}

TEST_F(PictureInspection, UserActivityOrTheTimeLimitCancels) {
  // User activity a few tokens into the answer: cancelled, no log line, the model left empty.
  answer_with("{\"summary\":\"A dog\",\"description\":\"A small dog.\"}");
  model_->on_step = [&](std::size_t k) {
    // The interrupt fires while the fourth answer token is being sampled.
    if (k == 3) session_->interrupt_background();
  };
  testing::internal::CaptureStderr();
  PictureResult result = inspect(png());
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(result.cancelled);
  EXPECT_EQ(result.summary + result.description + result.error, "");
  EXPECT_EQ(log, "");
  EXPECT_EQ(model_->size(), 0);

  // The next inspection counts from where the counter stands now.
  model_->on_step = nullptr;
  testing::internal::CaptureStderr();
  result = inspect(png());
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(result.cancelled);
  EXPECT_EQ(result.summary, "A dog");

  // The clock: 90 s is still within the limit, anything past it is not.
  const struct {
    std::int64_t later;
    bool cancelled;
  } clocks[] = {{90000000000, false}, {90000000001, true}};
  for (const auto& c : clocks) {
    SCOPED_TRACE(c.later);
    bool first = true;
    testing::internal::CaptureStderr();
    // Only the first clock call returns the start time; every later call returns the same elapsed
    // value.
    result = inspect(png(), [&]() -> std::int64_t {
      if (first) {
        first = false;
        return 5;
      }
      return 5 + c.later;
    });
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(result.cancelled, c.cancelled);
    EXPECT_EQ(result.summary, c.cancelled ? "" : "A dog");
  }
}

TEST_F(PictureInspection, FakeModelRunsTheWholePathThroughTheRuntime) {
  Runtime::Config config;
  // A model directory starting with "fake:" makes the runtime use the fake model, with the suite's
  // folder supplying the tokenizer.
  config.model_dir = "fake:" + folder_->path.string();
  config.rows = hundred_rows();
  config.tones = {10};
  config.eos = {1};
  config.context = 4096;
  Runtime runtime(config);
  testing::internal::CaptureStderr();
  const PictureResult result = runtime.inspect_picture(png());
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(result.busy);
  EXPECT_FALSE(result.cancelled);
  // The fake model's words are no JSON answer: the inspection reports that it found none.
  EXPECT_TRUE(result.error == "Image inspection did not produce a description" ||
              result.error.rfind("[json.exception.parse_error", 0) == 0)
      << result.error;
  EXPECT_EQ(result.summary + result.description, "");
  EXPECT_NE(log.find("[llama] image soft=16 "), std::string::npos) << log;
  // Through the full runtime path the picture again leaves nothing in the session's model.
  EXPECT_EQ(runtime.session().model().size(), 0);
}

}  // namespace
}  // namespace pimlet::llama
