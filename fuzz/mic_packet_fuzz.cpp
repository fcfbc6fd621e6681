// Any bytes as a controller's microphone packets (each behind a two-byte
// length), through the playout's reader and decoder into a render buffer:
// the jitter buffer stays trimmed and every written value stays in range.
#include <algorithm>
#include <cstring>

#include "fuzz/fuzz.hpp"
#include "quillet/app/host/mic/playout.hpp"

using namespace quillet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto decoder = mic::make_opus_mic_decoder();
  if (!decoder) fuzz::fail("no Opus decoder");
  mic::MicPlayer player;
  player.decoder = std::move(*decoder);
  const mic::Format format{mic::Sample::F32, 8, 44100, 2};
  mic::ResampleState resample{48000.0 / 44100.0, 1.0, 0.0F, 0.0F};
  std::vector<std::uint8_t> render(8 * 441 + 3);
  const auto input = fuzz::bytes(data, size);
  std::size_t at = 0;
  while (at + 2 <= input.size()) {
    const std::size_t n = std::min<std::size_t>(input[at] | (input[at + 1] << 8), input.size() - at - 2);
    mic::receive_mic_packet(player, input.subspan(at + 2, n));
    at += 2 + n;
    if (player.buffer.size() > mic::kTrimAbove) fuzz::fail("the jitter buffer wasn't trimmed");
    mic::fill_mic_buffer(format, resample, player, render);
    for (std::size_t i = 0; i + 4 <= render.size() - 3; i += 4) {
      float v = 0;
      std::memcpy(&v, render.data() + i, 4);
      if (!(v >= -1.0F && v <= 1.0F)) fuzz::fail("a value out of range");
    }
  }
  decoder = std::move(player.decoder);  // one decoder for every input
  return 0;
}
