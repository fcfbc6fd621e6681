// The rate control's per-frame costs, through the stream's lock as the
// receive task and the encoder thread pay them: an acknowledgement with a
// full second of delay records and about 32 frames in flight, and the
// reference plan plus the registration of an encoded frame.
#include <array>
#include <optional>

#include <benchmark/benchmark.h>

#include "quillet/base/clock.hpp"
#include "quillet/link/flow/rate_control.hpp"
#include "quillet/link/host/ltr_tracker.hpp"

namespace {

using namespace std::chrono_literals;
using quillet::base::ManualClock;
using quillet::link::flow::LtrReport;
using quillet::link::flow::RateControl;
using quillet::link::flow::ReferencePlan;
using quillet::link::flow::Seq;
using quillet::link::host::LtrTracker;

constexpr std::uint64_t kControllerOffsetUs = 123'456'789'000;
constexpr int kInFlight = 32;
constexpr int kBatch = 16;

// A stream at 30 frames a second whose acknowledgements arrive with a queue
// delay that varies from 0 to 19 ms, so that the decisions take every branch.
class Stream {
 public:
  Stream() : control_(clock_) {}

  void send() {
    clock_.advance(33ms);
    const ReferencePlan plan = control_.plan_references(0);
    const auto f = LtrTracker::record_frame(control_, 6000, false, plan, std::nullopt);
    sent_us_[f.seq % sent_us_.size()] = quillet::base::process_micros(clock_);
  }
  void ack_next() {
    const Seq seq = next_ack_++;
    const std::uint64_t queue_us = (seq % 20) * 1000;
    control_.on_ack(seq, kControllerOffsetUs + sent_us_[seq % sent_us_.size()] + 20'000 + queue_us);
  }
  RateControl& control() { return control_; }

 private:
  ManualClock clock_;
  RateControl control_;
  std::array<std::uint64_t, 64> sent_us_{};
  Seq next_ack_ = 1;
};

void BM_OnAck(benchmark::State& state) {
  Stream stream;
  for (int i = 0; i < kInFlight; ++i) stream.send();
  // Two seconds of traffic fill the delay history.
  for (int i = 0; i < 60; ++i) {
    stream.ack_next();
    stream.send();
  }
  int in_batch = 0;
  for (auto _ : state) {
    stream.ack_next();
    if (++in_batch == kBatch) {
      state.PauseTiming();
      for (int i = 0; i < kBatch; ++i) stream.send();
      in_batch = 0;
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_OnAck);

// The encoder's step per frame with two long-term slots: plan, then register
// what the encoder did (it marks the slot it was told to).
void BM_PlanAndRecord(benchmark::State& state) {
  ManualClock clock;
  RateControl control(clock);
  int in_batch = 0;
  Seq last = 0;
  for (auto _ : state) {
    const ReferencePlan plan = control.plan_references(2);
    std::optional<LtrReport> report = LtrReport{};
    if (plan.mark) report->marked = plan.mark_slot;
    const auto f = LtrTracker::record_frame(control, 6000, plan.keyframe, plan, report);
    last = f.seq;
    if (++in_batch == kBatch) {
      state.PauseTiming();
      // Acknowledged and 300 ms later, so that the next plan may replace a slot.
      control.on_ack(last, kControllerOffsetUs);
      clock.advance(300ms);
      in_batch = 0;
      state.ResumeTiming();
    }
  }
  benchmark::DoNotOptimize(last);
}
BENCHMARK(BM_PlanAndRecord);

}  // namespace
