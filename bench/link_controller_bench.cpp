// The controller's command queue: single pointer moves pushed while the
// consumer is stalled (each one encoded, then replacing the waiting move),
// and the consumer's step taking a queued frame.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include "quillet/link/controller/command_queue.hpp"

namespace quillet {
namespace {

using link::controller::CommandQueue;
using proto::ControllerMsg;
using proto::InputEvent;

ControllerMsg move_at(std::uint64_t t) {
  return {ControllerMsg::Input{t, {InputEvent{InputEvent::MouseMove{0.25f, 0.75f, 0}}}}};
}

// 100,000 moves per iteration; the queue must still hold one entry.
void BM_StalledMousePushes(benchmark::State& state) {
  boost::asio::io_context io;
  auto queue = CommandQueue::create(io.get_executor());
  constexpr std::uint64_t kPushes = 100'000;
  for (auto _ : state) {
    for (std::uint64_t i = 0; i < kPushes; ++i) {
      if (!queue->push(move_at(i))) state.SkipWithError("push refused");
    }
  }
  if (queue->entries() != 1) state.SkipWithError("the moves were not coalesced");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kPushes));
}
BENCHMARK(BM_StalledMousePushes)->Unit(benchmark::kMillisecond);

// One frame taken; the queue is refilled outside the timing in batches.
void BM_NextFrame(benchmark::State& state) {
  boost::asio::io_context io;
  auto queue = CommandQueue::create(io.get_executor());
  const ControllerMsg key{ControllerMsg::Input{1, {InputEvent{InputEvent::Key{"KeyA", true}}}}};
  for (auto _ : state) {
    if (queue->entries() == 0) {
      state.PauseTiming();
      for (int i = 0; i < 100; ++i) (void)queue->push(key);
      state.ResumeTiming();
    }
    auto f = queue->next_frame();
    benchmark::DoNotOptimize(f);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_NextFrame);

}  // namespace
}  // namespace quillet
