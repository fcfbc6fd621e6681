// Costs on hot paths of the base library.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include "quillet/base/channel.hpp"
#include "quillet/base/log.hpp"
#include "quillet/base/log_setup.hpp"
#include "quillet/base/task.hpp"

namespace {

using namespace quillet::base;

const log::Target kQuiet{"bench::quiet"};

// A log site below the filter must cost a comparison, not a format.
void BM_DisabledLogSite(benchmark::State& state) {
  log::replace_subscriber({log::Filter::fixed(log::Level::warn), {}, {}});
  std::string payload(256, 'x');
  for (auto _ : state) {
    QLOG_DEBUG(kQuiet, "dropped {} {}", payload, state.iterations());
  }
}
BENCHMARK(BM_DisabledLogSite);

void BM_ChannelTrySendRecv(benchmark::State& state) {
  asio::io_context io;
  auto [tx, rx] = channel<int>(io.get_executor(), 1024);
  for (auto _ : state) {
    (void)tx.try_send(1);
    benchmark::DoNotOptimize(rx.try_recv());
  }
}
BENCHMARK(BM_ChannelTrySendRecv);

// A send that wakes a receiver already waiting, and the receiver's step.
void BM_ChannelWakesAWaitingReceiver(benchmark::State& state) {
  asio::io_context io;
  auto [tx, rx] = unbounded_channel<int>(io.get_executor());
  std::int64_t received = 0;
  auto receiver = spawn(io.get_executor(), [&received, rx = std::move(rx)]() mutable -> Awaitable<void> {
    while (co_await rx.recv()) ++received;
  });
  io.poll();
  for (auto _ : state) {
    (void)tx.try_send(1);
    io.restart();
    io.poll();
  }
  benchmark::DoNotOptimize(received);
  { auto gone = std::move(tx); }
  io.restart();
  io.poll();
}
BENCHMARK(BM_ChannelWakesAWaitingReceiver);

}  // namespace
