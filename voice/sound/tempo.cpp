/*
 * Estimates the beat of music from 16 kHz samples on a worker thread with one request slot. The
 * slot moves idle → queued → running → done → idle: TempoFeed fills and queues it under mutex_,
 * run() takes it, analyses without the lock and stores the outcome, and take_result empties it.
 * Cancelling finishes a queued or done slot at once and marks a running one through cancel_ when
 * analyse returns. analyse goes from block energies to an onset envelope, picks a beat lag by
 * autocorrelation, checks it against a histogram of peak intervals, then finds the phase with a
 * comb and refines both by a weighted line fit.
 */
#include "voice/sound/tempo.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "ear/pcm/pcm_kernels.h"

namespace pimlet {
namespace {

// Two seconds at 16 kHz, the shortest window analyse accepts.
constexpr std::uint64_t kMinSamples = 32'000;
constexpr std::uint64_t kBlock = 256;
constexpr double kBlocksPerSecond = 62.5;  // 16,000 / 256
constexpr std::size_t kMinLag = 21, kMaxLag = 63;
constexpr std::size_t kMaxPeaks = 320;
// Bins 0..180, one per whole BPM; folded tempos land in 60..180, so the lower bins stay zero.
constexpr int kHistogramBins = 181;

// Halves round upward: 2.5 gives 3, -2.5 gives -2.
double round_half_up(double x) { return std::floor(x + 0.5); }

}  // namespace

Tempo::Tempo(std::uint64_t capacity) : capacity_(capacity) {
  if (capacity < kMinSamples) throw std::invalid_argument("Tempo capacity must hold at least two seconds");
  if (capacity >= (std::uint64_t{1} << 39)) throw std::length_error("Tempo frame capacity is too large");
  const std::size_t blocks = capacity / kBlock;
  energies_.resize(blocks);
  onsets_.resize(blocks);
  // Accepted peaks are at least 5 blocks apart, so ceil(blocks / 5) slots always hold them.
  all_peaks_.resize((blocks + 4) / 5);
  peaks_.resize((blocks + 4) / 5);
  histogram_.resize(kHistogramBins);
  autocorrelation_.resize(audio::kEnvelopeAutocorrelationValues);
  comb_.resize(blocks + 4);  // the comb kernels may write up to 3 values past the count
  // Started last, once every scratch array has its size.
  thread_ = std::thread([this] { run(); });
}

// close makes run() return at its next wait; a running analysis is not stopped, so the join waits
// for it to end.
Tempo::~Tempo() {
  close();
  if (thread_.joinable()) thread_.join();
}

void Tempo::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  cancel_locked();
  runner_cv_.notify_all();
  done_cv_.notify_all();
}

void Tempo::cancel() {
  std::lock_guard lock(mutex_);
  cancel_locked();
}

void Tempo::cancel_locked() {
  // Idle has nothing to cancel. A running request keeps its audio, which run() is still reading,
  // and only gets cancel_.
  if (status_ == idle) return;
  cancel_ = true;
  if (status_ != running) {
    request_.cancelled = true;
    request_.result.ok = false;
    request_audio_ = audio::AudioBlock();
    status_ = done;
    // The wake callback runs with mutex_ held.
    if (!closed_ && wake_) wake_();
  }
  runner_cv_.notify_all();
  done_cv_.notify_all();
}

void Tempo::set_wake(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  wake_ = std::move(wake);
}

std::optional<TempoOutcome> Tempo::take_result() {
  std::lock_guard lock(mutex_);
  if (status_ != done) return std::nullopt;
  // The copy keeps the ticket and request fields, and the slot is free for the next submit.
  status_ = idle;
  return request_;
}

Tempo::Status Tempo::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

bool Tempo::wait_done(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  done_cv_.wait_for(lock, timeout, [&] { return status_ == done || closed_; });
  // False on timeout or on close without a done slot; closing first turns a queued request into a
  // cancelled done one, so that case returns true.
  return status_ == done;
}

void Tempo::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    runner_cv_.wait(lock, [&] { return closed_ || status_ == queued; });
    if (closed_) return;
    status_ = running;
    // The request fields are copied under the lock; request_audio_ stays put while running, since
    // cancel_locked leaves it alone in that state and TempoFeed only fills an idle slot, so the
    // samples stay readable unlocked.
    TempoOutcome outcome = request_;
    const float* samples = request_audio_.data();
    const std::uint64_t n = request_audio_.size();
    lock.unlock();
    const auto start = std::chrono::steady_clock::now();
    outcome.result = analyse(samples, n);
    outcome.analysis_ms =
        static_cast<double>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count()) /
        1e6;
    lock.lock();
    // A cancel that arrived during the analysis keeps the computed numbers but turns ok off.
    if (cancel_) {
      outcome.result.ok = false;
      outcome.cancelled = true;
    }
    // The audio block is released once analysed; after close the loop still stores this result,
    // then returns at the wait.
    request_audio_ = audio::AudioBlock();
    request_ = outcome;
    status_ = done;
    done_cv_.notify_all();
    if (!closed_ && wake_) wake_();
  }
}

TempoResult Tempo::analyse(const float* x, std::uint64_t n) {
  TempoResult out;
  // The scratch arrays are sized for capacity_, hence the upper bound.
  if (x == nullptr || n < kMinSamples || n > capacity_) return out;

  // Block energies and the onset envelope: rises in energy above a floor of 1.25 x the mean rise.
  const std::size_t B = n / kBlock;
  float* E = energies_.data();
  float* O = onsets_.data();
  // B = n / 256 drops a trailing partial block, e.g. 64,000 samples give 250 blocks. If the kernel
  // refuses the input, ok stays false.
  if (!audio::pcm_block_mean_abs(x, B, E)) return out;
  // The first block has no predecessor, so its whole energy counts as a rise and enters the mean.
  O[0] = E[0];
  double S = O[0];
  for (std::size_t j = 1; j < B; ++j) {
    const float d = E[j] - E[j - 1];
    O[j] = d > 0 ? d : 0.0f;
    S += O[j];
  }
  const double floor_level = 1.25 * S / static_cast<double>(B);
  for (std::size_t j = 0; j < B; ++j) O[j] = static_cast<float>(std::max(O[j] - floor_level, 0.0));

  // Autocorrelation over lags of 0.336 s to 1.008 s, with votes from twice and three times the lag.
  const std::size_t last_lag = std::min(B - 1, kMaxLag);
  if (last_lag < kMinLag) return out;
  audio::envelope_autocorrelation(O, B, autocorrelation_.data());
  // The score for lag L sits at index L - 21.
  const auto R = [&](std::size_t lag) { return autocorrelation_[lag - kMinLag]; };
  const auto Bd = static_cast<double>(B);
  std::array<double, kMaxLag - kMinLag + 1> scores{};
  std::size_t best_lag = 0;
  for (std::size_t L = kMinLag; L <= last_lag; ++L) {
    // Each term is divided by its overlap B - lag; e.g. B = 250, L = 30 scores R(30)/220 +
    // 0.35·R(60)/190 + 0.2·R(90)/160.
    double score = R(L) / (Bd - static_cast<double>(L));
    if (2 * L < B) score += 0.35 * R(2 * L) / (Bd - static_cast<double>(2 * L));
    if (3 * L < B) score += 0.2 * R(3 * L) / (Bd - static_cast<double>(3 * L));
    scores[L - kMinLag] = score;
    // Only a positive score can win; a flat envelope leaves best_lag at 0 and ok false.
    if (score > 0 && (best_lag == 0 || score > scores[best_lag - kMinLag])) best_lag = L;
  }
  if (best_lag == 0) return out;
  const double best = scores[best_lag - kMinLag];
  double second = -std::numeric_limits<double>::infinity();
  // The runner-up's score later sets the confidence margin.
  for (std::size_t L = kMinLag; L <= last_lag; ++L)
    if (L != best_lag) second = std::max(second, scores[L - kMinLag]);

  // Onset peaks at least 5 blocks apart; the 320 strongest when there are more.
  std::size_t count = 0;
  std::int64_t previous = -1;
  // A peak is above its left neighbour, not below its right, positive, and more than 4 blocks
  // after the last accepted peak; a stronger rise within those 4 blocks is skipped.
  for (std::size_t j = 1; j + 1 < B; ++j) {
    if (O[j] > O[j - 1] && O[j] >= O[j + 1] && O[j] > 0 &&
        (previous < 0 || static_cast<std::int64_t>(j) - previous > 4)) {
      all_peaks_[count++] = {static_cast<std::int64_t>(j), O[j]};
      previous = static_cast<std::int64_t>(j);
    }
  }
  Peak* peaks = all_peaks_.data();
  // The 320 strongest (the earlier index on equal strength) are copied out, selected, then put
  // back in time order for the interval pairs.
  if (count > kMaxPeaks) {
    std::copy_n(all_peaks_.begin(), count, peaks_.begin());
    std::nth_element(peaks_.begin(), peaks_.begin() + kMaxPeaks, peaks_.begin() + static_cast<std::ptrdiff_t>(count),
                     [](const Peak& a, const Peak& b) {
                       return a.strength > b.strength || (a.strength == b.strength && a.index < b.index);
                     });
    std::sort(peaks_.begin(), peaks_.begin() + kMaxPeaks,
              [](const Peak& a, const Peak& b) { return a.index < b.index; });
    peaks = peaks_.data();
    count = kMaxPeaks;
  }

  // Tempo votes from the intervals between nearby peaks, folded into 60..180 BPM.
  std::fill(histogram_.begin(), histogram_.end(), 0.0);
  // Each peak pairs with up to the next 15. An interval of Δ blocks is 3750 / Δ BPM: Δ = 25 gives
  // 150, Δ = 100 gives 37.5, doubled to 75. Pairs further apart weigh less.
  for (std::size_t j = 0; j < count; ++j)
    for (std::size_t k = j + 1; k < count && k <= j + 15; ++k) {
      double bpm = 60.0 / (static_cast<double>(peaks[k].index - peaks[j].index) / kBlocksPerSecond);
      while (bpm < 60) bpm *= 2;
      while (bpm > 180) bpm /= 2;
      const auto bin = static_cast<std::size_t>(std::floor(bpm + 0.5));
      histogram_[bin] += (static_cast<double>(peaks[k].strength) + peaks[j].strength) / static_cast<double>(k - j);
    }
  // Bin 0 is never filled and every vote is positive, so peak_bin stays 0 only when no pair voted.
  std::size_t peak_bin = 0;
  for (std::size_t b = 1; b < histogram_.size(); ++b)
    if (histogram_[b] > histogram_[peak_bin]) peak_bin = b;
  const double h1 = histogram_[peak_bin];
  double h2 = 0;
  for (std::size_t b = 0; b < histogram_.size(); ++b)
    if (b != peak_bin) h2 = std::max(h2, histogram_[b]);
  const double clarity = h1 > 0 ? (h1 - h2) / h1 : 0;

  // The autocorrelation's tempo, corrected by the histogram where they agree or it is clear.
  const double a = 3750.0 / static_cast<double>(best_lag);
  // The lag in BPM is 3750 / lag, so lag 25 gives 150.
  double tempo = a;
  if (peak_bin != 0) {
    const double p = static_cast<double>(peak_bin);
    const double ratio = std::max(a, p) / std::min(a, p);
    // A histogram tempo near double or half the lag's means an octave slip (a = 150, p = 75 gives
    // 75); within 8 BPM the two are averaged (120 and 124 give 122); otherwise the histogram wins
    // only when its clarity exceeds 0.25.
    if (ratio > 1.85 && ratio < 2.15) {
      tempo = p;
    } else if (std::fabs(a - p) < 8) {
      tempo = (a + p) / 2;
    } else if (clarity > 0.25) {
      tempo = p;
    }
  }
  // Back to a whole lag in blocks: 122 BPM gives 30.74, rounded to 31.
  const auto lag = static_cast<std::size_t>(std::max(1.0, round_half_up(3750.0 / tempo)));

  // Phase: the offset whose comb of beats collects the most onset energy.
  const std::size_t offsets = std::min(B, lag);
  // Offsets 0..lag-1 each sum the onsets every lag blocks; the first strict maximum above zero
  // wins, else the phase stays 0.
  audio::envelope_comb_sums(O, B, lag, 0, offsets, comb_.data());
  std::size_t phase_block = 0;
  double phase_sum = 0;
  for (std::size_t k = 0; k < offsets; ++k)
    if (comb_[k] > phase_sum) {
      phase_sum = comb_[k];
      phase_block = k;
    }
  double phase = static_cast<double>(phase_block) / kBlocksPerSecond;
  double period = static_cast<double>(lag) / kBlocksPerSecond;

  // Least-squares beat line through the strong peaks near their predicted beats.
  float strongest = 0;
  for (std::size_t j = 0; j < count; ++j) strongest = std::max(strongest, peaks[j].strength);
  double sc = 0, scb = 0, scbb = 0, scw = 0, scbw = 0;
  int used = 0;
  for (std::size_t j = 0; j < count; ++j) {
    // Only peaks of at least a quarter of the strongest, lying within 0.2 period of their nearest
    // predicted beat b, enter a strength-weighted fit of time w = intercept + slope·b.
    if (peaks[j].strength < 0.25f * strongest) continue;
    const double w = static_cast<double>(peaks[j].index) / kBlocksPerSecond;
    const double b = std::floor((w - phase) / period + 0.5);
    if (std::fabs(w - (phase + b * period)) > 0.2 * period) continue;
    const double c = peaks[j].strength;
    sc += c;
    scb += c * b;
    scbb += c * b * b;
    scw += c * w;
    scbw += c * b * w;
    ++used;
  }
  // det > 0 needs at least two different beat numbers among the peaks used.
  const double det = sc * scbb - scb * scb;
  if (used >= 4 && det > 0) {
    const double slope = (sc * scbw - scb * scw) / det;
    const double intercept = (scw - slope * scb) / sc;
    // The fit replaces the grid only when its period is within 4% of the grid's.
    if (std::fabs(slope - period) < 0.04 * period) {
      period = slope;
      // The double fmod keeps the phase in [0, slope): intercept -0.1 with slope 0.5 gives 0.4.
      phase = std::fmod(std::fmod(intercept, slope) + slope, slope);
      tempo = 60.0 / slope;
    }
  }

  const double seconds = static_cast<double>(n) / 16'000.0;
  out.period = period;
  out.bpm = round_half_up(tempo * 10) / 10;
  out.phase = round_half_up(phase * 1000) / 1000;
  out.duration = round_half_up(seconds * 10) / 10;
  out.bpm_rounded = static_cast<std::int32_t>(round_half_up(tempo));
  // Counts from the rounded phase: 6 s, phase 0.2 and period 0.5 give floor(11.6) = 11.
  out.beats = static_cast<std::int32_t>(std::max(0.0, std::floor((seconds - out.phase) / period)));
  // best is positive here, so the margin is defined; confidence takes the larger of margin and
  // clarity, e.g. 0.3 gives 30.
  const double margin = (best - second) / best;
  out.confidence = static_cast<std::int32_t>(round_half_up(std::clamp(std::max(clarity, margin) * 100, 0.0, 100.0)));
  out.ok = true;
  return out;
}

}  // namespace pimlet
