/*
 * Checks the band plans, the source crop behind each band and the threads that run the bands. The
 * plan and crop tests compare exact numbers, while the resize test joins plan, workers and output
 * slices and compares the bytes with those of a single band. The worker tests look at thread ids,
 * the process-wide count of live threads and the error that comes back. They read what the bands
 * wrote as soon as run returns, so they depend on its waiting for them.
 */
#include "quillet/app/host/pipeline/bands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "quillet/app/host/encoder/testing/desktop_picture.hpp"

namespace quillet::pipeline {
namespace {

using ::testing::ElementsAre;

// Halving rounds down before the limits apply: 9 processors give 4, 64 would give 32 and is capped
// at 4, and 0 or 1 would give 0 and is raised to 1.
TEST(Bands, WorkerCountIsHalfTheProcessorsUpToFour) {
  struct Case {
    std::uint32_t processors, workers;
  };
  for (auto c : {Case{0, 1}, Case{1, 1}, Case{2, 1}, Case{3, 1}, Case{4, 2}, Case{8, 4}, Case{9, 4}, Case{64, 4}}) {
    EXPECT_EQ(downscale_worker_count(c.processors), c.workers) << c.processors;
  }
  EXPECT_GE(downscale_worker_count(), 1u);
  EXPECT_LE(downscale_worker_count(), 4u);
}

TEST(Bands, PlansBandsOfAtLeast128Rows) {
  struct Case {
    std::uint32_t height, processors;
    std::vector<Band> bands;
  };
  // 257 rows allow 257 / 128 = 2 bands of ceil(257 / 2) = 129 rows, leaving 128 for the second.
  // 514 rows on 4 workers give bands of 129, and the last gets 514 - 387 = 127.
  const Case cases[] = {
      {720, 8, {{0, 180}, {180, 180}, {360, 180}, {540, 180}}},
      {720, 2, {{0, 720}}},  // one worker: the caller alone
      {200, 8, {{0, 200}}},
      {257, 8, {{0, 129}, {129, 128}}},
      {1080, 6, {{0, 360}, {360, 360}, {720, 360}}},
      {514, 8, {{0, 129}, {129, 129}, {258, 129}, {387, 127}}},
      {127, 8, {{0, 127}}},
      {1, 8, {{0, 1}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(band_plan(c.height, downscale_worker_count(c.processors)), c.bands) << c.height << " " << c.processors;
  }
}

TEST(Bands, EvenPlansKeepWholeChromaRows) {
  struct Case {
    std::uint32_t height, workers;
    std::vector<Band> bands;
  };
  // 514 rows on 4 workers would be cut at 129, which goes up to 130, so the last band shrinks to
  // 514 - 390 = 124. An odd height leaves its odd row in the last band.
  const Case cases[] = {
      {1080, 4, {{0, 270}, {270, 270}, {540, 270}, {810, 270}}},
      {514, 4, {{0, 130}, {130, 130}, {260, 130}, {390, 124}}},
      {259, 4, {{0, 130}, {130, 129}}},
      {127, 4, {{0, 127}}},
  };
  for (const auto& c : cases) EXPECT_EQ(even_band_plan(c.height, c.workers), c.bands) << c.height;
}

TEST(Bands, CropsTheSourceRowsOfEachBand) {
  BandContext full{.width = 1280, .ratio = 1080.0 / 720, .source = {{}, 1920, 1080}};
  std::vector<std::pair<double, double>> crops;
  for (auto band : band_plan(720, 4)) {
    auto crop = band_crop(full, band.first_row, band.rows);
    crops.emplace_back(crop.top, crop.top + crop.height);
  }
  EXPECT_THAT(crops, ElementsAre(std::pair{0.0, 270.0}, std::pair{270.0, 540.0}, std::pair{540.0, 810.0},
                                 std::pair{810.0, 1080.0}));
  // A ratio that overshoots the picture is clipped at its bottom.
  BandContext over{.width = 1280, .ratio = 1.5, .source = {{}, 1920, 1079}};
  // Rows 540 to 720 at 1.5 would end at source row 1080, one past the picture's 1079, so the
  // height comes out as 269 instead of 270.
  auto last = band_crop(over, 540, 180);
  EXPECT_EQ(last.top, 810.0);
  EXPECT_EQ(last.height, 269.0);
}

// Resizes with the given plan, each band on its own slice as the workers do.
std::vector<std::uint8_t> resize_in_bands(const std::vector<std::uint8_t>& src, std::uint32_t sw, std::uint32_t sh,
                                          std::uint32_t w, std::uint32_t h, std::uint32_t workers) {
  std::vector<std::uint8_t> out(std::size_t{w} * h * 4);
  BandContext context{.width = w, .ratio = static_cast<double>(sh) / h, .source = {src, sw, sh}};
  auto plan = band_plan(h, workers);
  // Bands run at the same time, so each has its own scratch.
  std::vector<ResampleScratch> scratch(plan.size());
  // One thread fewer than bands, because band 0 runs on the caller; a plan of one band starts
  // none.
  BandWorkers band_workers(plan.size() - 1);
  auto r = band_workers.run(plan.size(), [&](std::size_t b) {
    // The slices follow the plan's rows and don't overlap, so the threads write to one buffer
    // without a lock.
    std::span slice(out.data() + std::size_t{plan[b].first_row} * w * 4, std::size_t{plan[b].rows} * w * 4);
    return downscale_band(context, scratch[b], plan[b].first_row, slice);
  });
  EXPECT_TRUE(r);
  return out;
}

TEST(Bands, FourBandsGiveTheBytesOfOne) {
  struct Case {
    std::uint32_t sw, sh, w, h;
  };
  // 563 rows are cut at 141, and 141 × 768 / 563 is not a whole number, so here band edges fall
  // between source rows.
  for (auto c : {Case{1920, 1080, 1280, 720}, Case{1366, 768, 1000, 563}, Case{2560, 1600, 1280, 800}}) {
    auto src = encoder::testing::desktop_frame(c.sw, c.sh, 70);
    EXPECT_EQ(band_plan(c.h, 4).size(), 4u);
    EXPECT_TRUE(resize_in_bands(src, c.sw, c.sh, c.w, c.h, 4) == resize_in_bands(src, c.sw, c.sh, c.w, c.h, 1))
        << c.sw << "x" << c.sh << " -> " << c.w << "x" << c.h;
  }
}

// The workers are started once and serve every call; bands beyond them run
// on the caller, and dropping the workers joins them.
TEST(Bands, RunsBandZeroOnTheCallerAndTheRestOnTheSameWorkersEachTime) {
  // The count covers the whole process, so the test compares against its value at the start rather
  // than zero.
  const std::size_t before = BandWorkers::live_threads();
  {
    BandWorkers workers(3);
    EXPECT_EQ(BandWorkers::live_threads(), before + 3);
    std::vector<std::thread::id> first(4), ran(4);
    for (int call = 0; call < 3; ++call) {
      ASSERT_TRUE(workers.run(4, [&](std::size_t b) {
        ran[b] = std::this_thread::get_id();
        return base::Result<void>{};
      }));
      EXPECT_EQ(ran[0], std::this_thread::get_id());
      for (std::size_t b = 1; b < 4; ++b) EXPECT_NE(ran[b], std::this_thread::get_id());
      // The first call's thread ids are the reference; a worker replaced or swapped between calls
      // would show up as a different id.
      if (call == 0) first = ran;
      EXPECT_EQ(ran, first) << call;
    }
    // Fewer bands than workers, then more: every band runs once.
    for (std::size_t count : {std::size_t{2}, std::size_t{6}, std::size_t{1}}) {
      // With 3 workers, 2 bands leave two of them idle, 6 put bands 4 and 5 on the caller, and 1
      // uses no worker.
      std::vector<std::atomic<int>> runs(count);
      ASSERT_TRUE(workers.run(count, [&](std::size_t b) {
        runs[b].fetch_add(1);
        return base::Result<void>{};
      }));
      for (std::size_t b = 0; b < count; ++b) EXPECT_EQ(runs[b].load(), 1) << count << " bands, band " << b;
    }
  }
  EXPECT_EQ(BandWorkers::live_threads(), before);
  BandWorkers none(0);
  std::vector<std::thread::id> ran(3);
  ASSERT_TRUE(none.run(3, [&](std::size_t b) {
    ran[b] = std::this_thread::get_id();
    return base::Result<void>{};
  }));
  EXPECT_EQ(ran, std::vector(3, std::this_thread::get_id()));
}

TEST(Bands, ReportsTheFirstFailedThreadAfterAllHaveEnded) {
  struct Case {
    const char* name;
    std::function<base::Result<void>(std::size_t)> fails;  // a band's own outcome
    const char* error;
  };
  const Case cases[] = {
      {"band 2 then 3 fail", [](std::size_t b) -> base::Result<void> {
         if (b >= 2) return base::fail("band {} failed", b);
         return {};
       }, "band 2 failed"},
      {"band 0 fails alone", [](std::size_t b) -> base::Result<void> {
         if (b == 0) return base::fail("band 0 failed");
         return {};
       }, "band 0 failed"},
      {"band 0 and 3 fail", [](std::size_t b) -> base::Result<void> {
         // Band 3's error wins although band 0 failed too, since band 0's outcome counts only when
         // the others succeeded.
         if (b == 0 || b == 3) return base::fail("band {} failed", b);
         return {};
       }, "band 3 failed"},
      {"band 1 throws", [](std::size_t b) -> base::Result<void> {
         if (b == 1) throw std::runtime_error("boom");
         return {};
       }, "a scaling thread panicked"},
  };
  // One object serves all the cases, so a failed run must leave its workers ready for the next.
  BandWorkers workers(3);
  for (const auto& c : cases) {
    std::atomic<int> ended{0};
    auto r = workers.run(4, [&](std::size_t b) {
      struct Count {
        // Counting in a destructor includes the band that throws, as unwinding destroys the object
        // as well.
        std::atomic<int>& n;
        ~Count() { n.fetch_add(1); }
      } count{ended};
      // A run that returned at the first failure would leave the count below 4 while this band
      // sleeps.
      if (b == 3) std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the last to end
      return c.fails(b);
    });
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
    EXPECT_EQ(ended.load(), 4) << c.name;
  }
}

}  // namespace
}  // namespace quillet::pipeline
