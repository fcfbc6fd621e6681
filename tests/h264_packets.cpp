// Writes the host's own video packets for the browser tests: quillet-xpattern's
// still picture with its moving band, coded by the host's OpenH264 encoder and
// wrapped as the host wraps them, each packet behind a u32 little-endian length.
//
//   h264_packets OUT [--size WxH] [--frames N] [--gop N] [--resize-at N WxH] [--stills DIR]
//
// --stills writes each size's still picture as DIR/still-WxH.ppm, the
// reference the decoded picture is compared with below the band, and the
// last frame's picture, band and all, as DIR/last-WxH.ppm.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

#include "quillet/app/host/encoder/openh264_encoder.hpp"
#include "quillet/app/host/pipeline/video_packet.hpp"
#include "quillet/proto/frame.hpp"
#include "tools/xpattern/pattern.hpp"

namespace {

struct Size {
  unsigned w = 1920, h = 1080;
};

// Both sides must parse and lie within 16 to 3840 by 16 to 2160, so "1280x720" passes and "8x8"
// gives nullopt. The upper bounds also let main narrow the sizes to 16 bits for the packet header.
std::optional<Size> parse_size(const char* text) {
  Size s;
  if (std::sscanf(text, "%ux%u", &s.w, &s.h) != 2 || s.w < 16 || s.h < 16 || s.w > 3840 || s.h > 2160) {
    return std::nullopt;
  }
  return s;
}

// The directory must already exist, since ofstream doesn't create it. A failed open shows up in
// the stream state returned at the end, as does a write error seen by then.
bool write_picture(const std::string& dir, const char* name, Size size, const quillet::Bytes& bgra) {
  std::ofstream out(dir + "/" + name + "-" + std::to_string(size.w) + "x" + std::to_string(size.h) + ".ppm",
                    std::ios::binary);
  out << "P6\n" << size.w << ' ' << size.h << "\n255\n";
  for (std::size_t i = 0; i < bgra.size(); i += 4) {
    // PPM wants red first and has no alpha, so the bytes 10 20 30 FF go out as 30 20 10.
    const char rgb[3] = {static_cast<char>(bgra[i + 2]), static_cast<char>(bgra[i + 1]), static_cast<char>(bgra[i])};
    out.write(rgb, 3);
  }
  return static_cast<bool>(out);
}

int usage() {
  std::fprintf(stderr, "usage: h264_packets OUT [--size WxH] [--frames N] [--gop N] [--resize-at N WxH] [--stills DIR]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  namespace xp = quillet::tools::xpattern;
  if (argc < 2) return usage();
  const std::string out_path = argv[1];
  Size size;
  unsigned frames = 60, gop = 30;
  std::optional<unsigned> resize_at;
  Size resized;
  std::string stills;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    // Moves i on to the option's value, so the loop doesn't read it as an option. At the end of
    // argv it returns nullptr and leaves i alone.
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--size") {
      const char* v = next();
      auto s = v ? parse_size(v) : std::nullopt;
      if (!s) return usage();
      size = *s;
    } else if (arg == "--frames") {
      const char* v = next();
      if (!v) return usage();
      frames = static_cast<unsigned>(std::strtoul(v, nullptr, 10));
    } else if (arg == "--gop") {
      const char* v = next();
      if (!v) return usage();
      gop = static_cast<unsigned>(std::strtoul(v, nullptr, 10));
    } else if (arg == "--resize-at") {
      // The order of these two calls matters: the frame number comes before the size.
      const char* n = next();
      const char* v = next();
      auto s = v ? parse_size(v) : std::nullopt;
      if (!n || !s) return usage();
      resize_at = static_cast<unsigned>(std::strtoul(n, nullptr, 10));
      resized = *s;
    } else if (arg == "--stills") {
      const char* v = next();
      if (!v) return usage();
      stills = v;
    } else {
      return usage();
    }
  }
  // strtoul gives 0 for text that isn't a number, so such values for --frames and --gop are turned
  // away here too.
  if (gop == 0 || frames == 0 || frames > 100000) return usage();

  std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
  std::unique_ptr<quillet::encoder::OpenH264Encoder> encoder;
  quillet::Bytes still, picture;
  // No accepted size is 0x0, so the first pass always makes the encoder and the still picture.
  Size current{0, 0};
  unsigned since_key = 0;
  for (unsigned f = 0; f < frames; ++f) {
    const Size want = resize_at && f >= *resize_at ? resized : size;
    bool force = since_key >= gop;
    if (want.w != current.w || want.h != current.h) {
      auto made = quillet::encoder::create_openh264_encoder(want.w, want.h, 30, 8000);
      if (!made) {
        std::fprintf(stderr, "h264_packets: %s\n", made.error().chain_text().c_str());
        return 1;
      }
      encoder = std::move(*made);
      current = want;
      still = xp::still_picture(0, want.w, want.h);
      if (!stills.empty() && !write_picture(stills, "still", want, still)) {
        std::fprintf(stderr, "h264_packets: can't write the still picture\n");
        return 1;
      }
      // A new encoder has no earlier picture to predict from, so its first frame is asked for as a
      // keyframe wherever the gop count stands.
      force = true;
    }
    // Starts from a clean copy each time, or the bands of earlier frames would pile up in the
    // picture.
    picture = still;
    xp::draw_band(picture, current.w, current.h, f, 1'000'000ull + f * 33'333ull);
    auto coded = encoder->encode_frame(picture, force);
    if (!coded) {
      std::fprintf(stderr, "h264_packets: %s\n", coded.error().chain_text().c_str());
      return 1;
    }
    // The encoder may give no packet for a frame. Nothing is written then, since_key stays put,
    // and the sequence numbers skip f.
    if (!*coded) continue;
    const auto& frame = **coded;
    // The keyframe itself counts as 1, so with a gop of 30 and a keyframe at frame 0, the count
    // reaches 30 after frame 29 and frame 30 is forced.
    since_key = frame.keyframe ? 1 : since_key + 1;
    quillet::pipeline::VideoPacketHeader h{
        .keyframe = frame.keyframe,
        .seq = f,
        .width = static_cast<std::uint16_t>(current.w),
        .height = static_cast<std::uint16_t>(current.h),
        .capture_us = 1'000'000ull + f * 33'333ull,
    };
    // A keyframe leaves the reference unset. The f > 0 test keeps the unsigned subtraction from
    // wrapping.
    if (!frame.keyframe && f > 0) h.reference = f - 1;
    const auto buffer = quillet::pipeline::video_packet(h, frame.data);
    // The frame buffer holds its own length prefix first; the packet follows.
    const auto packet = quillet::ByteView(buffer).subspan(quillet::proto::kFramePrefixSize);
    // The length leaves out its own four bytes: a 300-byte packet is preceded by 2C 01 00 00 and
    // takes 304 bytes in the file.
    std::uint8_t len[4];
    quillet::base::store_le<std::uint32_t>(len, static_cast<std::uint32_t>(packet.size()));
    out.write(reinterpret_cast<const char*>(len), 4);
    out.write(reinterpret_cast<const char*>(packet.data()), static_cast<std::streamsize>(packet.size()));
  }
  if (!stills.empty() && !write_picture(stills, "last", current, picture)) {
    std::fprintf(stderr, "h264_packets: can't write the last picture\n");
    return 1;
  }
  // Stream errors stick, so a failed open of OUT or a failed write in the loop is reported here,
  // as exit code 1.
  return out ? 0 : 1;
}
