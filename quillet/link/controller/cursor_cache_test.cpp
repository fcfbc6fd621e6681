#include "quillet/link/controller/cursor_cache.hpp"

#include <gtest/gtest.h>

namespace quillet::link::controller {
namespace {

using proto::CursorRef;
using proto::CursorShape;
using proto::CursorVisibility;

CursorShape shape(std::uint16_t w, std::uint16_t h, std::size_t bytes) {
  return CursorShape{w, h, 1, 2, Bytes(bytes, 0x5A)};
}

// The flags byte, the slot byte and the length of what follows the header.
struct Seen {
  std::uint8_t flags;
  std::uint8_t slot;
  std::size_t payload;
  friend bool operator==(const Seen&, const Seen&) = default;
};
Seen seen(const Bytes& p) { return {p.at(1), p.at(2), p.size() - proto::kMediaHeaderSize}; }

TEST(CursorCache, EachShapeGoesToTheConsoleOncePerSlotAndGeneration) {
  CursorCache cache;
  const CursorRef five{5, 7};
  EXPECT_EQ(seen(cache.on_cursor(CursorVisibility::Visible, five)), (Seen{0x01, 0, 0})) << "no shape yet";
  auto with_shape = cache.on_image(five, shape(4, 3, 48));
  ASSERT_TRUE(with_shape);
  EXPECT_EQ(seen(*with_shape), (Seen{0x03, 5, 48}));
  EXPECT_EQ(seen(cache.on_cursor(CursorVisibility::Visible, five)), (Seen{0x05, 5, 0})) << "the cached shape";

  // An image that is not the current cursor's is kept, sent when referenced.
  EXPECT_FALSE(cache.on_image({6, 1}, shape(2, 2, 16)));
  EXPECT_EQ(seen(cache.on_cursor(CursorVisibility::InFrame, CursorRef{6, 1})), (Seen{0x0B, 6, 16}));
  // A newer generation for the current slot replaces it and goes out at once.
  auto newer = cache.on_image({6, 2}, shape(2, 2, 16));
  EXPECT_FALSE(newer) << "the current reference is still generation 1";
  EXPECT_EQ(seen(cache.on_cursor(CursorVisibility::Hidden, CursorRef{6, 2})), (Seen{0x02, 6, 16}));

  // Visibility 3 and above shows like visible; a slot out of range clears
  // the reference.
  EXPECT_EQ(seen(cache.on_cursor(CursorVisibility{3}, CursorRef{32, 1})), (Seen{0x01, 0, 0}));
  EXPECT_FALSE(cache.current());
  EXPECT_EQ(seen(cache.on_cursor(CursorVisibility::Hidden, std::nullopt)), (Seen{0x00, 0, 0}));
}

TEST(CursorCache, ImagesThatAreDropped) {
  struct Case {
    const char* name;
    CursorRef ref;
    CursorShape image;
  };
  const Case cases[] = {
      {"an older generation", {5, 6}, shape(4, 3, 48)},
      {"the same generation", {5, 7}, shape(4, 3, 48)},
      {"47 bytes for 4 x 3", {5, 8}, shape(4, 3, 47)},
      {"no pixels", {5, 8}, shape(0, 3, 0)},
      {"slot 32", {32, 8}, shape(4, 3, 48)},
      // 32768 x 32769 x 4 is 131,072 in 32-bit arithmetic.
      {"forged sides", {5, 8}, shape(32768, 32769, 131'072)},
  };
  for (const auto& c : cases) {
    CursorCache cache;
    (void)cache.on_cursor(CursorVisibility::Visible, CursorRef{5, 7});
    ASSERT_TRUE(cache.on_image({5, 7}, shape(4, 3, 48)));
    EXPECT_FALSE(cache.on_image(c.ref, c.image)) << c.name;
    ASSERT_TRUE(cache.slot(5)) << c.name;
    EXPECT_EQ(cache.slot(5)->generation, 7u) << c.name;
  }
}

}  // namespace
}  // namespace quillet::link::controller
