/*
 * Decodes audio packets and gathers their counts and samples under one mutex; level and frequency
 * are worked out only when an interval's figures are taken. hand adds its counts to both second_
 * and total_, but the sums, the peak and the mono mix belong to the current interval, which
 * take_second empties. So totals carries counts and no level.
 */
#include "tools/connect/audio_listener.hpp"

#include <opus/opus.h>

#include <cmath>
#include <numbers>

extern "C" {
#include <libavutil/mem.h>
#include <libavutil/tx.h>
}

namespace quillet::tools::connect {
namespace {

constexpr int kSpectrum = 8192;
constexpr double kRate = 48000;
constexpr std::size_t kHeader = 24;
// Below this RMS a second counts as silence and has no frequency.
constexpr double kSilenceRms = 1e-4;

}  // namespace

std::optional<double> dominant_frequency(std::span<const float> mono) {
  if (mono.size() < static_cast<std::size_t>(kSpectrum)) return std::nullopt;
  const auto last = mono.subspan(mono.size() - kSpectrum);
  double energy = 0;
  for (float s : last) energy += double{s} * s;
  if (std::sqrt(energy / kSpectrum) < kSilenceRms) return std::nullopt;

  AVTXContext* tx = nullptr;
  av_tx_fn fn = nullptr;
  const float scale = 1.0F;
  if (av_tx_init(&tx, &fn, AV_TX_FLOAT_RDFT, 0, kSpectrum, &scale, 0) < 0) return std::nullopt;
  // av_malloc gives the alignment the transform expects, as no unaligned flag was passed to
  // av_tx_init.
  auto* in = static_cast<float*>(av_malloc(sizeof(float) * (kSpectrum + 2)));
  auto* out = static_cast<AVComplexFloat*>(av_malloc(sizeof(AVComplexFloat) * (kSpectrum / 2 + 1)));
  for (int i = 0; i < kSpectrum; ++i) {
    const double hann = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * i / (kSpectrum - 1));
    in[i] = static_cast<float>(last[static_cast<std::size_t>(i)] * hann);
  }
  fn(tx, out, in, sizeof(float));
  std::vector<double> power(kSpectrum / 2 + 1);
  // Bin 0, the constant offset, can't win, but its power is still kept as the left neighbour of
  // bin 1.
  int best = 1;
  for (int k = 0; k <= kSpectrum / 2; ++k) {
    power[static_cast<std::size_t>(k)] = double{out[k].re} * out[k].re + double{out[k].im} * out[k].im;
    if (k > 0 && power[static_cast<std::size_t>(k)] > power[static_cast<std::size_t>(best)]) best = k;
  }
  av_free(in);
  av_free(out);
  av_tx_uninit(&tx);
  double shift = 0;
  if (best > 0 && best < kSpectrum / 2) {
    // The parabola through the peak's log power and its neighbours'.
    const auto b = static_cast<std::size_t>(best);
    const double a = std::log(power[b - 1] + 1e-30);
    const double m = std::log(power[b] + 1e-30);
    const double c = std::log(power[b + 1] + 1e-30);
    const double d = a - 2 * m + c;
    // Moves towards the stronger neighbour: logs 1, 3, 2 give d = -3 and a shift of about 0.17
    // bins. 1000 Hz peaks in bin 171 and a shift near -0.33 brings it back.
    if (d != 0) shift = 0.5 * (a - c) / d;
  }
  return (best + shift) * kRate / kSpectrum;
}

// 5760 samples per channel are 120 ms at 48 kHz, the longest an Opus packet can be.
AudioListener::AudioListener() : pcm_(5760 * 2) {
  int error = OPUS_OK;
  decoder_ = opus_decoder_create(48000, 2, &error);
  if (error != OPUS_OK) decoder_ = nullptr;
}

AudioListener::~AudioListener() {
  if (decoder_ != nullptr) opus_decoder_destroy(decoder_);
}

void AudioListener::hand(ByteView packet) {
  if (packet.size() <= kHeader || packet[0] != 3) return;
  const bool start = (packet[1] & 1) != 0;
  const auto sequence = base::load_le<std::uint32_t>(packet.data() + 4);
  const auto opus = packet.subspan(packet[3] < kHeader ? kHeader : packet[3]);
  // Decoded before the lock is taken, so take_second and totals don't wait for it. Without a
  // decoder each packet counts as an error.
  const int frames = decoder_ == nullptr ? -1
                                         : opus_decode_float(decoder_, opus.data(), static_cast<opus_int32>(opus.size()),
                                                             pcm_.data(), static_cast<int>(pcm_.size() / 2), 0);
  std::lock_guard lock(mutex_);
  for (AudioFigures* f : {&second_, &total_}) {
    ++f->packets;
    f->bytes += packet.size();
    f->starts += start;
    // 13 after 10 adds 2; a repeated or older number adds none. last_sequence_ moves only after
    // the loop, so both figures count the same gap.
    if (last_sequence_ && sequence > *last_sequence_ + 1) f->lost += sequence - *last_sequence_ - 1;
    if (frames < 0) ++f->errors;
  }
  last_sequence_ = sequence;
  // A packet that failed to decode is already counted but adds nothing to the level or the
  // spectrum.
  if (frames < 0) return;
  for (int i = 0; i < frames * 2; ++i) {
    const double s = pcm_[static_cast<std::size_t>(i)];
    sum_squares_ += s * s;
    second_.peak = std::max(second_.peak, std::fabs(s));
  }
  samples_ += static_cast<std::uint64_t>(frames) * 2;
  for (int i = 0; i < frames; ++i) {
    mono_.push_back(0.5F * (pcm_[2 * static_cast<std::size_t>(i)] + pcm_[2 * static_cast<std::size_t>(i) + 1]));
  }
}

AudioFigures AudioListener::take_second() {
  std::vector<float> mono;
  AudioFigures f;
  double sum = 0;
  std::uint64_t samples = 0;
  {
    std::lock_guard lock(mutex_);
    f = second_;
    second_ = {};
    // Only the swap happens under the lock; the transform below runs on the local copy and doesn't
    // hold up hand.
    mono.swap(mono_);
    sum = sum_squares_;
    samples = samples_;
    sum_squares_ = 0;
    samples_ = 0;
  }
  if (samples > 0) {
    const double rms = std::sqrt(sum / static_cast<double>(samples));
    // An RMS of 0.5 gives about -6 dBFS; in silence the level stays unset, which also keeps zero
    // out of the logarithm.
    if (rms >= kSilenceRms) f.rms_dbfs = 20 * std::log10(rms);
  }
  f.frequency = dominant_frequency(mono);
  return f;
}

AudioFigures AudioListener::totals() const {
  std::lock_guard lock(mutex_);
  return total_;
}

}  // namespace quillet::tools::connect
