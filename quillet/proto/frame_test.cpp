/*
 * Checks frames byte for byte, then the length limit and the error chains. Two local records, an
 * empty map and a two-element array, supply the bodies. Their Record specializations stand outside
 * the unnamed namespace, because a template can be specialized only in a namespace that encloses
 * it.
 */
#include "quillet/proto/frame.hpp"

#include <gtest/gtest.h>

#include "quillet/proto/test_hex.hpp"

namespace quillet::proto {
namespace {

using testing::hex;
using testing::to_hex;

struct Confirm {
  friend bool operator==(const Confirm&, const Confirm&) = default;
};
struct Pair {
  std::uint32_t a = 0;
  std::string b;
};

}  // namespace

template <>
struct Record<Confirm> {
  static constexpr std::string_view name = "Confirm";
  static constexpr bool as_map = true;
  static constexpr auto fields = std::tuple{};
};
template <>
struct Record<Pair> {
  static constexpr std::string_view name = "Pair";
  static constexpr auto fields = std::tuple{req("a", &Pair::a), req("b", &Pair::b)};
};

namespace {

TEST(Frames, PrefixCountsOnlyItsOwnBody) {
  Bytes buf;
  encode_frame(buf, Confirm{});
  EXPECT_EQ(to_hex(buf), "01 00 00 00 A0");
  // The second frame starts at offset 5. Its body has 5 bytes: 82 opens an array of two, 0A is 10,
  // and 62 50 43 is the text "PC".
  encode_frame(buf, Pair{10, "PC"});
  EXPECT_EQ(to_hex(buf), "01 00 00 00 A0 05 00 00 00 82 0A 62 50 43");
}

TEST(Frames, SealRoom) {
  const Bytes header(24, 0xAB);
  const Bytes framed = frame_buffer_with_seal_room(header, {});
  // 4 prefix bytes and 24 header bytes; the prefix counts just the header, 18 in hex.
  ASSERT_EQ(framed.size(), 28u);
  EXPECT_EQ(to_hex(ByteView(framed).first(4)), "18 00 00 00");
  // The room is spare capacity, not size: the frame can grow by that much without reallocating.
  EXPECT_GE(framed.capacity() - framed.size(), kSealRoom);
  const Bytes payload{1, 2, 3};
  const Bytes both = frame_buffer_with_seal_room(header, payload);
  EXPECT_EQ(both.size(), 31u);
  EXPECT_EQ(both.back(), 3);
  EXPECT_GE(both.capacity() - both.size(), kSealRoom);
}

TEST(Frames, LengthLimit) {
  const auto at = hex("00 00 01 00");   // 65536
  const auto over = hex("01 00 01 00"); // 65537
  // A span of fixed extent isn't made implicitly from a container of run-time size, hence the
  // pointer and count.
  EXPECT_EQ(frame_body_length(std::span<const std::uint8_t, 4>(at.data(), 4), 65536).value(),
            65536u);
  auto e = frame_body_length(std::span<const std::uint8_t, 4>(over.data(), 4), 65536);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind, FrameError::Kind::TooLarge);
  EXPECT_EQ(e.error().text(), "message too large: 65537 bytes");
  EXPECT_EQ(e.error().debug_name(), "TooLarge");
  EXPECT_EQ(e.error().source(), nullptr);
}

TEST(Frames, ErrorTextsAndChains) {
  const FrameError decode = FrameError::decode_failed(DecodeError::end_of_input(3));
  EXPECT_EQ(decode.text(), "encoding error: end of input bytes at position 3");
  EXPECT_EQ(decode.debug_name(), "Decode");
  ASSERT_NE(decode.source(), nullptr);

  const base::Error chain = to_error(decode);
  // The decode text shows twice, inside the outer context and as the cause's own text.
  EXPECT_EQ(chain.chain_text(),
            "encoding error: end of input bytes at position 3: end of input bytes at position 3");
  ASSERT_NE(chain.find<DecodeError>(), nullptr);

  const base::Error too_large = to_error(FrameError::too_large(70000));
  EXPECT_EQ(too_large.chain_text(), "message too large: 70000 bytes");
  ASSERT_NE(too_large.find<FrameError>(), nullptr);

  const FrameReadError io{base::Error("stream reset")};
  EXPECT_EQ(io.text(), "io: stream reset");
  EXPECT_EQ(io.debug_name(), "Io");
  const FrameReadError frame{FrameError::too_large(9)};
  EXPECT_EQ(frame.text(), "message too large: 9 bytes");
  EXPECT_EQ(frame.debug_name(), "Frame");
  // to_error takes its argument by value, so the move inside it touches a copy and not this const
  // object.
  EXPECT_EQ(to_error(io).chain_text(), "io: stream reset: stream reset");
}

}  // namespace
}  // namespace quillet::proto
