#pragma once

#include <string>

typedef struct ggml_backend_device* ggml_backend_dev_t;

namespace pimlet::ear {

// Whether a device can run the 8-bit ("mlx_a8", ggml type 64) decoder.
struct MlxA8Check {
  bool passed = false;
  std::string device;
  std::string reason;              // empty when passed
  double one_column_error = -1.0;  // relative RMS, -1 until measured
  double prefill_error = -1.0;     // the larger of the 24- and 64-column errors
  double elapsed_ms = 0.0;

  std::string describe() const;
};

// Whether this ggml has the mlx_a8 type (named "mlx_a8", 68-byte blocks of 64, a conversion
// routine, 68 zero bytes valid); asked once per process.
bool has_mlx_a8_type();

// The self-test of the device (none: the first CPU device): can it run the decoder's products, and
// do three small products agree with a double-precision reference? "PIMLET_EAR_A8_SELF_TEST"
// ("fail" or "fail:NAME,NAME") forces a failure. Never throws; the result is cached per device for
// the life of the process, and the whole run holds one process-wide lock.
MlxA8Check self_test_a8(ggml_backend_dev_t device);

// Whether "PIMLET_EAR_A8_SELF_TEST" fails the named device: "fail" fails every device, "fail:"
// followed by comma-separated names fails exactly those (compared exactly).
bool a8_self_test_forced(const std::string& device);

}  // namespace pimlet::ear
