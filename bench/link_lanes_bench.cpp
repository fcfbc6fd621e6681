// Session lanes end to end: a Bulk lane through the relay in process (2 MiB
// frames queued, sealed, relayed, merged and opened) beside the QUIC layer's
// own one-stream transfer in the same run; and the send queue's push and pop.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bench/loopback.hpp"
#include "quillet/base/bytes.hpp"
#include "quillet/link/crypto/key_schedule.hpp"
#include "quillet/link/lanes/lane_io.hpp"
#include "quillet/link/lanes/router.hpp"
#include "quillet/link/merge/merger.hpp"
#include "quillet/link/queue/writer.hpp"

// g++ 12 misreads the frame allocation of a large coroutine as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quillet {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using bench::cpu_seconds;
using bench::run_until_done;

// Throughput counters: bytes per second, and CPU (all threads) per megabyte.
void report(benchmark::State& state, std::size_t bytes_per_iteration, double cpu_used) {
  const double bytes = static_cast<double>(state.iterations() * bytes_per_iteration);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["cpu_ms_per_MB"] = cpu_used * 1e3 / (bytes / 1e6);
}

constexpr std::size_t kBulkFrame = 2'097'132;  // sealed: the Bulk budget
constexpr std::size_t kFramesPerIteration = 16;

void BM_QuicOneStream(benchmark::State& state) {
  asio::io_context io;
  auto loopback = bench::connect_loopback(io);
  auto& client = loopback.client;
  auto& server = loopback.server;
  const Bytes frame(kBulkFrame + 24, 0x5a);
  const double cpu0 = cpu_seconds();
  for (auto _ : state) {
    run_until_done(io, [&]() -> asio::awaitable<void> {
      auto send = [&]() -> asio::awaitable<void> {
        auto s = co_await client.open_uni();
        for (std::size_t i = 0; i < kFramesPerIteration; ++i) (void)co_await s->write(frame);
        s->finish();
      };
      auto recv = [&]() -> asio::awaitable<void> {
        auto r = co_await server.accept_uni();
        Bytes buf(1 << 16);
        for (;;) {
          auto n = co_await r->read(buf);
          if (!n || *n == 0) break;
        }
      };
      co_await (send() && recv());
    });
  }
  report(state, kFramesPerIteration * frame.size(), cpu_seconds() - cpu0);
}
BENCHMARK(BM_QuicOneStream)->Unit(benchmark::kMillisecond)->UseRealTime();

// The relay runs on a thread of its own, as it would in a process of its
// own; host and controller share the benchmark's thread.
void BM_BulkLaneThroughRelay(benchmark::State& state) {
  asio::io_context io;
  auto ex = io.get_executor();
  bench::RelayInProcess relay(io);
  auto* pair = &relay.pair();
  const std::uint64_t sid = relay.session_id();
  auto host_keys = bench::session_keys(link::crypto::HandshakeSide::Host);
  auto ctl_keys = bench::session_keys(link::crypto::HandshakeSide::Controller);
  auto ctl_lanes = link::lanes::SessionLanes::create(pair->controller->router, sid);
  auto queue = std::make_shared<link::queue::SendQueue>(ex);
  std::optional<link::queue::SendHandle> handle{link::queue::SendHandle(queue)};
  std::optional<link::merge::Merger> merger;
  base::TaskHandle writer;
  run_until_done(io, [&]() -> asio::awaitable<void> {
    auto lane = co_await link::lanes::open_lane(pair->host.connection, sid, proto::LaneKind::bulk());
    writer = base::spawn(ex, [&, s = std::move(*lane)]() mutable -> base::Awaitable<void> {
      (void)co_await link::queue::session_queue_writer(queue, link::queue::kBulkQueue, std::move(s),
                                                       std::move(host_keys.bulk.seal), nullptr);
    });
  });
  merger.emplace(link::merge::Merger::create(ex, link::lanes::LaneClass::Bulk, 0,
                                             std::move(ctl_lanes.lane(proto::LaneKind::bulk())),
                                             std::move(ctl_keys.bulk.open), link::merge::MergeShared::create(ex)));
  proto::HostFrame frame{proto::QueueKind::Plain, 0, proto::LaneKind::bulk(), Bytes(kBulkFrame, 0x5a)};
  base::store_le(frame.frame.data(), static_cast<std::uint32_t>(kBulkFrame - 4));
  frame.frame.reserve(kBulkFrame + 24);
  const double cpu0 = cpu_seconds();
  for (auto _ : state) {
    run_until_done(io, [&]() -> asio::awaitable<void> {
      auto produce = [&]() -> asio::awaitable<void> {
        asio::steady_timer retry(ex);
        for (std::size_t i = 0; i < kFramesPerIteration;) {
          auto copy = frame;
          copy.frame.reserve(kBulkFrame + 24);
          if (handle->push(std::move(copy))) {
            ++i;
            continue;
          }
          retry.expires_after(std::chrono::microseconds(200));
          co_await retry.async_wait(asio::use_awaitable);
        }
      };
      auto consume = [&]() -> asio::awaitable<void> {
        for (std::size_t i = 0; i < kFramesPerIteration; ++i) {
          auto out = co_await merger->next_frame();
          if (!out || !std::holds_alternative<link::merge::MergeOutput::Frame>(out->value)) {
            throw std::runtime_error("the bulk lane failed");
          }
        }
      };
      co_await (produce() && consume());
    });
  }
  report(state, kFramesPerIteration * (kBulkFrame + 24), cpu_seconds() - cpu0);
  handle.reset();
  merger.reset();
}
BENCHMARK(BM_BulkLaneThroughRelay)->Unit(benchmark::kMillisecond)->UseRealTime();

// One producer and the writer's pop on one thread, no contention: the cost
// of the queue itself, with buffers reused so no allocation is measured.
void BM_SendQueuePushPop(benchmark::State& state) {
  asio::io_context io;
  link::queue::SendQueue queue(io.get_executor());
  constexpr int kBatch = 1000;
  Bytes buffer(1024, 1);
  for (auto _ : state) {
    run_until_done(io, [&]() -> asio::awaitable<void> {
      for (int i = 0; i < kBatch; ++i) {
        (void)queue.push(proto::HostFrame{proto::QueueKind::Plain, 0, proto::LaneKind::control(), std::move(buffer)});
        buffer = std::move(*co_await queue.pop(link::queue::kControlQueue));
      }
    });
  }
  state.SetItemsProcessed(state.iterations() * kBatch);  // time per iteration in µs = ns per push and pop
}
BENCHMARK(BM_SendQueuePushPop)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quillet
