// Writes the host's own sound packets for the browser tests: a stereo sine
// tone coded by the host's Opus encoder and wrapped as the host wraps audio
// media packets (start flag on the first, sequence numbers from 1, capture
// times 20 ms apart), each packet behind a u32 little-endian length.
//
//   opus_packets OUT [--hz F] [--packets N]
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "quillet/app/host/audio/opus_encoder.hpp"
#include "quillet/app/host/audio/shared_audio.hpp"
#include "quillet/base/bytes.hpp"
#include "quillet/proto/frame.hpp"

namespace {

int usage() {
  std::fprintf(stderr, "usage: opus_packets OUT [--hz F] [--packets N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  namespace audio = quillet::audio;
  if (argc < 2) return usage();
  const std::string out_path = argv[1];
  double hz = 1000;
  unsigned packets = 250;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    if (arg == "--hz") {
      hz = std::strtod(argv[++i], nullptr);
    } else if (arg == "--packets") {
      packets = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else {
      return usage();
    }
  }
  if (!(hz > 0 && hz < 20000) || packets == 0 || packets > 100000) return usage();

  auto encoder = audio::create_opus_encoder();
  if (!encoder) {
    std::fprintf(stderr, "opus_packets: %s\n", encoder.error().chain_text().c_str());
    return 1;
  }
  std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
  std::vector<float> frame(audio::kFrameSamples);
  std::vector<std::uint8_t> opus(audio::kMaxPacket);
  std::uint64_t sample = 0;
  for (unsigned n = 0; n < packets; ++n) {
    for (std::size_t i = 0; i < frame.size(); i += 2, ++sample) {
      const auto v = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * hz * static_cast<double>(sample) / 48000));
      frame[i] = frame[i + 1] = v;
    }
    auto size = (*encoder)->encode(frame, opus);
    if (!size) {
      std::fprintf(stderr, "opus_packets: %s\n", size.error().chain_text().c_str());
      return 1;
    }
    std::vector<std::uint8_t> packet(quillet::proto::kMediaHeaderSize + *size);
    packet[0] = audio::kAudioPacketKind;
    packet[1] = n == 0 ? audio::kStartFlag : 0;
    packet[3] = quillet::proto::kMediaHeaderSize;
    quillet::base::store_le<std::uint32_t>(packet.data() + 4, n + 1);
    quillet::base::store_le<std::uint64_t>(packet.data() + 16, 1'000'000ull + n * 20'000ull);
    std::copy_n(opus.begin(), *size, packet.begin() + quillet::proto::kMediaHeaderSize);
    std::uint8_t len[4];
    quillet::base::store_le<std::uint32_t>(len, static_cast<std::uint32_t>(packet.size()));
    out.write(reinterpret_cast<const char*>(len), 4);
    out.write(reinterpret_cast<const char*>(packet.data()), static_cast<std::streamsize>(packet.size()));
  }
  return out ? 0 : 1;
}
