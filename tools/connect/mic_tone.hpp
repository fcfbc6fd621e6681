// A microphone that sings: a sine coded as the console page codes its
// microphone (Opus, mono, 48 kHz, 32 kbit/s, 20 ms), each packet behind its
// 24-byte sound header, for trying the host's virtual microphone.
#pragma once

#include <cstdint>
#include <memory>

#include "quillet/base/bytes.hpp"
#include "quillet/base/error.hpp"

struct OpusEncoder;

namespace quillet::tools::connect {

class MicTone {
 public:
  [[nodiscard]] static base::Result<std::unique_ptr<MicTone>> create(double hz);
  ~MicTone();
  MicTone(const MicTone&) = delete;
  MicTone& operator=(const MicTone&) = delete;

  // The next 20 ms; `start` marks the first packet of a run.
  [[nodiscard]] base::Result<Bytes> next(bool start, std::uint64_t capture_us);

 private:
  MicTone(OpusEncoder* encoder, double hz) : encoder_(encoder), hz_(hz) {}
  OpusEncoder* encoder_;
  double hz_;
  double phase_ = 0;
  std::uint32_t seq_ = 0;
};

}  // namespace quillet::tools::connect
