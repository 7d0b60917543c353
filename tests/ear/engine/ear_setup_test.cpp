// The ear's set-up: environment, devices, the mapped model files, the decoder header, the 8-bit
// self-test and the choice of decoder file.
#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "ear/engine/decoder_choice.h"
#include "ear/engine/decoder_header.h"
#include "ear/engine/ear_backends.h"
#include "ear/engine/ear_environment.h"
#include "ear/engine/mapped_file.h"
#include "ear/engine/mlx_a8_check.h"
#include "tests/support/ear_files.h"
#include "tests/support/hostile_local.h"
#include "tests/support/subprocess.h"
#include "tests/support/tiny_gguf.h"

namespace pimlet::ear {
namespace {

// GGUF header bytes, little-endian, built field by field.
struct Gguf {
  // Bytes are appended in call order; each helper returns *this, so a whole header is one chained
  // expression.
  std::string bytes;
  Gguf& u32(std::uint32_t v) { return raw(&v, 4); }
  Gguf& u64(std::uint64_t v) { return raw(&v, 8); }
  // A GGUF string is its length as a 64-bit count followed by the characters, with no terminator.
  Gguf& str(const std::string& s) { return u64(s.size()).raw(s.data(), s.size()); }
  Gguf& raw(const void* p, std::size_t n) {
    bytes.append(static_cast<const char*>(p), n);
    return *this;
  }
  // Writes the magic GGUF, then the 32-bit version and the 64-bit tensor and key-value counts,
  // which cases set freely, even to values no file could hold.
  static Gguf start(std::uint32_t version, std::uint64_t tensors, std::uint64_t values) {
    Gguf g;
    g.bytes = "GGUF";
    return g.u32(version).u64(tensors).u64(values);
  }
  // One tensor entry: name, dimension count 2, dimensions 64 and 8, the given type and data offset
  // 0; only the name and type vary between cases.
  Gguf& tensor(const std::string& name, std::uint32_t type) {
    return str(name).u32(2).u64(64).u64(8).u32(type).u64(0);
  }
};

// Each case writes its bytes as decoder.gguf, then checks either the header's format and counts or
// the exact error text. In these cases, tensors of type 64 are the ones counted in
// mlx_a8_tensor_count. A tensor type with no label shows as "type N" when no format key is
// present.
TEST(EarDecoderHeader, Reads) {
  test::EarTempDir dir;
  // The all-ones value stands for lengths and counts no file can hold; the reader must report
  // damage rather than let a size sum wrap.
  const std::uint64_t huge = ~std::uint64_t{0};
  const struct {
    const char* name;
    std::string bytes;
    std::string format;  // empty: the error below
    std::uint64_t tensors, mlx_a8;
    std::string error;   // followed by ": " and the path
  } cases[] = {
      {"six bytes", std::string("GGUF\x03\x00", 6), "", 0, 0, "ear decoder GGUF header is damaged"},
      {"three bytes", "GGU", "", 0, 0, "ear decoder GGUF header is damaged"},
      {"not a GGUF", "GGML\x03\0\0\0", "", 0, 0, "ear decoder file is not a GGUF"},
      {"version 1", Gguf::start(1, 0, 0).bytes, "", 0, 0, "ear decoder GGUF version 1"},
      {"version 4", Gguf::start(4, 0, 0).bytes, "", 0, 0, "ear decoder GGUF version 4"},
      {"bf16 embedding", Gguf::start(3, 2, 1).str("general.name").u32(8).str("x").tensor("blk.0.w", 64)
                             .tensor("token_embd.weight", 30).bytes, "bf16", 2, 1, ""},
      {"neither", Gguf::start(2, 1, 0).tensor("output.weight", 1).bytes, "unknown", 1, 0, ""},
      {"format key, the later wins", Gguf::start(3, 2, 4).str("pimlet.format").u32(8).str("old")
                                         .str("a").u32(9).u32(8).u64(2).str("x").str("yz")
                                         .str("b").u32(9).u32(12).u64(3).u64(0).u64(0).u64(0)
                                         .str("pimlet.format").u32(8).str("mlx_a8")
                                         .tensor("token_embd.weight", 64).tensor("output.weight", 64).bytes,
       "mlx_a8", 2, 2, ""},
      {"other label", Gguf::start(3, 1, 1).str("v").u32(7).u32(1).tensor("token_embd.weight", 12).bytes.substr(0),
       "", 0, 0, "ear decoder GGUF header is damaged"},  // a bool is one byte: the rest is misread and cut short
      {"type label", Gguf::start(3, 1, 1).str("v").u32(7).raw("\1", 1).tensor("token_embd.weight", 12).bytes,
       "type 12", 1, 0, ""},
      {"array of arrays", Gguf::start(3, 0, 1).str("a").u32(9).u32(9).u64(1).bytes, "", 0, 0,
       "ear decoder GGUF has an unknown value type"},
      {"unknown type", Gguf::start(3, 0, 1).str("a").u32(13).u64(0).bytes, "", 0, 0,
       "ear decoder GGUF has an unknown value type"},
      {"key of 2^64 - 1 bytes", Gguf::start(3, 0, 1).u64(huge).bytes + "abc", "", 0, 0,
       "ear decoder GGUF header is damaged"},
      {"string of 2^64 - 1 bytes", Gguf::start(3, 0, 1).str("k").u32(8).u64(huge).bytes, "", 0, 0,
       "ear decoder GGUF header is damaged"},
      {"array past the end", Gguf::start(3, 0, 1).str("k").u32(9).u32(10).u64(huge / 4).bytes, "", 0, 0,
       "ear decoder GGUF header is damaged"},
      {"five dimensions", Gguf::start(3, 1, 0).str("t").u32(5).bytes + std::string(60, '\0'), "", 0, 0,
       "ear decoder GGUF header is damaged"},
      {"cut in a tensor", Gguf::start(3, 2, 0).tensor("a", 0).bytes + "\x05", "", 0, 0,
       "ear decoder GGUF header is damaged"},
      {"more values than bytes", Gguf::start(3, 0, huge).bytes, "", 0, 0, "ear decoder GGUF header is damaged"},
  };
  // The format-key case holds four values: a string, an array of two strings, an array of three
  // 8-byte items and a second pimlet.format. Reading mlx_a8 proves each array was skipped at its
  // real width and that the later key replaced the earlier one.
  for (const auto& c : cases) {
    const std::string path = dir.write("decoder.gguf", c.bytes).string();
    // The five-dimension case pads 60 zero bytes, more than five dimensions, a type and an offset
    // need (52), so it fails on the count itself rather than on running out of bytes.
    try {
      const DecoderHeader header = read_decoder_header(path);
      // Reaching here on an error case fails, and prints the format the bytes were read as.
      EXPECT_TRUE(c.error.empty()) << c.name << ": read as " << header.format;
      EXPECT_EQ(header.format, c.format) << c.name;
      EXPECT_EQ(header.tensor_count, c.tensors) << c.name;
      EXPECT_EQ(header.mlx_a8_tensor_count, c.mlx_a8) << c.name;
    } catch (const std::runtime_error& e) {
      // Every error ends with ": " and the path, so the path is compared too.
      EXPECT_EQ(e.what(), c.error + ": " + path) << c.name;
    }
  }
  // A real file written by the GGUF library reads too.
  EXPECT_EQ(read_decoder_header(test::tiny_gemma_target().string()).format, "f16");
}

// Each bad path must throw runtime_error with its exact message and leave the one reused
// MappedFile closed. A good file opened afterwards must show its bytes, and closing twice must not
// throw.
TEST(EarMappedFile, OpenFailures) {
  test::EarTempDir dir;
  const std::string file = dir.write("model.gguf", "weights").string();
  const std::string empty = dir.write("empty.gguf", "").string();
  const std::string fifo = (dir.path() / "fifo.gguf").string();
  ASSERT_TRUE(test::make_fifo(fifo));
  // Byte 0xC0 can never begin a valid UTF-8 sequence, so the path is refused as invalid, not
  // reported as missing.
  const std::string bad_utf8 = dir.path().string() + "/\xC0.gguf";
  // The embedded NUL is part of the std::string; the open must refuse it instead of opening the
  // truncated name, which exists.
  const std::string with_nul = file + std::string("\0x", 2);
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {bad_utf8, "invalid model path: " + bad_utf8},
      {with_nul, "invalid model path: " + with_nul},
      {dir.path().string() + "/missing.gguf", "cannot open " + dir.path().string() + "/missing.gguf"},
      {dir.path().string(), "cannot open " + dir.path().string()},
      {fifo, "cannot open " + fifo},  // refused without waiting for a writer
      {empty, "cannot size " + empty},
  };
  MappedFile mapped;
  for (const auto& c : cases) {
    try {
      mapped.open(c.path);
      ADD_FAILURE() << c.path << " opened";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.error.c_str());  // the message stops at a NUL like any C string
      EXPECT_FALSE(mapped.is_open());
    }
  }
  mapped.open(file);
  ASSERT_TRUE(mapped.is_open());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(mapped.data()), mapped.size()), "weights");
  mapped.close();
  mapped.close();
  EXPECT_FALSE(mapped.is_open());
}

// An unset or empty variable falls back to the file of that name inside the directory, and a set
// one replaces it whole; in all three cases dir stays the argument.
TEST(EarEnvironment, ModelPaths) {
  const struct {
    const char* decoder;
    const char* encoder;
    ModelPaths want;
  } cases[] = {
      {nullptr, nullptr, {"/m/ear", "/m/ear/decoder.gguf", "/m/ear/encoder.gguf"}},
      {"", "", {"/m/ear", "/m/ear/decoder.gguf", "/m/ear/encoder.gguf"}},
      {"/d/x.gguf", "/e/y.gguf", {"/m/ear", "/d/x.gguf", "/e/y.gguf"}},
  };
  for (const auto& c : cases) {
    const test::ScopedEnv decoder("PIMLET_EAR_DECODER",
                                  c.decoder ? std::optional<std::string>(c.decoder) : std::nullopt);
    const test::ScopedEnv encoder("PIMLET_EAR_ENCODER",
                                  c.encoder ? std::optional<std::string>(c.encoder) : std::nullopt);
    const ModelPaths paths = model_paths("/m/ear");
    EXPECT_EQ(paths.dir, c.want.dir);
    EXPECT_EQ(paths.decoder, c.want.decoder);
    EXPECT_EQ(paths.encoder, c.want.encoder);
  }
}

// Runs in the child: the first answer, the variable after it, and that a later call changes nothing.
TEST(EarTf32Child, Report) {
  // The first answer is kept and the variable is not set again, so each starting value needs a
  // fresh child process rather than this one.
  if (!test::in_child()) GTEST_SKIP() << "runs only as a child of EarEnvironment.Tf32Override";
  const bool first = ensure_tf32_override();
  const char* after = std::getenv("NVIDIA_TF32_OVERRIDE");
  ::unsetenv("NVIDIA_TF32_OVERRIDE");
  const bool second = ensure_tf32_override();
  std::printf("answer=%d value=%s kept=%d untouched=%d\n", first ? 1 : 0, after ? after : "(unset)",
              first == second ? 1 : 0, std::getenv("NVIDIA_TF32_OVERRIDE") == nullptr ? 1 : 0);
}

TEST(EarEnvironment, Tf32Override) {
  const struct {
    const char* value;  // null: unset
    const char* want;
  } cases[] = {
      {nullptr, "answer=1 value=0 kept=1 untouched=1"},
      {"", "answer=1 value=0 kept=1 untouched=1"},
      {"1", "answer=0 value=1 kept=1 untouched=1"},
      {"0", "answer=1 value=0 kept=1 untouched=1"},
  };
  // Unset, empty and 0 all end with the variable at 0 and answer 1; only 1 is left as it is, with
  // answer 0.
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> set;
    std::vector<std::string> unset;
    if (c.value) {
      set.emplace_back("NVIDIA_TF32_OVERRIDE", c.value);
    } else {
      unset.push_back("NVIDIA_TF32_OVERRIDE");
    }
    // The child runs only the report test with the one variable changed, and its printed line is
    // searched for in the output.
    const auto r = test::run_self({"--gtest_filter=EarTf32Child.Report"}, set, unset);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find(c.want), std::string::npos) << (c.value ? c.value : "(unset)") << ": " << r.output;
  }
}

TEST(EarDevices, Selection) {
  std::string chosen;
  // The name cpu is special: it returns no device, and chosen reads cpu.
  EXPECT_EQ(select_device("cpu", chosen), nullptr);
  EXPECT_EQ(chosen, "cpu");
  std::string names;
  bool gpu = false;
  // The list is built in ggml's device order with ", " between names, the same text the
  // unknown-name error must quote.
  for (std::size_t i = 0; i < ggml_backend_dev_count(); ++i) {
    ggml_backend_dev_t d = ggml_backend_dev_get(i);
    names += (names.empty() ? "" : ", ") + std::string(ggml_backend_dev_name(d));
    gpu = gpu || ggml_backend_dev_type(d) == GGML_BACKEND_DEVICE_TYPE_GPU ||
          ggml_backend_dev_type(d) == GGML_BACKEND_DEVICE_TYPE_IGPU;
  }
  ASSERT_FALSE(names.empty());
  try {
    select_device("NoSuchDevice", chosen);
    ADD_FAILURE() << "an unknown device was chosen";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(e.what(), "ear device names no ggml device: NoSuchDevice (available: " + names + ")");
  }
  // Empty and auto pick automatically; the result is checked only when no GPU or integrated GPU
  // exists, where the CPU is the answer.
  for (const char* automatic : {"", "auto"}) {
    const ggml_backend_dev_t d = select_device(automatic, chosen);
    if (!gpu) {
      EXPECT_EQ(d, nullptr);
      EXPECT_EQ(chosen, "cpu");
    }
  }
  ggml_backend_dev_t cpu = first_cpu_device();
  ASSERT_NE(cpu, nullptr);
  EXPECT_EQ(select_device(ggml_backend_dev_name(cpu), chosen), cpu);  // names compare exactly
  EXPECT_THROW(select_device("cpu ", chosen), std::invalid_argument);
}

// A ggml without the mlx_a8 type fails the self-test at once, with both errors at -1. A null
// device is reported under the first CPU device's name. Asking for that device afterwards returns
// the same cached result, identical down to elapsed_ms.
TEST(EarMlxA8Check, StockGgmlFailsAndIsCached) {
  EXPECT_FALSE(has_mlx_a8_type());
  const MlxA8Check first = self_test_a8(nullptr);
  EXPECT_FALSE(first.passed);
  EXPECT_EQ(first.device, ggml_backend_dev_name(first_cpu_device()));
  EXPECT_EQ(first.reason, "this ggml has no mlx_a8 type (the stock llama.cpp DLLs)");
  EXPECT_EQ(first.one_column_error, -1.0);
  EXPECT_EQ(first.prefill_error, -1.0);
  EXPECT_EQ(first.describe(), first.device + " cannot run the 8-bit decoder: " + first.reason);
  const MlxA8Check again = self_test_a8(first_cpu_device());  // the same device, from the cache
  EXPECT_EQ(again.elapsed_ms, first.elapsed_ms);
  EXPECT_EQ(again.reason, first.reason);
}

// The value fail forces a failure on every device. fail: followed by a comma list forces only the
// devices named exactly, with case and spaces counted. fail: with an empty list, FAIL or an unset
// variable forces none.
TEST(EarMlxA8Check, Forcing) {
  const struct {
    const char* value;  // null: unset
    const char* device;
    bool forced;
  } cases[] = {
      {nullptr, "CUDA0", false},       {"fail", "CUDA0", true},          {"fail:CUDA0,Vulkan1", "CUDA0", true},
      {"fail:CUDA0,Vulkan1", "Vulkan1", true}, {"fail:CUDA0,Vulkan1", "Vulkan0", false},
      {"fail:cuda0", "CUDA0", false},  {"fail:CUDA", "CUDA0", false},    {"fail:", "CUDA0", false},
      {"fail:Nope,CUDA0", "CUDA0", true}, {"FAIL", "CUDA0", false},       {"fail:CUDA0 ", "CUDA0", false},
  };
  for (const auto& c : cases) {
    const test::ScopedEnv env("PIMLET_EAR_A8_SELF_TEST", c.value ? std::optional<std::string>(c.value) : std::nullopt);
    EXPECT_EQ(a8_self_test_forced(c.device), c.forced) << (c.value ? c.value : "(unset)") << " " << c.device;
  }
}

TEST(EarMlxA8Check, Describe) {
  // Fields are passed, device, reason, one-column error, prefill error and elapsed ms; errors
  // print in shortest form and the time to one decimal, so 41.26 shows as 41.3.
  MlxA8Check passed{true, "Vulkan0", "", 0.0000031, 0.00042, 41.26};
  EXPECT_EQ(passed.describe(), "Vulkan0 passed the 8-bit decoder self-test (1 column 3.1e-06, prefill 0.00042) in 41.3 ms");
  // A failed check prints only its reason, with no errors or time.
  MlxA8Check failed{false, "CUDA0", "its backend does not offer a ggml context", -1, -1, 2};
  EXPECT_EQ(failed.describe(), "CUDA0 cannot run the 8-bit decoder: its backend does not offer a ggml context");
}

// choose_decoder takes the folder, the device, a check callback and the CPU device. It returns a
// path, whether to run on the CPU and a note; an empty path means nothing can run.
TEST(EarDecoderChoice, EveryOutcome) {
  // Stand-ins for devices: the choice only compares them with none and with the CPU.
  int gpu_tag = 0, cpu_tag = 0;
  const auto gpu = reinterpret_cast<ggml_backend_dev_t>(&gpu_tag);
  const auto cpu = reinterpret_cast<ggml_backend_dev_t>(&cpu_tag);
  const MlxA8Check pass{true, "Dev", "", 1e-6, 1e-4, 5.0};
  const MlxA8Check fail{false, "Dev", "broken", -1, -1, 1.0};
  const MlxA8Check cpu_pass{true, "CPU", "", 2e-6, 2e-4, 7.0};
  const MlxA8Check cpu_fail{false, "CPU", "also broken", -1, -1, 1.0};
  test::EarTempDir dir;
  const std::string folder = dir.path().string();
  const std::string a8 = folder + "/decoder-mlx-a8.gguf", full = folder + "/decoder.gguf";
  const struct {
    const char* name;
    bool has_a8, has_full;
    ggml_backend_dev_t device;
    MlxA8Check device_check, cpu_check;
    std::string path;
    bool on_cpu;
    std::string note;
  } cases[] = {
      {"neither", false, false, gpu, pass, cpu_pass, "", false,
       "neither decoder-mlx-a8.gguf nor decoder.gguf is in " + folder},
      {"both, passed", true, true, gpu, pass, cpu_pass, a8, false, ""},
      {"8-bit only, passed", true, false, gpu, pass, cpu_pass, a8, false, ""},
      {"full only, passed", false, true, gpu, pass, cpu_pass, full, false,
       "decoder-mlx-a8.gguf is missing from " + folder + " (" + pass.describe() + "): the ear runs decoder.gguf"},
      {"both, failed", true, true, gpu, fail, cpu_pass, full, false, fail.describe() + ": the ear runs decoder.gguf"},
      {"full only, failed", false, true, gpu, fail, cpu_pass, full, false, ""},
      {"8-bit only, failed on the CPU", true, false, cpu, fail, cpu_pass, "", false,
       "decoder.gguf is missing from " + folder + " and " + fail.describe()},
      {"8-bit only, failed with no device", true, false, nullptr, pass, fail, "", false,
       "decoder.gguf is missing from " + folder + " and " + fail.describe()},
      {"8-bit only, the CPU passes", true, false, gpu, fail, cpu_pass, a8, true,
       "decoder.gguf is missing from " + folder + " and " + fail.describe() +
           ": the ear runs decoder-mlx-a8.gguf on the CPU (" + cpu_pass.describe() + ")"},
      {"8-bit only, the CPU fails too", true, false, gpu, fail, cpu_fail, "", false,
       "decoder.gguf is missing from " + folder + " and " + fail.describe() + "; " + cpu_fail.describe()},
  };
  // The 8-bit file is taken when the device passes. With only decoder.gguf, a note appears only if
  // the device would have passed. With only the 8-bit file, a failing device falls back to a CPU
  // check unless the device is the CPU itself.
  for (const auto& c : cases) {
    std::filesystem::remove(a8);
    std::filesystem::remove(full);
    // Four bytes are enough here, since the choice depends on which files are present.
    if (c.has_a8) dir.write("decoder-mlx-a8.gguf", "GGUF");
    if (c.has_full) dir.write("decoder.gguf", "GGUF");
    std::vector<ggml_backend_dev_t> asked;
    // Answers for the null device with the CPU result and for any other with the device result,
    // recording each device asked; a fallback to the CPU shows as a call with null.
    const auto check = [&](ggml_backend_dev_t d) {
      asked.push_back(d);
      return d == nullptr ? c.cpu_check : c.device_check;
    };
    const DecoderChoice choice = choose_decoder(folder, c.device, check, cpu);
    EXPECT_EQ(choice.path, c.path) << c.name;
    EXPECT_EQ(choice.on_cpu, c.on_cpu) << c.name;
    EXPECT_EQ(choice.note, c.note) << c.name;
    // With no decoder file at all, no self-test is run.
    if (!c.has_a8 && !c.has_full) EXPECT_TRUE(asked.empty()) << c.name;
  }
  // A folder entry that is not a regular file does not count.
  std::filesystem::remove(a8);
  std::filesystem::remove(full);
  // A directory named decoder.gguf exists but is not a regular file, so the path is empty even
  // with a passing check.
  std::filesystem::create_directory(full);
  EXPECT_EQ(choose_decoder(folder, gpu, [&](ggml_backend_dev_t) { return pass; }, cpu).path, "");
}

}  // namespace
}  // namespace pimlet::ear
