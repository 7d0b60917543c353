/*
 * Decides whether a ggml device can run weights of the mlx_a8 type, in three steps. First, the
 * loaded ggml must register that type with a 68-byte, 64-value block. Second, the device must
 * report support for each product shape in a fixed list. Third, three products over a fixed
 * pseudo-random fixture must match a double-precision reference. self_test_a8 runs the steps in
 * that order under one lock and caches each device's record, so a device is tested at most once
 * per process. PIMLET_EAR_A8_SELF_TEST can force the products to fail.
 */
#include "ear/engine/mlx_a8_check.h"

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "ear/engine/ear_backends.h"
#include "ear/engine/ear_environment.h"

namespace pimlet::ear {
namespace {

// Used as a ggml type index through casts. has_mlx_a8_type confirms that ggml names this index
// "mlx_a8" before the other paths use it.
constexpr int kMlxA8 = 64;
// One block: a bf16 scale in bytes 0 and 1, a bf16 bias in bytes 2 and 3, then 64 one-byte codes,
// for 2 + 2 + 64 = 68 bytes.
constexpr std::size_t kBlockBytes = 68;
constexpr int kWidth = 1024;  // weight columns
constexpr int kRows = 64;     // weight rows, and the widest activation batch
// The activation column counts of the three products; the first, with one column, gets the tighter
// bound.
constexpr int kColumns[3] = {1, 24, 64};

std::string format_g(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

double since_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Widens bf16 bits exactly by placing them in the high half of a float.
float bf16_to_float(std::uint16_t bits) {
  const std::uint32_t wide = std::uint32_t{bits} << 16;
  float f;
  std::memcpy(&f, &wide, 4);
  return f;
}

// Cuts the low 16 bits without rounding, so the stored bias is the truncated value.
std::uint16_t float_to_bf16_cut(float f) {
  std::uint32_t bits;
  std::memcpy(&bits, &f, 4);
  return static_cast<std::uint16_t>(bits >> 16);
}

struct Fixture {
  std::vector<unsigned char> weights;  // 64 rows of 16 blocks
  std::vector<float> activations;      // 64 rows of 1,024
  std::vector<double> reference;       // [activation row][weight row]
};

// SplitMix64: a fixed seed, so every process tests the same numbers.
struct SplitMix64 {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
};

const Fixture& fixture() {
  static const Fixture built = [] {
    Fixture f;
    SplitMix64 random{0x70696D6C65746561ULL};
    // 64 rows * 1024 values / 64 per block gives 1024 blocks, 16 per weight row.
    const int blocks = kRows * kWidth / 64;
    f.weights.resize(blocks * kBlockBytes);
    std::vector<float> dequantized(static_cast<std::size_t>(kRows) * kWidth);
    for (int b = 0; b < blocks; ++b) {
      unsigned char* block = f.weights.data() + b * kBlockBytes;
      const std::uint64_t z = random.next();
      const auto scale_bits = static_cast<std::uint16_t>(((z % 6) * 128 + 14720) | ((z >> 8) & 127));
      const float scale = bf16_to_float(scale_bits);
      // Every fifth block gets a bias of 0 to 31 scales. The others get minus 96 to 159 scales.
      const float bias_value = b % 5 == 4 ? static_cast<float>((z >> 16) & 31) * scale
                                          : -static_cast<float>(((z >> 24) & 63) + 96) * scale;
      const std::uint16_t bias_bits = float_to_bf16_cut(bias_value);
      std::memcpy(block, &scale_bits, 2);
      std::memcpy(block + 2, &bias_bits, 2);
      for (int d = 0; d < 8; ++d) {
        std::uint64_t w = random.next();
        for (int k = 0; k < 8; ++k, w >>= 8) block[4 + d * 8 + k] = static_cast<unsigned char>(w & 0xFF);
      }
      // Every block holds the extreme codes 0 and 255, so both ends of the code range are tested.
      block[4] = 0;
      block[4 + 63] = 255;
      // The reference uses the bias after its bf16 cut, the same value that the block stores.
      const float bias = bf16_to_float(bias_bits);
      // Row j's 1024 dequantised values are contiguous, because its 16 blocks are consecutive.
      for (int k = 0; k < 64; ++k) dequantized[static_cast<std::size_t>(b) * 64 + k] = block[4 + k] * scale + bias;
    }
    f.activations.resize(static_cast<std::size_t>(kRows) * kWidth);
    for (float& x : f.activations) {
      const std::uint64_t z = random.next();
      // z >> 40 keeps 24 bits. Subtracting 2^23 and dividing by 2^23 gives a value in [-1, 1).
      x = static_cast<float>((static_cast<double>(z >> 40) - 8388608.0) * (1.0 / 8388608.0));
    }
    f.reference.resize(static_cast<std::size_t>(kRows) * kRows);
    for (int i = 0; i < kRows; ++i) {
      for (int j = 0; j < kRows; ++j) {
        double sum = 0.0;
        for (int k = 0; k < kWidth; ++k) {
          sum += static_cast<double>(f.activations[static_cast<std::size_t>(i) * kWidth + k]) *
                 static_cast<double>(dequantized[static_cast<std::size_t>(j) * kWidth + k]);
        }
        // reference[i][j] is the dot product of activation row i with weight row j, summed in
        // double.
        f.reference[static_cast<std::size_t>(i) * kRows + j] = sum;
      }
    }
    return f;
  }();
  return built;
}

struct ContextFree {
  void operator()(ggml_context* c) const { ggml_free(c); }
};
using Context = std::unique_ptr<ggml_context, ContextFree>;

Context small_context(std::size_t tensors) {
  // no_alloc is true, so the context holds only tensor headers. Tensor memory comes from backend
  // buffers.
  ggml_init_params params{tensors * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
  return Context(ggml_init(params));
}

// The first product the device cannot run, or nothing when it can run them all. Zero-sized
// buffers: asking allocates no device memory.
std::string unsupported_product(ggml_backend_dev_t device) {
  static const int shapes[][2] = {{1024, 2048}, {1024, 1024}, {2048, 1024}, {1024, 3072},
                                  {3072, 1024}, {1024, 4096}, {1024, 151936}};
  Context context = small_context(64);
  if (!context) return "a ggml context";
  // A zero-sized buffer of the device's own type; attaching it lets the support query see where
  // the weight would live.
  ggml_backend_buffer_t buffer = ggml_backend_buft_alloc_buffer(ggml_backend_dev_buffer_type(device), 0);
  if (buffer == nullptr) return "a buffer of its own type";
  std::string missing;
  for (const auto& shape : shapes) {
    for (const int batch : {1, 512}) {
      // Once a shape is missing, every remaining step breaks at once, so only the first missing
      // product is reported.
      if (!missing.empty()) break;
      ggml_tensor* w = ggml_new_tensor_2d(context.get(), static_cast<ggml_type>(kMlxA8), shape[0], shape[1]);
      w->buffer = buffer;
      ggml_tensor* x = ggml_new_tensor_2d(context.get(), GGML_TYPE_F32, shape[0], batch);
      ggml_tensor* product = ggml_mul_mat(context.get(), w, x);
      if (!ggml_backend_dev_supports_op(device, product)) {
        missing = "mlx_a8 MUL_MAT of [" + std::to_string(shape[0]) + " x " + std::to_string(shape[1]) + "] by " +
                  std::to_string(batch) + " rows";
      }
    }
  }
  ggml_backend_buffer_free(buffer);
  return missing;
}

// Steps that throw end the run with "its self-test did not run: " and the message.
void run_products(ggml_backend_t backend, bool forced, MlxA8Check& record) {
  const Fixture& f = fixture();
  Context context = small_context(16);
  if (!context) throw std::runtime_error("no ggml context");
  // ggml's first dimension is the row length, so w is 64 rows of 1024 values, 16 blocks each.
  ggml_tensor* w = ggml_new_tensor_2d(context.get(), static_cast<ggml_type>(kMlxA8), kWidth, kRows);
  ggml_tensor* x[3];
  ggml_tensor* y[3];
  ggml_cgraph* graph = ggml_new_graph(context.get());
  for (int p = 0; p < 3; ++p) {
    x[p] = ggml_new_tensor_2d(context.get(), GGML_TYPE_F32, kWidth, kColumns[p]);
    // Each product is kRows by kColumns[p]. Element (row r, column c) lands at c * kRows + r, the
    // layout read below.
    y[p] = ggml_mul_mat(context.get(), w, x[p]);
    ggml_build_forward_expand(graph, y[p]);
  }
  // Allocates every tensor of the context, w, x and y included, in one buffer on the backend.
  ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(context.get(), backend);
  if (buffer == nullptr) throw std::runtime_error("no device memory for it");
  // Frees the buffer on every exit, including each throw below.
  struct BufferFree {
    ggml_backend_buffer_t b;
    ~BufferFree() { ggml_backend_buffer_free(b); }
  } buffer_free{buffer};

  std::vector<unsigned char> weights = f.weights;
  if (forced) {
    // Scale and bias swapped: the products come out wrong, as on a device that mis-reads blocks.
    for (std::size_t at = 0; at < weights.size(); at += kBlockBytes) {
      std::swap(weights[at], weights[at + 2]);
      std::swap(weights[at + 1], weights[at + 3]);
    }
  }
  ggml_backend_tensor_set(w, weights.data(), 0, weights.size());
  for (int p = 0; p < 3; ++p) {
    // Product p gets the first kColumns[p] activation rows, so its column c pairs with reference
    // row c.
    ggml_backend_tensor_set(x[p], f.activations.data(), 0, sizeof(float) * kWidth * kColumns[p]);
  }
  if (ggml_backend_graph_compute(backend, graph) != GGML_STATUS_SUCCESS) {
    throw std::runtime_error("its graph did not compute");
  }
  double worst_ratio = -1.0;
  std::string worst;
  for (int p = 0; p < 3; ++p) {
    std::vector<float> result(static_cast<std::size_t>(kRows) * kColumns[p]);
    ggml_backend_tensor_get(y[p], result.data(), 0, result.size() * sizeof(float));
    double error_sum = 0.0, reference_sum = 0.0;
    bool finite = true;
    for (int c = 0; c < kColumns[p]; ++c) {
      for (int r = 0; r < kRows; ++r) {
        const double got = result[static_cast<std::size_t>(c) * kRows + r];
        const double want = f.reference[static_cast<std::size_t>(c) * kRows + r];
        if (!std::isfinite(got)) finite = false;
        error_sum += (got - want) * (got - want);
        reference_sum += want * want;
      }
    }
    // The relative RMS error over the whole product. Any non-finite output makes it infinite, and
    // the 1e-300 floor avoids dividing by zero.
    const double e = finite ? std::sqrt(error_sum / std::max(reference_sum, 1e-300)) : INFINITY;
    const double bound = p == 0 ? 1e-5 : 0.002;
    if (p == 0) {
      record.one_column_error = e;
    } else {
      record.prefill_error = std::max(record.prefill_error, e);
    }
    // Written as !(e <= bound) so that a NaN error also fails.
    if (!(e <= bound)) {
      // Ranks failures by how far past their own bound they fall: 0.004 against 0.002 gives a
      // ratio of 2.
      const double ratio = std::isnan(e) ? INFINITY : e / bound;
      if (worst.empty() || ratio > worst_ratio) {
        worst_ratio = ratio;
        worst = "its self-test product at " + std::to_string(kColumns[p]) + (p == 0 ? " column" : " columns") +
                " is off by " + format_g("%.2g", e) + " (relative RMS; the bound is " + format_g("%.2g", bound) + ")";
      }
    }
  }
  // Passes only when no product failed; the reason names the worst one.
  record.passed = worst.empty();
  record.reason = worst;
}

MlxA8Check run_self_test(ggml_backend_dev_t device, bool forced) {
  const auto start = std::chrono::steady_clock::now();
  MlxA8Check record;
  record.device = ggml_backend_dev_name(device);
  // The backend is created for the test alone and freed once the products end or throw.
  ggml_backend_t backend = ggml_backend_dev_init(device, nullptr);
  if (backend == nullptr) {
    record.reason = "its ggml backend did not start";
  } else {
    try {
      run_products(backend, forced, record);
    } catch (const std::exception& e) {
      record.passed = false;
      record.reason = std::string("its self-test did not run: ") + e.what();
    }
    ggml_backend_free(backend);
  }
  // Times the whole run, including backend start and teardown.
  record.elapsed_ms = since_ms(start);
  return record;
}

}  // namespace

// "fail" forces every device. "fail:A,B" forces only the devices whose names match one of the
// comma-separated names exactly.
bool a8_self_test_forced(const std::string& device) {
  const std::string value = env_value("PIMLET_EAR_A8_SELF_TEST");
  if (value == "fail") return true;
  if (!value.starts_with("fail:")) return false;
  std::size_t at = 5;
  // find returns npos after the last name, which min clamps to the end, so the final name without
  // a trailing comma is still compared.
  while (at <= value.size()) {
    const std::size_t comma = std::min(value.find(',', at), value.size());
    if (value.compare(at, comma - at, device) == 0) return true;
    at = comma + 1;
  }
  return false;
}

std::string MlxA8Check::describe() const {
  if (passed) {
    return device + " passed the 8-bit decoder self-test (1 column " + format_g("%.2g", one_column_error) +
           ", prefill " + format_g("%.2g", prefill_error) + ") in " + format_g("%.1f", elapsed_ms) + " ms";
  }
  return device + " cannot run the 8-bit decoder: " + reason;
}

bool has_mlx_a8_type() {
  // Worked out once per process; the type table does not change once ggml is loaded.
  static const bool answer = [] {
    // ggml checks a type index only by assert(), gone from its release build: a type past its
    // table would read beyond it.
    if (!(kMlxA8 < GGML_TYPE_COUNT)) return false;
    const auto type = static_cast<ggml_type>(kMlxA8);
    const char* name = ggml_type_name(type);
    if (name == nullptr || std::strcmp(name, "mlx_a8") != 0) return false;
    // The block layout must match what the fixture writes: 68 bytes holding 64 values.
    if (ggml_type_size(type) != kBlockBytes || ggml_blck_size(type) != 64) return false;
    const ggml_type_traits* traits = ggml_get_type_traits(type);
    if (traits == nullptr || traits->to_float == nullptr) return false;
    const unsigned char zeros[kBlockBytes] = {};
    // A block of all zero bytes must validate, as a minimal sign that ggml's row check knows the
    // type.
    return ggml_validate_row_data(type, zeros, sizeof zeros);
  }();
  return answer;
}

MlxA8Check self_test_a8(ggml_backend_dev_t device) {
  // The one lock serialises every test and guards the cache, which is keyed by device handle.
  static std::mutex lock;
  static std::map<ggml_backend_dev_t, MlxA8Check> cache;
  const std::lock_guard<std::mutex> hold(lock);
  // Backends must be loaded before first_cpu_device can find one.
  load_backends_once();
  if (device == nullptr) device = first_cpu_device();
  // A cached record comes back as it was, with its first elapsed time.
  if (const auto found = cache.find(device); found != cache.end()) return found->second;

  const auto start = std::chrono::steady_clock::now();
  MlxA8Check record;
  record.device = device != nullptr ? ggml_backend_dev_name(device) : "CPU";
  if (device == nullptr) {
    record.reason = "no CPU backend is loaded";
  } else if (!has_mlx_a8_type()) {
    record.reason = "this ggml has no mlx_a8 type (the stock llama.cpp DLLs)";
  } else if (const std::string missing = unsupported_product(device); !missing.empty()) {
    record.reason = "its backend does not offer " + missing;
  } else {
    // The forcing is matched against the device's ggml name.
    const bool forced = a8_self_test_forced(record.device);
    record = run_self_test(device, forced);
    // The note is appended whatever the outcome, so a forced run always says so.
    if (forced) record.reason += " (forced by PIMLET_EAR_A8_SELF_TEST)";
  }
  // Replaces run_self_test's timing so that it covers the type and support checks as well.
  record.elapsed_ms = since_ms(start);
  // Failures are cached too, so a failing device is not tested again in this process.
  cache[device] = record;
  return record;
}

}  // namespace pimlet::ear
