/*
 * Runs the voice-activity network over 512-sample chunks for one or more staggered streams that
 * share one model and one scratch buffer. push cuts each frame into chunks per stream, keeping a
 * partial chunk in the stream's pending array, and for each whole chunk calls run_chunk and hands
 * the probability and the chunk's end time to the probe. run_chunk builds an analysis window from
 * the stream's saved context, takes four magnitude spectra, runs four convolution layers as packed
 * matrix products, one LSTM step and a sigmoid. Context, hidden and cell state belong to each
 * stream.
 */
#include "voice/vad/silero_vad.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "audio/exp_log_kernels.h"
#include "audio/float_kernels.h"
#include "audio/packed_matrix.h"
#include "audio/simd_kernel_table.h"
#include "audio/simd_level.h"
#include "voice/vad/native_voice_probe.h"
#include "voice/vad/silero_model.h"

namespace pimlet {

// Scratch for a single chunk. Chunks run one at a time, so every stream reuses it.
struct SileroVad::Work {
  float analysis[640];
  float re[128], im[128];
  float magnitude[4 * 128];  // frame-major, bins 0..127
  float nyquist[4];
  float columns1[387 * 4];
  float conv1[128 * 4];
  float columns2[384 * 2];
  float conv2[64 * 2];
  float columns3[192];
  float conv3[64];
  float columns4[192];
  float conv4[128];
  float lstm_input[256];  // conv output, then the hidden state
  float gates[512];
  float negated[384];
  float exps[384];
  float tanh_cell[128];
  float hidden_relu[128];
};

namespace {

// Picks the product kernel for the detected SIMD level. Any other level falls back to scalar.
packed_gemm* gemm_of_level() {
  switch (simd_level()) {
    case SimdLevel::sse2:
      return &packed_gemm_sse2;
    case SimdLevel::avx2:
      return &packed_gemm_avx2;
    default:
      return &packed_gemm_scalar;
  }
}

// With no table available, the scalar kernels are used.
const SimdKernelTable& kernels_of_level() {
  const SimdKernelTable* table = simd_kernel_table();
  return table ? *table : simd_kernel_table_scalar;
}

}  // namespace

SileroVad::SileroVad(std::shared_ptr<const SileroModel> model, std::size_t streams)
    : model_(std::move(model)), work_(std::make_unique<Work>()) {
  if (!model_) throw std::invalid_argument("Missing VAD model");
  // A count of 0 becomes 1, and counts above max_streams are cut down to it.
  streams_.resize(std::clamp<std::size_t>(streams, 1, max_streams));
  std::memset(work_.get(), 0, sizeof(Work));
  reset();
}

SileroVad::~SileroVad() = default;
SileroVad::SileroVad(SileroVad&&) noexcept = default;

void SileroVad::reset() {
  const std::size_t n = streams_.size();
  for (std::size_t i = 0; i < n; ++i) {
    Stream& s = streams_[i];
    std::memset(&s, 0, sizeof s);
    // Staggers the streams so their results interleave: with n = 2, stream 0 skips 0 samples and
    // stream 1 skips 256, giving a result every 256 samples.
    s.skip = (chunk_samples / n) * i;
  }
}

void SileroVad::push(const float* samples, std::size_t count, double time, NativeVoiceProbe& probe) {
  for (std::size_t index = 0; index < streams_.size(); ++index) {
    Stream& s = streams_[index];
    // The skip eats up to the whole frame, and whatever skip is left carries over to the next
    // push.
    std::size_t at = static_cast<std::size_t>(std::min<std::uint64_t>(count, s.skip));
    s.skip -= at;
    while (at < count) {
      const std::size_t remaining = count - at;
      const float* chunk = nullptr;
      // Copies through pending when a partial chunk is waiting or less than a whole chunk is left.
      // Otherwise the chunk is read straight from the caller's samples.
      if (s.fill > 0 || remaining < chunk_samples) {
        const std::size_t take = std::min<std::size_t>(remaining, chunk_samples - s.fill);
        std::memcpy(s.pending + s.fill, samples + at, take * sizeof(float));
        s.fill += take;
        at += take;
        // An incomplete chunk waits in pending for the next push.
        if (s.fill < chunk_samples) break;
        s.fill = 0;
        chunk = s.pending;
      } else {
        chunk = samples + at;
        at += chunk_samples;
      }
      const float p = run_chunk(s, chunk);
      // The time of the chunk's last sample, at 16 samples per time unit: with count 320 and at
      // 200, this is time minus 120/16, i.e. time minus 7.5.
      probe.on_result({time - static_cast<double>(count - at) / 16.0, p, index});
    }
  }
}

float SileroVad::run_chunk(Stream& stream, const float* chunk) {
  const SileroWeights& w = model_->weights();
  const float* blob = w.blob.data();
  const SimdKernelTable& k = kernels_of_level();
  packed_gemm* const gemm = gemm_of_level();
  Work& b = *work_;

  // Context, chunk, then a mirror about the last chunk sample that does not repeat it.
  std::memcpy(b.analysis, stream.context, sizeof stream.context);
  std::memcpy(b.analysis + 64, chunk, chunk_samples * sizeof(float));
  // Index 575 is the last chunk sample, so 576 takes 574, 577 takes 573, and so on down to 639,
  // which takes 511.
  for (int i = 0; i < 64; ++i) b.analysis[576 + i] = b.analysis[574 - i];
  // The chunk's last 64 samples become the next chunk's leading context.
  std::memcpy(stream.context, chunk + chunk_samples - context_samples, sizeof stream.context);

  // Magnitude spectra of four frames. The transform gives twice the DFT; the window carries the 1/2.
  for (int f = 0; f < 4; ++f) {
    // Frames start 128 samples apart in the analysis buffer.
    k.window_deinterleave(b.analysis + 128 * f, blob + SileroWeights::window_offset, b.re, b.im, 128, 128);
    w.fft.forward(b.re, b.im);
    // im[0] holds the Nyquist bin. It is kept apart and cleared, so bin 0's magnitude is the DC
    // term alone.
    b.nyquist[f] = std::fabs(b.im[0]);
    b.im[0] = 0.0f;
    complex_magnitude_f32(b.re, b.im, b.magnitude + 128 * f, 128);
  }

  // Each column builder adds the previous layer's bias and lays its output out as the next
  // product's input. The column count falls 4, 2, 1, 1.
  k.vad_conv1_columns(b.magnitude, b.nyquist, b.columns1);
  gemm(w.conv1.data.data(), 128, 387, 4, 1.0f, b.columns1, 4, 0.0f, b.conv1, 4);
  k.vad_conv2_columns(b.conv1, blob + SileroWeights::conv1_bias, b.columns2);
  gemm(w.conv2.data.data(), 64, 384, 2, 1.0f, b.columns2, 2, 0.0f, b.conv2, 2);
  k.vad_conv3_columns(b.conv2, blob + SileroWeights::conv2_bias, b.columns3);
  gemm(w.conv3.data.data(), 64, 192, 1, 1.0f, b.columns3, 1, 0.0f, b.conv3, 1);
  k.vad_conv4_columns(b.conv3, blob + SileroWeights::conv3_bias, b.columns4);
  gemm(w.conv4.data.data(), 128, 192, 1, 1.0f, b.columns4, 1, 0.0f, b.conv4, 1);
  k.vad_lstm_input(b.conv4, blob + SileroWeights::conv4_bias, b.lstm_input);
  // The hidden state follows the 128 conv outputs, so one 512 x 256 product covers input and
  // recurrent weights.
  std::memcpy(b.lstm_input + 128, stream.hidden, sizeof stream.hidden);

  // LSTM cell, gates input, forget, cell, output.
  gemm(w.lstm.data.data(), 512, 256, 1, 1.0f, b.lstm_input, 1, 0.0f, b.gates, 1);
  add_f32(b.gates, blob + SileroWeights::lstm_bias, b.gates, 512);
  // The exponentials feed the sigmoids of the 384 sigmoid gate entries. The cell gate at 256 takes
  // tanh in place.
  k.lstm_negate_gates(b.gates, b.negated);
  exp_f32(b.negated, b.exps, 384);
  k.lstm_sigmoid_gates(b.exps, b.gates);
  tanh_f32(b.gates + 256, b.gates + 256, 128);
  // The cell state is updated in place and carried to this stream's next chunk.
  k.lstm_cell_update(b.gates, stream.cell);
  tanh_f32(stream.cell, b.tanh_cell, 128);
  k.lstm_hidden_update(b.gates + 384, b.tanh_cell, stream.hidden, b.hidden_relu);

  const float logit = dot128(blob + SileroWeights::output_offset, b.hidden_relu) + blob[SileroWeights::output_bias];
  const float negated = -logit;
  float e = 0.0f;
  exp_f32(&negated, &e, 1);
  // Sigmoid of the logit: a large logit drives e toward 0 and the probability toward 1.
  return 1.0f / (1.0f + e);
}

}  // namespace pimlet
