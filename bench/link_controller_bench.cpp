// The controller's command queue: single pointer moves pushed while the
// consumer is stalled (each one encoded, then replacing the waiting move),
// and the consumer's step taking a queued frame. The receive loop's video
// path: a frame from the lane channel to the console, checked, counted and
// recorded for its acknowledgement. The microphone sender: a packet packed
// with its redundancy, sealed and sent over the relay in process.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>

#include "quillet/link/controller/command_queue.hpp"
#include "quillet/link/controller/mic_sender.hpp"
#include "quillet/link/controller/recv_loop.hpp"
#include "tools/relay/testing/session_fixture.hpp"

// g++ 12 misreads the frame allocation of a large coroutine as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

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

namespace asio = boost::asio;
using link::controller::FromHost;
using link::controller::LaneItem;

// Hands each packet back for the next frame, so that the loop allocates
// nothing; fails the run if a buffer was copied on the way.
class RecyclingConsole final : public link::console::ConsoleChannel {
 public:
  bool send_media(Bytes packet) override {
    if (expected_ && packet.data() != expected_) copied_ = true;
    back_ = std::move(packet);
    return true;
  }
  bool send_event(nlohmann::json) override { return true; }
  Bytes take(const std::uint8_t*& expected) {
    expected_ = back_.data();
    expected = expected_;
    return std::move(back_);
  }
  bool copied() const { return copied_; }

 private:
  Bytes back_;
  const std::uint8_t* expected_ = nullptr;
  bool copied_ = false;
};

// A 1080p frame's packet: its header, then 30 kB that are never looked at.
Bytes video_packet(std::uint32_t seq) {
  Bytes p(24 + 30'000, 0x5A);
  std::fill(p.begin(), p.begin() + 24, 0);
  p[0] = 1;
  p[3] = 24;
  base::store_le<std::uint32_t>(p.data() + 4, seq);
  base::store_le<std::uint16_t>(p.data() + 8, 1920);
  base::store_le<std::uint16_t>(p.data() + 10, 1080);
  return p;
}

void BM_VideoFrameToConsole(benchmark::State& state) {
  asio::io_context io;
  auto console = std::make_shared<RecyclingConsole>();
  link::controller::SessionContext ctx;
  ctx.console = console;
  ctx.acks = std::make_shared<link::controller::AckTable>();
  ctx.stats = std::make_shared<link::controller::SessionStats>(base::system_clock().now());
  link::controller::ReceiveParts parts;
  parts.receiver.running_lanes = 4;
  auto [items_tx, items_rx] = base::channel<LaneItem>(io.get_executor(), 8);
  link::controller::ReceiveHandlers handle(parts, ctx);
  if (!console->send_media(video_packet(0))) state.SkipWithError("refused");
  std::uint32_t seq = 0;
  for (auto _ : state) {
    const std::uint8_t* expected = nullptr;
    Bytes frame = console->take(expected);
    base::store_le<std::uint32_t>(frame.data() + 4, ++seq);
    (void)items_tx.try_send(LaneItem{0, FromHost{FromHost::Video{std::move(frame), seq, false}}});
    auto item = items_rx.try_recv();
    if (!item || !handle.lane_item(std::move(*item))) state.SkipWithError("the frame was refused");
  }
  if (console->copied()) state.SkipWithError("a frame was copied");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_VideoFrameToConsole);

template <class F>
void run_until_done(asio::io_context& io, F f) {
  bool done = false;
  io.restart();
  asio::co_spawn(io, std::move(f), [&](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
    done = true;
  });
  while (!done) io.run_one();
}

// A 20 ms Opus packet at 64 kbit/s behind its media header.
Bytes mic_packet(std::uint32_t seq) {
  Bytes p(24 + 160, 0x33);
  std::fill(p.begin(), p.begin() + 24, 0);
  p[0] = 3;
  p[3] = 24;
  base::store_le<std::uint32_t>(p.data() + 4, seq);
  base::store_le<std::uint64_t>(p.data() + 16, std::uint64_t{seq} * 20'000);
  return p;
}

// Bursts of 16 packets, each packed with the two before, sealed and queued
// on the controller's relay connection, which then sends them.
void BM_MicPacketSent(benchmark::State& state) {
  constexpr int kBurst = 16;
  asio::io_context io;
  asio::io_context relay_io;
  auto relay_work = asio::make_work_guard(relay_io);
  std::thread relay_thread([&] { relay_io.run(); });
  auto fixture = *tools::relay::testing::SessionFixture::start(relay_io.get_executor());
  std::optional<tools::relay::testing::SessionPair> pair;
  run_until_done(io, [&]() -> asio::awaitable<void> {
    const Bytes init{1};
    auto made = co_await fixture->pair(init, std::nullopt);
    pair.emplace(std::move(*made));
  });
  link::controller::SessionContext ctx;
  ctx.session = link::paths::SessionShared::create(io.get_executor(), pair->controller->connection.connection);
  ctx.sealer = std::make_shared<link::paths::DatagramSealer>(
      pair->grant.session_id, link::crypto::SealState{link::crypto::AesGcmKey(link::crypto::Key32{})});
  link::crypto::SealState seal{link::crypto::AesGcmKey(link::crypto::Key32{})};
  link::controller::MicRedundancy history;
  std::vector<Bytes> packets;
  for (std::uint32_t i = 0; i < kBurst; ++i) packets.push_back(mic_packet(i));
  for (auto _ : state) {
    for (const auto& p : packets) link::controller::send_mic_packet(history, seal, ctx, p);
    io.restart();
    io.poll();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBurst));
  run_until_done(io, [&]() -> asio::awaitable<void> { co_await pair->close(); });
  asio::co_spawn(relay_io, fixture->close(), asio::use_future).get();
  relay_work.reset();
  relay_thread.join();
}
BENCHMARK(BM_MicPacketSent)->UseRealTime();

}  // namespace
}  // namespace quillet
