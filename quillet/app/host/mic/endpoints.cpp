/*
 * Reads and writes wave-format records as little-endian bytes and compares the formats they
 * describe. Parsing checks the length, resolves an extensible record to its inner tag, maps tag
 * and bit width to a Sample, then checks the sizes. The writer builds records that the parser can
 * read back when the encoding is one it supports.
 */
#include "quillet/app/host/mic/endpoints.hpp"

namespace quillet::mic {
namespace {

constexpr std::uint16_t kTagExtensible = 0xFFFE;

// No bounds check here: parse_wave_format tests the length before reading. Bytes 0x80 0xBB give
// 0xBB80, or 48000.
std::uint16_t u16_at(ByteView b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t u32_at(ByteView b, std::size_t at) {
  return static_cast<std::uint32_t>(u16_at(b, at)) | (static_cast<std::uint32_t>(u16_at(b, at + 2)) << 16);
}
void put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(Bytes& b, std::uint32_t v) {
  put16(b, static_cast<std::uint16_t>(v));
  put16(b, static_cast<std::uint16_t>(v >> 16));
}

// Chosen by the container's width, so 24 valid bits in a 32-bit container count as I32. Other
// pairs, such as 8-bit PCM, give none.
std::optional<Sample> sample_of(std::uint16_t tag, std::uint16_t bits) {
  if (tag == kTagPcm && bits == 16) return Sample::I16;
  if (tag == kTagPcm && bits == 24) return Sample::I24;
  if (tag == kTagPcm && bits == 32) return Sample::I32;
  if (tag == kTagFloat && bits == 32) return Sample::F32;
  return std::nullopt;
}

}  // namespace

std::string_view sample_name(Sample s) {
  switch (s) {
    case Sample::F32: return "F32";
    case Sample::I16: return "I16";
    case Sample::I24: return "I24";
    case Sample::I32: return "I32";
  }
  // Reached only by a value outside the enum.
  return "?";
}

std::size_t sample_bytes(Sample s) {
  switch (s) {
    case Sample::I16: return 2;
    case Sample::I24: return 3;
    case Sample::F32:
    case Sample::I32: return 4;
  }
  return 4;
}

base::Result<Format> parse_wave_format(ByteView bytes) {
  // The last plain field, the bit width, ends at byte 16.
  if (bytes.size() < 16) return base::fail("the wave format is too short ({} bytes)", bytes.size());
  std::uint16_t tag = u16_at(bytes, 0);
  const std::uint16_t channels = u16_at(bytes, 2);
  const std::uint32_t rate = u32_at(bytes, 4);
  const std::uint16_t block_align = u16_at(bytes, 12);
  const std::uint16_t bits = u16_at(bytes, 14);
  if (tag == kTagExtensible) {
    if (bytes.size() < 28) return base::fail("the extensible wave format is too short");
    tag = u16_at(bytes, 24);
  }
  const auto sample = sample_of(tag, bits);
  if (!sample) return base::fail("unsupported wave format (tag {:#x}, {} bits)", tag, bits);
  // Two 16-bit channels need a block of at least 4 bytes. A larger block is accepted and kept as
  // the device gave it.
  if (channels == 0 || rate == 0 || block_align < channels * sample_bytes(*sample)) {
    return base::fail("invalid wave format ({} channels, {} Hz, block {})", channels, rate, block_align);
  }
  return Format{*sample, block_align, rate, channels};
}

Bytes wave_format_bytes(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                        std::optional<std::uint16_t> valid_bits) {
  // Two channels of 32 bits make a block of 8 bytes, and at 48000 Hz the byte rate below is
  // 384000.
  const auto block = static_cast<std::uint16_t>(channels * (bits / 8));
  Bytes b;
  put16(b, valid_bits ? kTagExtensible : tag);
  put16(b, channels);
  put32(b, rate);
  put32(b, rate * block);
  put16(b, block);
  put16(b, bits);
  if (!valid_bits) {
    put16(b, 0);  // no extra bytes
    return b;
  }
  // 2 bytes of valid bits, 4 of channel mask and 16 of sub-format, for a record of 40 bytes in
  // all.
  put16(b, 22);  // the extension's size
  put16(b, *valid_bits);
  put32(b, 0);  // no channel mask: the channels in their usual order
  // The sub-format: the tag, then the rest of the common base GUID.
  put16(b, tag);
  for (std::uint8_t v : {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}) {
    b.push_back(v);
  }
  return b;
}

bool shared_mode(const Format& speaker, const Format& microphone) {
  return speaker.sample == microphone.sample && speaker.channels == microphone.channels &&
         speaker.rate == microphone.rate;
}

}  // namespace quillet::mic
