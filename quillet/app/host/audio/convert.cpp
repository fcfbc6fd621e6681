/*
 * Appends captured fragments to the caller's buffer as 48 kHz stereo floats, by one of three ways.
 * Sound already in that form is copied; other sound is mixed to stereo frame by frame, and then
 * either appended as it is or interpolated to the new rate. The resampler keeps its place and the
 * last source frame between calls, so one converter serves one stream and must get its fragments
 * in order, silent ones included.
 */
#include "quillet/app/host/audio/convert.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quillet::audio {
namespace {

// One over the square root of two, about 3 dB down.
constexpr float kSide = 0.70710677F;

std::uint32_t bytes_of(SampleFormat f) {
  switch (f) {
    case SampleFormat::I16: return 2;
    case SampleFormat::I24: return 3;
    case SampleFormat::F32:
    case SampleFormat::I32: return 4;
  }
  return 4;
}

}  // namespace

Converter::Converter(StreamFormat format)
    : format_(format),
      sample_bytes_(bytes_of(format.sample)),
      unchanged_(format.sample == SampleFormat::F32 && format.channels == 2 && format.rate == kRate &&
                 format.block_align == 8),
      step_(static_cast<double>(format.rate) / kRate) {}

float Converter::sample(const std::uint8_t* p) const {
  switch (format_.sample) {
    case SampleFormat::F32: {
      float v;
      std::memcpy(&v, p, 4);
      return v;
    }
    case SampleFormat::I16:
      return static_cast<float>(static_cast<std::int16_t>(base::load_le<std::uint16_t>(p))) * 0x1p-15F;
    case SampleFormat::I24: {
      const std::uint32_t u = p[0] | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16);
      // The left shift brings bit 23 to the sign bit and the right shift copies it down: FF FF FF
      // becomes FFFFFF00, then -1.
      const auto v = static_cast<std::int32_t>(u << 8) >> 8;  // sign-extended
      return static_cast<float>(v) * 0x1p-23F;
    }
    case SampleFormat::I32:
      return static_cast<float>(static_cast<std::int32_t>(base::load_le<std::uint32_t>(p))) * 0x1p-31F;
  }
  return 0.0F;
}

// The centre goes to both sides, and each surround pair to its side; the
// low-frequency channel and channels after the eighth are left out.
std::array<float, 2> Converter::mix(const std::uint8_t* frame) const {
  const auto s = [&](unsigned i) { return sample(frame + i * sample_bytes_); };
  const unsigned n = format_.channels;
  if (n == 1) return {s(0), s(0)};
  if (n == 2) return {s(0), s(1)};
  // Each divisor is the sum of the weights, here 1 + 0.7071, so channels all at full scale still
  // give at most 1. The later ones are 1 + 2 × 0.7071 and 1 + 3 × 0.7071.
  if (n <= 5) {
    const float c = kSide * s(2);
    return {(s(0) + c) / 1.7071068F, (s(1) + c) / 1.7071068F};
  }
  if (n <= 7) {
    return {(s(0) + kSide * (s(2) + s(4))) / 2.4142137F, (s(1) + kSide * (s(2) + s(5))) / 2.4142137F};
  }
  return {(s(0) + kSide * (s(2) + s(4) + s(6))) / 3.1213202F, (s(1) + kSide * (s(2) + s(5) + s(7))) / 3.1213202F};
}

void Converter::append(ByteView data, std::size_t frames, bool silent, std::vector<float>& out) {
  if (frames == 0) return;
  if (format_.channels == 0) return;
  if (!silent && data.size() < frames * format_.block_align) frames = data.size() / format_.block_align;
  if (unchanged_) {
    const std::size_t at = out.size();
    out.resize(at + frames * 2);
    if (silent) {
      std::fill(out.begin() + static_cast<std::ptrdiff_t>(at), out.end(), 0.0F);
    } else {
      std::memcpy(out.data() + at, data.data(), frames * 8);
    }
    return;
  }
  mixed_.resize(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    // A silent fragment has no bytes to read, but its zeros still go through the resampler to keep
    // time.
    const auto lr = silent ? std::array<float, 2>{0.0F, 0.0F} : mix(data.data() + i * format_.block_align);
    mixed_[2 * i] = lr[0];
    mixed_[2 * i + 1] = lr[1];
  }
  if (format_.rate == kRate) {
    out.insert(out.end(), mixed_.begin(), mixed_.end());
    return;
  }
  const double n = static_cast<double>(frames);
  // A position p lies between source frames p - 1 and p, so the starting 1.0 yields frame 0
  // exactly. At 44.1 kHz the step is 0.91875: a first fragment of 441 frames gives 479 outputs and
  // ends at 441.08125, which becomes 0.08125 for the next.
  while (std::floor(position_) < n) {
    const auto i = static_cast<std::size_t>(position_);
    const float t = static_cast<float>(position_ - std::floor(position_));
    const float* b = &mixed_[2 * i];
    // Before the fragment's first frame comes the previous fragment's last, which keeps the edge
    // free of a seam.
    const float* a = i == 0 ? last_.data() : &mixed_[2 * (i - 1)];
    out.push_back(a[0] + (b[0] - a[0]) * t);
    out.push_back(a[1] + (b[1] - a[1]) * t);
    position_ += step_;
  }
  position_ -= n;
  last_ = {mixed_[2 * (frames - 1)], mixed_[2 * (frames - 1) + 1]};
}

}  // namespace quillet::audio
