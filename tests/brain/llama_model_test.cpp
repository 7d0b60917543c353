/*
 * Tests the Gemma GGUF load, the env_int reader, choose_device and on_llama_log, the bridge for
 * llama.cpp log lines. Settings come from both LoadSettings and PIMLET_* variables, so tests clear
 * them all with CleanLoadEnv before setting the ones they need. Refusals are checked through the
 * exception message that load_error captures. Successful loads are checked through the model's
 * fields and the "[llama] load" line written to the settings' log sink. TinyModel needs a small
 * prepared model file and fails setup without it.
 */
#include "brain/model/llama_model.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "llama.h"
#include "tests/support/tiny_gguf.h"

namespace pimlet::llama {
namespace {

using test::ScopedEnv;

// Every variable a load reads, cleared so that the machine's own environment does not leak in.
struct CleanLoadEnv {
  ScopedEnv resident{"PIMLET_LLAMA_RESIDENT", std::nullopt};
  ScopedEnv ubatch{"PIMLET_LLAMA_UBATCH", std::nullopt};
  ScopedEnv kv{"PIMLET_LLAMA_KV", std::nullopt};
  ScopedEnv unified{"PIMLET_LLAMA_KV_UNIFIED", std::nullopt};
  ScopedEnv threads{"PIMLET_LLAMA_THREADS", std::nullopt};
  ScopedEnv flash{"PIMLET_LLAMA_FLASH", std::nullopt};
  ScopedEnv verbose{"PIMLET_LLAMA_VERBOSE", std::nullopt};
  ScopedEnv device{"PIMLET_BRAIN_DEVICE", std::nullopt};
};

// Returns the message of any std::exception that load throws, or "(loaded)" so that a successful
// load never matches an expected error prefix; a loaded model is discarded at once.
std::string load_error(const LoadSettings& settings) {
  try {
    LlamaModel::load(settings);
  } catch (const std::exception& error) {
    return error.what();
  }
  return "(loaded)";
}

std::filesystem::path temp_file(const std::string& name) {
  return std::filesystem::temp_directory_path() / ("pimlet-llama-model-" + name);
}

class TinyModel : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = test::tiny_gemma_target();
    ASSERT_TRUE(std::filesystem::exists(path_)) << path_ << " is missing: run scripts/setup";
  }
  LoadSettings settings(std::int32_t capacity = 1024) {
    LoadSettings s;
    s.model_path = path_.string();
    s.capacity = capacity;
    s.warm_up = false;
    // Captures this, so every line lands in the fixture's lines_, where logged and load_line
    // search.
    s.log_sink = [this](std::string_view line) { lines_.emplace_back(line); };
    return s;
  }
  bool logged(const std::string& text) const {
    for (const std::string& line : lines_)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
  std::string load_line() const {
    for (const std::string& line : lines_)
      if (line.rfind("[llama] load ", 0) == 0) return line;
    return "";
  }

  // Constructed with the fixture before SetUp, so every TinyModel load runs with no PIMLET_*
  // variable set unless the test sets one itself.
  CleanLoadEnv env_;
  std::filesystem::path path_;
  std::vector<std::string> lines_;
};

TEST(LlamaEnvInt, ReadsAWholeDecimalInRange) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::int32_t> result;  // none: refused
  };
  // With default 7 and range [-3,100], unset and empty both give the default, and a leading space
  // or a sign is accepted; both bounds are inclusive. Trailing characters, a lone space,
  // out-of-range values and a number too large for int32 are refused.
  const Case cases[] = {
      {std::nullopt, 7},
      {"", 7},
      {"12", 12},
      {"-3", -3},
      {"+4", 4},
      {" 5", 5},
      {"100", 100},
      {"101", std::nullopt},
      {"-4", std::nullopt},
      {"12x", std::nullopt},
      {"1.5", std::nullopt},
      {"x", std::nullopt},
      {" ", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    ScopedEnv env("PIMLET_TEST_INT", c.value);
    if (c.result) {
      EXPECT_EQ(env_int("PIMLET_TEST_INT", 7, -3, 100), *c.result);
    } else {
      try {
        env_int("PIMLET_TEST_INT", 7, -3, 100);
        ADD_FAILURE() << "accepted";
      } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "PIMLET_TEST_INT must be an integer in [-3,100]");
      }
    }
  }
}

TEST(LlamaModelLoad, RefusesBadSettingsBeforeTouchingTheFile) {
  struct Case {
    const char* name;
    std::int32_t capacity;
    std::int32_t resident;
    std::int32_t ubatch;
    const char* kv_type;
    const char* env_name;
    const char* env_value;
    const char* message;
  };
  // Every case points at a path that does not exist, so matching the expected message shows the
  // check runs before the file is opened. Settings and variables are checked alike: a ubatch of
  // 256 or 511 fails the step-size rule, while 4097 fails the range. The kv type match is
  // case-sensitive.
  const Case cases[] = {
      {"capacity 0", 0, -1, -1, "", nullptr, nullptr, "Invalid Gemma cache capacity"},
      {"capacity 258049", 258049, -1, -1, "", nullptr, nullptr, "Invalid Gemma cache capacity"},
      {"capacity 262144", 262144, -1, -1, "", nullptr, nullptr, "Invalid Gemma cache capacity"},
      {"16 resident slots", 8192, 16, -1, "", nullptr, nullptr, "Resident snapshot slots must be 0..15"},
      {"resident variable 16", 8192, -1, -1, "", "PIMLET_LLAMA_RESIDENT", "16",
       "PIMLET_LLAMA_RESIDENT must be an integer in [0,15]"},
      {"ubatch variable 256", 8192, -1, -1, "", "PIMLET_LLAMA_UBATCH", "256",
       "PIMLET_LLAMA_UBATCH must be at least 512 (the step size)"},
      {"ubatch variable 4097", 8192, -1, -1, "", "PIMLET_LLAMA_UBATCH", "4097",
       "PIMLET_LLAMA_UBATCH must be an integer in [64,4096]"},
      {"ubatch setting 511", 8192, -1, 511, "", nullptr, nullptr,
       "PIMLET_LLAMA_UBATCH must be at least 512 (the step size)"},
      {"kv Q8_0", 8192, -1, -1, "Q8_0", nullptr, nullptr, "PIMLET_LLAMA_KV must be f16 or q8_0"},
      {"kv variable f32", 8192, -1, -1, "", "PIMLET_LLAMA_KV", "f32", "PIMLET_LLAMA_KV must be f16 or q8_0"},
      {"unified variable 2", 8192, -1, -1, "", "PIMLET_LLAMA_KV_UNIFIED", "2",
       "PIMLET_LLAMA_KV_UNIFIED must be an integer in [0,1]"},
      {"unknown device", 8192, -1, -1, "", "PIMLET_BRAIN_DEVICE", "NoSuchDevice",
       "PIMLET_BRAIN_DEVICE names no ggml device: NoSuchDevice (available: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CleanLoadEnv clean;
    std::optional<ScopedEnv> env;
    // Optional, so that only cases naming a variable set one on top of the cleared environment.
    if (c.env_name != nullptr) env.emplace(c.env_name, c.env_value);
    LoadSettings settings;
    settings.model_path = "/nonexistent/model.gguf";
    settings.capacity = c.capacity;
    settings.resident = c.resident;
    settings.ubatch = c.ubatch;
    settings.kv_type = c.kv_type;
    // Compared as a prefix because the unknown-device message goes on to list the available
    // devices.
    EXPECT_EQ(load_error(settings).rfind(c.message, 0), 0u) << load_error(settings);
  }
}

TEST(LlamaModelLoad, ABrokenFileIsALoadErrorNotACrash) {
  CleanLoadEnv clean;
  const auto tiny = test::tiny_gemma_target();
  ASSERT_TRUE(std::filesystem::exists(tiny)) << tiny << " is missing: run scripts/setup";
  // At most the first 20 MiB of the real model; gcount limits the write to what was actually read
  // if the file is shorter.
  const auto truncated = temp_file("truncated.gguf");
  {
    std::ifstream in(tiny, std::ios::binary);
    std::vector<char> head(20 << 20);
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    std::ofstream(truncated, std::ios::binary).write(head.data(), in.gcount());
  }
  const auto header_only = temp_file("header.gguf");
  std::ofstream(header_only, std::ios::binary) << "GGUF";
  const auto text = temp_file("text.gguf");
  std::ofstream(text) << "this is not a model\n";
  // A missing file, a cut-short file, a header alone, plain text and a directory must all give the
  // same load error naming the path, not a crash.
  const std::string paths[] = {temp_file("missing.gguf").string(), truncated.string(), header_only.string(),
                               text.string(), std::filesystem::temp_directory_path().string()};
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    LoadSettings settings;
    settings.model_path = path;
    settings.capacity = 512;
    settings.log_sink = [](std::string_view) {};
    EXPECT_EQ(load_error(settings), "Gemma GGUF failed to load: " + path);
  }
  for (const auto& file : {truncated, header_only, text}) std::filesystem::remove(file);
}

TEST(LlamaModelLoad, RefusesAnotherVocabulary) {
  CleanLoadEnv clean;
  const auto llama = test::test_models_dir() / "tiny-llama-f32.gguf";
  ASSERT_TRUE(std::filesystem::exists(llama)) << llama << " is missing: run scripts/setup";
  LoadSettings settings;
  settings.model_path = llama.string();
  settings.capacity = 512;
  settings.log_sink = [](std::string_view) {};
  // The Llama test model is a readable GGUF but is refused for its vocabulary size.
  EXPECT_EQ(load_error(settings), "Gemma GGUF vocabulary is 32000 tokens, expected 262144");
}

TEST(LlamaChooseDevice, NamesAndAutomaticChoice) {
  auto [none, cpu] = choose_device("cpu");
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(cpu, "cpu");

  ggml_backend_dev_t gpu = nullptr;
  // Mirrors the automatic rule the test expects: the first discrete GPU in device order, else the
  // first integrated one, else none, which choose_device reports as cpu.
  for (auto type : {GGML_BACKEND_DEVICE_TYPE_GPU, GGML_BACKEND_DEVICE_TYPE_IGPU}) {
    for (std::size_t i = 0; gpu == nullptr && i < ggml_backend_dev_count(); ++i)
      if (ggml_backend_dev_type(ggml_backend_dev_get(i)) == type) gpu = ggml_backend_dev_get(i);
    if (gpu != nullptr) break;
  }
  for (const char* name : {"", "auto"}) {
    auto [device, text] = choose_device(name);
    EXPECT_EQ(device, gpu);
    EXPECT_EQ(text, gpu != nullptr ? ggml_backend_dev_name(gpu) : "cpu");
  }

  ggml_backend_dev_t first = ggml_backend_dev_get(0);
  auto [named, named_text] = choose_device(ggml_backend_dev_name(first));
  EXPECT_EQ(named, first);
  EXPECT_EQ(named_text, ggml_backend_dev_name(first));

  std::string names;
  for (std::size_t i = 0; i < ggml_backend_dev_count(); ++i)
    names += (i ? ", " : "") + std::string(ggml_backend_dev_name(ggml_backend_dev_get(i)));
  try {
    // Names match case-sensitively, so Auto is unknown even though auto selects automatically; the
    // error lists every device name, joined by commas.
    choose_device("Auto");
    ADD_FAILURE() << "a wrong case was accepted";
  } catch (const std::invalid_argument& error) {
    EXPECT_EQ(std::string(error.what()), "PIMLET_BRAIN_DEVICE names no ggml device: Auto (available: " + names + ")");
  }
}

TEST(LlamaLogBridge, JoinsContinuationsAndKeepsWarningsAndErrors) {
  CleanLoadEnv clean;
  // A failed load leaves no model registered and verbose off, whatever ran before.
  LoadSettings reset;
  reset.model_path = "/nonexistent/model.gguf";
  reset.log_sink = [](std::string_view) {};
  // The message is ignored; only the effect on the global log state matters, so that on_llama_log
  // writes to stderr below.
  load_error(reset);

  struct Fragment {
    int level;
    const char* text;
  };
  struct Case {
    const char* name;
    std::vector<Fragment> fragments;
    std::string output;
  };
  // A continuation fragment takes the level of the last call that was not a continuation.
  // Information text and its continuations are dropped, while warning or error text reaches stderr
  // joined with its continuations. A null text is skipped but still sets the level that the
  // following continuation uses.
  const Case cases[] = {
      {"warning in two calls",
       {{GGML_LOG_LEVEL_WARN, "cache is "}, {GGML_LOG_LEVEL_CONT, "full\n"}},
       "cache is full\n"},
      {"error in one call", {{GGML_LOG_LEVEL_ERROR, "bad tensor\n"}}, "bad tensor\n"},
      {"information dropped", {{GGML_LOG_LEVEL_INFO, "loading "}, {GGML_LOG_LEVEL_CONT, "done\n"}}, ""},
      {"debug dropped", {{GGML_LOG_LEVEL_DEBUG, "x\n"}}, ""},
      {"null text ignored", {{GGML_LOG_LEVEL_WARN, nullptr}, {GGML_LOG_LEVEL_CONT, "late\n"}}, "late\n"},
      {"continuation follows the last level",
       {{GGML_LOG_LEVEL_INFO, "a\n"},
        {GGML_LOG_LEVEL_CONT, "b\n"},
        {GGML_LOG_LEVEL_WARN, "c"},
        {GGML_LOG_LEVEL_CONT, "d"},
        {GGML_LOG_LEVEL_CONT, "e\n"}},
       "cde\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    for (const Fragment& f : c.fragments) on_llama_log(f.level, f.text);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.output);
  }
}

TEST_F(TinyModel, LoadsWithItsSettingsAndLogsThem) {
  const auto model = LlamaModel::load(settings(1024));
  // With no PIMLET_* variable set, the expected defaults are two resident slots, ubatch 512, a
  // unified cache, the CPU and flash attention enabled.
  EXPECT_EQ(model->vocab_size, 262144u);
  EXPECT_EQ(model->input_width, 32u);
  EXPECT_EQ(model->resident, 2);
  EXPECT_EQ(model->ubatch, 512);
  EXPECT_TRUE(model->unified);
  EXPECT_TRUE(model->thinking_switch);
  EXPECT_EQ(model->device, nullptr);
  EXPECT_TRUE(model->flash_ok);
  EXPECT_GE(model->n_ctx, 1024 + 4096);
  // Three sequences are the two resident slots plus one, matching seqs=3 in the load line.
  EXPECT_EQ(llama_n_seq_max(model->context), 3u);
  EXPECT_TRUE(logged("[llama] thinking switch in the chat template: yes (empty thought channel closes it)"));
  // Matched by prefix and substring because the line goes on with an n_ctx and a load time that
  // can vary.
  EXPECT_EQ(load_line().rfind("[llama] load device=cpu (cpu) flash_attn=enabled kv=f16 unified n_ctx=", 0), 0u)
      << load_line();
  EXPECT_NE(load_line().find(" seqs=3 ubatch=512 load="), std::string::npos) << load_line();
  EXPECT_FALSE(logged("[llama] warm-up"));
}

TEST_F(TinyModel, EnvironmentShapesTheContext) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    std::int32_t capacity;
    std::int32_t seqs;
    std::int32_t n_ctx;  // 0: not checked
    const char* in_load_line;
  };
  // In a split cache n_ctx is capacity times sequences: 512 with no slots gives n_ctx 512 and one
  // sequence, and 512 with three slots gives 2048 and four sequences. Only the exact string 0
  // turns flash attention off.
  const Case cases[] = {
      {"split, no slots",
       {{"PIMLET_LLAMA_RESIDENT", "0"}, {"PIMLET_LLAMA_KV_UNIFIED", "0"}},
       512,
       1,
       512,
       " split n_ctx=512 seqs=1 "},
      {"split, three slots",
       {{"PIMLET_LLAMA_RESIDENT", "3"}, {"PIMLET_LLAMA_KV_UNIFIED", "0"}},
       512,
       4,
       2048,
       " split n_ctx=2048 seqs=4 "},
      {"flash off", {{"PIMLET_LLAMA_FLASH", "0"}}, 512, 3, 0, "flash_attn=disabled"},
      {"flash 'false' is not off", {{"PIMLET_LLAMA_FLASH", "false"}}, 512, 3, 0, "flash_attn=enabled"},
      {"q8_0 cache", {{"PIMLET_LLAMA_KV", "q8_0"}}, 512, 3, 0, "kv=q8_0 unified"},
      {"ubatch 1024", {{"PIMLET_LLAMA_UBATCH", "1024"}}, 512, 3, 0, " ubatch=1024 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CleanLoadEnv clean;
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [name, value] : c.env) env.push_back(std::make_unique<ScopedEnv>(name, value));
    // Cleared for each case so that load_line finds this case's load line and not an earlier one.
    lines_.clear();
    const auto model = LlamaModel::load(settings(c.capacity));
    EXPECT_EQ(static_cast<std::int32_t>(llama_n_seq_max(model->context)), c.seqs);
    if (c.n_ctx != 0) {
      EXPECT_EQ(model->n_ctx, c.n_ctx);
    }
    EXPECT_NE(load_line().find(c.in_load_line), std::string::npos) << load_line();
  }
}

TEST_F(TinyModel, ThreadsAreCheckedWhenTheContextIsMade) {
  ScopedEnv threads("PIMLET_LLAMA_THREADS", "257");
  // This needs a real model, unlike the refusal cases above, because the threads limit is checked
  // only when the context is made.
  EXPECT_EQ(load_error(settings(512)), "PIMLET_LLAMA_THREADS must be an integer in [0,256]");
}

TEST_F(TinyModel, ANamedDeviceRunsTheFlashProbe) {
  ggml_backend_dev_t cpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
  ASSERT_NE(cpu, nullptr);
  auto s = settings(512);
  // Naming a device, even the CPU, sets model->device to it, where the default load leaves it
  // null.
  s.device = ggml_backend_dev_name(cpu);
  const auto model = LlamaModel::load(s);
  EXPECT_EQ(model->device, cpu);
  EXPECT_EQ(load_line().rfind("[llama] load device=" + std::string(ggml_backend_dev_name(cpu)) + " (" +
                                  ggml_backend_dev_description(cpu) + ") flash_attn=",
                              0),
            0u)
      << load_line();
  // With a named device the probe decides flash attention: the line shows enabled when the probe
  // passed and auto otherwise.
  EXPECT_NE(load_line().find(model->flash_ok ? "flash_attn=enabled" : "flash_attn=auto"), std::string::npos);
}

TEST_F(TinyModel, WarmUpLeavesTheCacheEmpty) {
  auto s = settings(600);
  s.warm_up = true;
  const auto model = LlamaModel::load(s);
  EXPECT_TRUE(logged("[llama] warm-up "));
  EXPECT_GT(model->warm_up_ms, 0.0);
  // A maximum position of -1 for sequence 0 means the warm-up decode left no cached tokens behind.
  EXPECT_EQ(llama_memory_seq_pos_max(llama_get_memory(model->context), 0), -1);
}

TEST_F(TinyModel, LibraryLinesGoThroughTheModelSink) {
  {
    // Verbose sends information lines to the model's sink, prefixed with [llama.cpp] and without
    // the trailing newline.
    ScopedEnv verbose("PIMLET_LLAMA_VERBOSE", "1");
    const auto model = LlamaModel::load(settings(512));
    EXPECT_TRUE(logged("[llama.cpp] ")) << "information lines are forwarded when verbose";
    lines_.clear();
    on_llama_log(GGML_LOG_LEVEL_INFO, "from the library\n");
    EXPECT_EQ(lines_, std::vector<std::string>{"[llama.cpp] from the library"});
  }
  lines_.clear();
  ::testing::internal::CaptureStderr();
  // Once the model is destroyed its sink is unregistered, so a warning goes back to stderr
  // unchanged.
  on_llama_log(GGML_LOG_LEVEL_WARN, "after the model\n");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "after the model\n");
  EXPECT_TRUE(lines_.empty()) << "a destroyed model no longer receives lines";
}

}  // namespace
}  // namespace pimlet::llama
