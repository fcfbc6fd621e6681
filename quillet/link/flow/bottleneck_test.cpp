// The rules together: a stream at 30 frames a second through a link of fixed
// rate with a queue in front of it, acknowledged by a controller whose clock
// is far from the host's. Single-rule tables miss a wrong unit or sign that
// only shows when decreases, holds and increases follow each other.
#include <algorithm>
#include <cstdint>
#include <deque>

#include <gtest/gtest.h>

#include "quillet/link/flow/rate_state.hpp"

namespace quillet::link::flow {
namespace {

using namespace std::chrono_literals;

class BottleneckModel {
 public:
  static constexpr std::int64_t kFrameIntervalUs = 1'000'000 / 30;
  static constexpr std::int64_t kPathDelayUs = 20'000;  // each way
  static constexpr std::uint64_t kControllerOffsetUs = 123'456'789'000;

  explicit BottleneckModel(double link_kbps) : link_kbps_(link_kbps) {}

  void set_link(double kbps) { link_kbps_ = kbps; }

  // Runs the model for `us` microseconds in steps of 1 ms.
  void run(std::int64_t us) {
    for (const std::int64_t end = now_us_ + us; now_us_ < end; now_us_ += 1000) step();
  }

  // How long a byte queued now would wait before the link sends it.
  [[nodiscard]] std::int64_t backlog_us() const { return std::max<std::int64_t>(0, link_free_us_ - now_us_); }
  [[nodiscard]] const RateState& state() const { return state_; }
  [[nodiscard]] std::int64_t now_us() const { return now_us_; }

 private:
  struct Ack {
    std::int64_t at_host_us;
    Seq seq;
    std::uint64_t arrived_us;
  };

  base::TimePoint at(std::int64_t us) const { return t0_ + std::chrono::microseconds(us); }

  void step() {
    while (!acks_.empty() && acks_.front().at_host_us <= now_us_) {
      state_.on_ack(acks_.front().seq, acks_.front().arrived_us, at(now_us_));
      acks_.pop_front();
    }
    if (now_us_ < next_frame_us_) return;
    // The encoder sizes the frame for the current rate and waits for room.
    const std::uint64_t size = std::uint64_t{state_.current()} * 125 / 30;
    if (!state_.fits(size)) return;
    const Seq seq = state_.append_sent(size, at(now_us_));
    const auto serialise_us = static_cast<std::int64_t>(static_cast<double>(size) * 8000.0 / link_kbps_);
    link_free_us_ = std::max(link_free_us_, now_us_) + serialise_us;
    const std::int64_t arrival = link_free_us_ + kPathDelayUs;
    acks_.push_back({arrival + kPathDelayUs, seq, kControllerOffsetUs + static_cast<std::uint64_t>(arrival)});
    next_frame_us_ = std::max(next_frame_us_ + kFrameIntervalUs, now_us_);
  }

  const base::TimePoint t0_ = base::TimePoint{} + 1h;
  RateState state_{t0_};
  double link_kbps_;
  std::int64_t now_us_ = 0;
  std::int64_t next_frame_us_ = 0;
  std::int64_t link_free_us_ = 0;
  std::deque<Ack> acks_;
};

TEST(BottleneckTest, FollowsTheLinkDownAndBackUp) {
  BottleneckModel model(2000);
  // Samples every 100 ms over `us`: the lowest and highest target, backlog
  // and rate handed to the encoder.
  struct Range {
    double low_target = 1e12, high_target = 0;
    std::int64_t low_backlog = INT64_MAX, high_backlog = 0;
    std::uint32_t low_rate = UINT32_MAX, high_rate = 0;
  };
  auto watch = [&model](std::int64_t us) {
    Range r;
    for (std::int64_t t = 0; t < us; t += 100'000) {
      model.run(100'000);
      const RateState& s = model.state();
      r.low_target = std::min(r.low_target, s.target);
      r.high_target = std::max(r.high_target, s.target);
      r.low_backlog = std::min(r.low_backlog, model.backlog_us());
      r.high_backlog = std::max(r.high_backlog, model.backlog_us());
      r.low_rate = std::min(r.low_rate, s.current());
      r.high_rate = std::max(r.high_rate, s.current());
    }
    return r;
  };

  // 4000 kbit/s into a 2000 kbit/s link: the queue grows until the first
  // decrease, which takes the rate below the link's so that the queue drains.
  model.run(1'000'000);
  const Range start = watch(1'000'000);
  EXPECT_LT(start.low_target, 2000);
  EXPECT_LT(start.low_backlog, 5'000);

  // Settled: the rate swings around the link's, the queue stays short.
  const Range settled = watch(18'000'000);
  EXPECT_GT(settled.low_rate, 1500) << "the rate must not collapse towards its floor";
  EXPECT_LT(settled.high_rate, 2300);
  EXPECT_LT(settled.high_backlog, 60'000);
  EXPECT_TRUE(model.state().capacity_known);
  EXPECT_NEAR(model.state().measured_capacity, 2000, 100);

  // The bottleneck goes: back to the configured rate within 10 s.
  model.set_link(100'000);
  model.run(10'000'000);
  EXPECT_EQ(model.state().current(), kInitialBitrate);
  const Range free = watch(5'000'000);
  EXPECT_EQ(free.low_rate, kInitialBitrate);
  EXPECT_LT(free.high_backlog, 5'000);
}

}  // namespace
}  // namespace quillet::link::flow
