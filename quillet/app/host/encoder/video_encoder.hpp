// The one interface through which a stream's pipeline drives its encoder,
// whatever does the coding (software H.264, a hardware transform).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quillet/base/bytes.hpp"
#include "quillet/base/error.hpp"
#include "quillet/link/flow/reference.hpp"
#include "quillet/proto/host_msg.hpp"

namespace quillet::capture {
struct GpuTexture;
}

namespace quillet::encoder {

// One coded picture.
struct EncodedFrame {
  Bytes data;          // Annex B for H.264/H.265, as written for AV1
  std::optional<link::flow::LtrReport> ltr;  // none: the encoder says nothing about them
  bool keyframe = false;                   // decodable without any earlier frame
};

// An encode gives an error, nothing (no output for this input), or a frame.
using EncodeResult = base::Result<std::optional<EncodedFrame>>;

// The long-term reference instruction for the next frame, one byte each from
// the lowest: mark, mark slot, use, use slot. All zero: no instruction.
class ReferenceControl {
 public:
  constexpr ReferenceControl() = default;
  [[nodiscard]] static constexpr ReferenceControl from_bits(std::uint32_t bits) {
    ReferenceControl c;
    c.bits_ = bits;
    return c;
  }
  // A plan's keyframe has no place here: the caller forces that on the encode.
  [[nodiscard]] static constexpr ReferenceControl from_plan(const link::flow::ReferencePlan& plan) {
    return from_bits(std::uint32_t{plan.mark} | std::uint32_t{plan.mark_slot} << 8 |
                     std::uint32_t{plan.use} << 16 | std::uint32_t{plan.use_slot} << 24);
  }

  [[nodiscard]] constexpr std::uint32_t bits() const { return bits_; }
  [[nodiscard]] constexpr bool mark() const { return (bits_ & 0xff) != 0; }
  [[nodiscard]] constexpr std::uint8_t mark_slot() const { return static_cast<std::uint8_t>(bits_ >> 8); }
  [[nodiscard]] constexpr bool use() const { return ((bits_ >> 16) & 0xff) != 0; }
  [[nodiscard]] constexpr std::uint8_t use_slot() const { return static_cast<std::uint8_t>(bits_ >> 24); }
  [[nodiscard]] constexpr bool empty() const { return bits_ == 0; }
  friend constexpr bool operator==(ReferenceControl, ReferenceControl) = default;

 private:
  std::uint32_t bits_ = 0;
};

// A picture already in planar 4:2:0 (BT.709, limited range) at the
// encoder's size: Y with a stride of the width, U and V of
// chroma_size(width), as bgra_to_i420 writes them.
struct I420View {
  ByteView y, u, v;
};

// Owned by one pipeline; dropping it closes the encoder.
class VideoEncoder {
 public:
  virtual ~VideoEncoder() = default;

  [[nodiscard]] virtual const proto::EncoderInfo& info() const = 0;
  virtual void set_bitrate(std::uint32_t kbps) = 0;
  // Long-term reference slots honoured; 0: reference controls are ignored.
  [[nodiscard]] virtual std::uint8_t ltr_slots() const = 0;
  // Applies to the next encoded frame only.
  virtual void set_reference_control(ReferenceControl control) = 0;
  // `bgra`: packed BGRA of exactly info().width × info().height pixels.
  [[nodiscard]] virtual EncodeResult encode_frame(ByteView bgra,
                                                  bool force_keyframe) = 0;
  [[nodiscard]] virtual bool takes_textures() const = 0;
  // Whether encode_i420 takes pictures converted beforehand, so that the
  // conversion can run on other threads than the coding.
  [[nodiscard]] virtual bool takes_i420() const { return false; }
  // Encoders that don't fail: "this encoder only takes BGRA frames".
  [[nodiscard]] virtual EncodeResult encode_i420(const I420View& picture, bool force_keyframe);
  // A captured frame's texture; encoders that only take memory frames fail.
  [[nodiscard]] virtual EncodeResult encode_texture(const capture::GpuTexture& texture,
                                                    bool force_keyframe);
};

}  // namespace quillet::encoder
