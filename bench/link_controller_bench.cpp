// The controller's command queue: single pointer moves pushed while the
// consumer is stalled (each one encoded, then replacing the waiting move),
// and the consumer's step taking a queued frame. The receive loop's video
// path: a frame from the lane channel to the console, checked, counted and
// recorded for its acknowledgement. The microphone sender: a packet packed
// with its redundancy, sealed and sent over the relay in process.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "quillet/base/timeout.hpp"
#include "quillet/link/controller/command_queue.hpp"
#include "quillet/link/controller/mic_sender.hpp"
#include "quillet/link/controller/recv_loop.hpp"
#include "quillet/link/controller/server_messages.hpp"
#include "quillet/link/relay/server_link.hpp"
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
  bool send_event(link::console::SessionEvent) override { return true; }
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

// Bursts of 16 packets, each packed with the two before, sealed and handed
// to the controller's relay connection, which has sent them all when the
// burst's timing ends. The figure is the CPU time of the thread the
// controller runs on, and nothing else runs there: the relay and the
// session's host, which receives and counts the packets (`arrived`: the
// share that reached it), have a thread of their own, and waiting out the
// connection's pacing is no work.
void BM_MicPacketSent(benchmark::State& state) {
  constexpr int kBurst = 16;
  asio::io_context io;
  asio::io_context relay_io;
  auto relay_work = asio::make_work_guard(relay_io);
  std::thread relay_thread([&] { relay_io.run(); });
  auto on_relay_thread = [&](auto f) { asio::co_spawn(relay_io, std::move(f), asio::use_future).get(); };
  // The relay pairs a host with a controller of its own, both on its thread;
  // the measured controller then connects to that host from here.
  auto fixture = *tools::relay::testing::SessionFixture::start(relay_io.get_executor());
  std::optional<tools::relay::testing::SessionPair> pair;
  on_relay_thread([&]() -> asio::awaitable<void> {
    const Bytes init{1};
    auto made = co_await fixture->pair(init, std::nullopt);
    pair.emplace(std::move(*made));
  });
  auto link = std::make_shared<link::relay::ControllerLink>(fixture->server(), nullptr);
  base::TaskHandle link_task;
  std::uint64_t session_id = 0;
  run_until_done(io, [&]() -> asio::awaitable<void> {
    link_task = base::spawn(io.get_executor(), [link]() -> base::Awaitable<void> {
      (void)co_await link::relay::connect_server(link, link::controller::server_loop());
    });
    while (!link->published()) {
      asio::steady_timer t(io, std::chrono::milliseconds(2));
      co_await t.async_wait(asio::use_awaitable);
    }
    const Bytes init{2};
    auto granted = co_await link->connect(pair->code, std::nullopt, init);
    if (!granted) throw std::runtime_error(granted.error().chain_text());
    session_id = granted->grant.session_id;
  });
  std::atomic<std::size_t> arrived{0};
  base::TaskHandle counter;
  on_relay_thread([&]() -> asio::awaitable<void> {
    auto lanes = link::lanes::SessionLanes::create(pair->host_router, session_id);
    counter = base::spawn(relay_io.get_executor(), [](auto lanes, auto& arrived) -> base::Awaitable<void> {
      while (co_await lanes.audio().recv()) ++arrived;
    }(std::move(lanes), arrived));
    co_return;
  });

  link::controller::SessionContext ctx;
  auto connection = link->published()->connection.connection;
  ctx.session = link::paths::SessionShared::create(io.get_executor(), connection);
  ctx.sealer = std::make_shared<link::paths::DatagramSealer>(
      session_id, link::crypto::SealState{link::crypto::AesGcmKey(link::crypto::Key32{})});
  link::crypto::SealState seal{link::crypto::AesGcmKey(link::crypto::Key32{})};
  link::controller::MicRedundancy history;
  std::vector<Bytes> packets;
  for (std::uint32_t i = 0; i < kBurst; ++i) packets.push_back(mic_packet(i));
  // Room for the whole send buffer: nothing waits in it.
  const std::size_t all = link::quic::TransportConfig{}.datagram_send_buffer;
  io.restart();
  std::size_t sent = 0;
  for (auto _ : state) {
    for (const auto& p : packets) link::controller::send_mic_packet(history, seal, ctx, p);
    while (!connection.datagram_room(all)) io.run_one();
    // Untimed, the relay and the host catch up before the next burst, as
    // they do between a microphone's packets 20 ms apart.
    sent += kBurst;
    state.PauseTiming();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
    while (arrived < sent && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(sent));
  state.counters["arrived"] = static_cast<double>(arrived) / static_cast<double>(sent);

  run_until_done(io, [&]() -> asio::awaitable<void> {
    connection.close(0, "");
    auto ended = co_await base::with_timeout(base::system_clock(), std::chrono::seconds(5), link_task.wait());
    if (!ended) {
      link_task.cancel();
      co_await link_task.wait();
    }
  });
  on_relay_thread([&]() -> asio::awaitable<void> {
    counter.cancel();
    co_await counter.wait();
    co_await pair->close();
    co_await fixture->close();
  });
  // The pair's endpoints stay until it goes, with their reads pending.
  relay_io.stop();
  relay_thread.join();
}
BENCHMARK(BM_MicPacketSent);

}  // namespace
}  // namespace quillet
