/*
 * Checks the copy that turns pictures upright and the read-back of texture frames into memory. The
 * copy tests use pictures whose pixels encode their own source position, so a wrong turn shows up
 * as a wrong column or row. The read-back tests run against a device kept in memory, which counts
 * its reads and can fail on demand; this shows that pixels are read once, shared between callers,
 * and still obtainable after a failure.
 */
#include "quillet/app/host/capture/frame.hpp"

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quillet::capture {
namespace {

// A picture whose every pixel tells where it came from: B = column, G = row
// (both mod 256), R = column / 256, A = row / 256. Padding bytes are 0xEE.
Bytes numbered_picture(std::uint32_t w, std::uint32_t h, std::size_t pitch) {
  // Filling with 0xEE first means that padding copied by mistake stands out from the small numbers
  // of a pixel.
  Bytes p(pitch * h, 0xEE);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* px = &p[y * pitch + x * 4];
      px[0] = static_cast<std::uint8_t>(x), px[1] = static_cast<std::uint8_t>(y);
      // The high bytes keep positions beyond 255 distinct: column 300 is stored as B = 44, R = 1.
      px[2] = static_cast<std::uint8_t>(x >> 8), px[3] = static_cast<std::uint8_t>(y >> 8);
    }
  }
  return p;
}

struct Source {
  std::uint32_t col, row;
};
// Undoes the numbering for the pixel at (x, y) of a tightly packed picture `w` pixels wide, so `w`
// must be the width after turning.
Source source_of(const Bytes& dst, std::uint32_t w, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* px = &dst[(std::size_t{y} * w + x) * 4];
  return {px[0] + 256u * px[2], px[1] + 256u * px[3]};
}

TEST(CopyRowsWithPitch, TurnsEveryRotationUpright) {
  // 70 × 45 crosses the 32-pixel tiles in both directions with partial tiles.
  constexpr std::uint32_t sw = 70, sh = 45;
  // The 24 extra bytes per row make a copy that steps by width instead of pitch go wrong from the
  // second row on.
  const std::size_t pitch = sw * 4 + 24;
  auto src = numbered_picture(sw, sh, pitch);
  struct Case {
    Rotation rotation;
    std::uint32_t w, h;
    // Maps an upright position to the source position it must come from. Under R90, for example,
    // (0, 0) comes from column 0, row 44, the bottom row.
    Source (*expected)(std::uint32_t x, std::uint32_t y);
  };
  const Case cases[] = {
      {Rotation::None, sw, sh, [](std::uint32_t x, std::uint32_t y) { return Source{x, y}; }},
      {Rotation::R90, sh, sw, [](std::uint32_t x, std::uint32_t y) { return Source{y, sh - 1 - x}; }},
      {Rotation::R180, sw, sh, [](std::uint32_t x, std::uint32_t y) { return Source{sw - 1 - x, sh - 1 - y}; }},
      {Rotation::R270, sh, sw, [](std::uint32_t x, std::uint32_t y) { return Source{sw - 1 - y, x}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(rotation_name(c.rotation));
    // Turning swaps the sides but not the number of pixels, so one size fits all four rotations.
    Bytes dst(std::size_t{sw} * sh * 4, 0);
    copy_rows_with_pitch({src, pitch, sw, sh}, c.rotation, dst);
    for (std::uint32_t y = 0; y < c.h; ++y) {
      for (std::uint32_t x = 0; x < c.w; ++x) {
        auto got = source_of(dst, c.w, x, y);
        auto want = c.expected(x, y);
        ASSERT_TRUE(got.col == want.col && got.row == want.row) << "at " << x << "," << y;
      }
    }
  }
}

TEST(CopyRowsWithPitch, FullHdTurnedR90StartsWithColumnZeroReadUpwards) {
  constexpr std::uint32_t sw = 1920, sh = 1080;
  auto src = numbered_picture(sw, sh, sw * 4);
  Bytes dst(std::size_t{sw} * sh * 4);
  copy_rows_with_pitch({src, sw * 4, sw, sh}, Rotation::R90, dst);
  // Upright: 1080 wide, 1920 high.
  for (std::uint32_t x = 0; x < sh; ++x) {
    auto s = source_of(dst, sh, x, 0);
    ASSERT_EQ(s.col, 0u);
    ASSERT_EQ(s.row, sh - 1 - x);
  }
  // The opposite corner, upright (1079, 1919), must hold the end of the source's top row.
  auto last = source_of(dst, sh, sh - 1, sw - 1);
  EXPECT_EQ(last.col, sw - 1);
  EXPECT_EQ(last.row, 0u);
}

TEST(CopyRowsWithPitch, PaddedRowsLeaveTheirPaddingBehind) {
  constexpr std::uint32_t sw = 1920, sh = 4;
  // The first pitch is exactly 1920 × 4, rows without padding; the second adds 128 bytes to each
  // row.
  for (std::size_t pitch : {std::size_t{7680}, std::size_t{7808}}) {
    SCOPED_TRACE(pitch);
    auto src = numbered_picture(sw, sh, pitch);
    Bytes dst(std::size_t{sw} * sh * 4, 0);
    copy_rows_with_pitch({src, pitch, sw, sh}, Rotation::None, dst);
    for (std::uint32_t y = 0; y < sh; ++y) {
      ASSERT_EQ(0, std::memcmp(&dst[y * sw * 4], &src[y * pitch], sw * 4)) << "row " << y;
    }
  }
}

TEST(CopyRowsWithPitchDeathTest, WrongSizesEndTheProcess) {
  // A 4 × 4 picture needs 64 bytes, and `small` has 60. The other two cases fail on a pitch of 12
  // where a row takes 16 bytes, and on a source cut to 40 bytes where four rows take 64.
  Bytes src(16 * 4), small(15 * 4), dst(16 * 4);
  EXPECT_DEATH(copy_rows_with_pitch({src, 16, 4, 4}, Rotation::None, small),
               "assertion failed: dst.len\\(\\) >= row \\* h as usize");
  EXPECT_DEATH(copy_rows_with_pitch({src, 12, 4, 4}, Rotation::R90, dst),
               "assertion failed: sw > 0 && sh > 0 && pitch >= sw \\* 4");
  EXPECT_DEATH(copy_rows_with_pitch({std::span(src).first(40), 16, 4, 4}, Rotation::None, dst),
               "assertion failed: src.len");
}

// A device whose textures are pictures in memory; counts its read-backs and
// can be told to fail the next ones.
class FakeDevice final : public GpuDevice {
 public:
  // Stands in for a GPU texture: the rows as a mapped texture would show them, padding included.
  struct Texture final : DeviceTexture {
    Bytes bytes;
    std::size_t pitch = 0;
  };

  Result<void> read_texture(const GpuTexture& texture, const std::function<void(const ImageView&)>& read) override {
    // Counted before the failure check, so a failed attempt shows up in `maps` as well.
    maps.fetch_add(1);
    if (failures.load() > 0) {
      failures.fetch_sub(1);
      return base::fail("Map");
    }
    std::this_thread::yield();  // widens the window in which racing callers meet
    // The cast is unchecked and relies on the handle having been made by fake_texture().
    const auto& t = static_cast<const Texture&>(*texture.handle);
    // The view points into the texture's own bytes, unturned; the rotation is left to the code
    // that reads back.
    read(ImageView{t.bytes, t.pitch, texture.width, texture.height});
    return {};
  }

  std::atomic<int> maps{0};
  std::atomic<int> failures{0};
};

GpuTexture fake_texture(const std::shared_ptr<FakeDevice>& device, std::uint32_t w, std::uint32_t h, Rotation r) {
  auto t = std::make_shared<FakeDevice::Texture>();
  t->pitch = w * 4 + 8;
  t->bytes = numbered_picture(w, h, t->pitch);
  // The texture carries a shared pointer to its device, which is how a frame built from it can
  // reach the device to read.
  return GpuTexture{device, t, w, h, r};
}

TEST(ReadBackFrame, ReadsATextureOnceAndKeepsItsPixels) {
  auto device = std::make_shared<FakeDevice>();
  // The source is 6 × 3, and a quarter turn makes the frame 3 × 6.
  CapturedFrame frame(fake_texture(device, 6, 3, Rotation::R270), TimePoint{});
  EXPECT_EQ(frame.width(), 3u);
  EXPECT_EQ(frame.height(), 6u);
  EXPECT_FALSE(frame.pixels());

  auto first = read_back_frame(frame);
  ASSERT_TRUE(first) << first.error().chain_text();
  auto second = read_back_frame(frame);
  ASSERT_TRUE(second);
  EXPECT_EQ(device->maps.load(), 1);
  // The same address proves that the second call returned the kept pixels and not an equal copy.
  EXPECT_EQ(first->data(), second->data());
  ASSERT_EQ(first->size(), 3u * 6 * 4);
  // R270: destination (0, 0) is the source's last column, top row.
  EXPECT_EQ((*first)[0], 5);
  EXPECT_EQ((*first)[1], 0);
}

TEST(ReadBackFrame, RacingCallersShareOneReadBack) {
  auto device = std::make_shared<FakeDevice>();
  CapturedFrame frame(fake_texture(device, 64, 64, Rotation::None), TimePoint{});
  std::vector<const std::uint8_t*> seen(8);
  {
    // The inner scope joins the threads at its end, so `seen` is complete and no longer written
    // when it is checked.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      threads.emplace_back([&, i] {
        auto px = read_back_frame(frame);
        // Every thread writes its own element, so the vector needs no lock.
        seen[i] = px ? px->data() : nullptr;
      });
    }
  }
  // One map for eight callers: those that lose the race must get the winner's pixels and not read
  // for themselves.
  EXPECT_EQ(device->maps.load(), 1);
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_NE(seen[0], nullptr);
}

TEST(ReadBackFrame, AFailureLeavesTheFrameUsable) {
  auto device = std::make_shared<FakeDevice>();
  device->failures = 1;
  CapturedFrame frame(fake_texture(device, 4, 2, Rotation::None), TimePoint{});
  auto failed = read_back_frame(frame);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain_text(), "reading the frame back from the GPU: Map");
  // The failed attempt must not leave pixels behind, or the next call would take them for a
  // finished read-back.
  EXPECT_FALSE(frame.pixels());

  auto again = read_back_frame(frame);
  ASSERT_TRUE(again) << again.error().chain_text();
  EXPECT_EQ(again->size(), 4u * 2 * 4);
  // One failed attempt and one that worked: the error was not remembered.
  EXPECT_EQ(device->maps.load(), 2);
}

TEST(ReadBackFrame, AMemoryFrameWithoutPixelsHasNone) {
  // Built from a size alone and never filled, so there is neither a texture to read nor a buffer
  // to return.
  CapturedFrame frame(4, 4, TimePoint{});
  auto r = read_back_frame(frame);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain_text(), "the frame has no pixels");
}

TEST(GpuDevice, IdsTellDevicesApart) {
  FakeDevice a, b;
  EXPECT_GE(a.id(), 1u);
  EXPECT_GT(b.id(), a.id());
}

}  // namespace
}  // namespace quillet::capture
