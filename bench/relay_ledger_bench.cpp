// The relay's lane ledger past its bound: one sweep, under the relay's lock,
// cutting what lanes grown after their admission hold beyond the bound. A
// sender of 80 connection pairs in one /48, 256 lanes each admitted at
// 34 KiB and grown to 64 KiB, beside idle connections from as many prefixes
// of their own as the argument says (a public relay's ordinary users). Every
// other peer waits for the lock while a sweep runs.
#include <benchmark/benchmark.h>

#include <boost/asio/ip/address.hpp>

#include <vector>

#include "tools/relay/lane_ledger.hpp"

namespace {

using quillet::tools::relay::Address;
using quillet::tools::relay::ConnId;
using quillet::tools::relay::LaneLedger;

// 2001:db8:<prefix>:<subnet>::<host>, each prefix a /48 of its own.
Address at(unsigned prefix, unsigned subnet, unsigned host) {
  const boost::asio::ip::address_v6::bytes_type bytes{
      0x20, 0x01, 0x0d, 0xb8, static_cast<std::uint8_t>(prefix >> 8), static_cast<std::uint8_t>(prefix),
      static_cast<std::uint8_t>(subnet >> 8), static_cast<std::uint8_t>(subnet), 0, 0, 0, 0, 0, 0, 0,
      static_cast<std::uint8_t>(host)};
  return boost::asio::ip::make_address_v6(bytes);
}

void BM_SweepPastTheBound(benchmark::State& state) {
  constexpr std::uint64_t kKiB = 1024;
  const auto idle_prefixes = static_cast<unsigned>(state.range(0));
  std::size_t cut = 0;
  for (auto _ : state) {
    state.PauseTiming();
    LaneLedger ledger;
    ConnId id = 1;
    for (unsigned i = 0; i < idle_prefixes; ++i) ledger.connected(id++, at(0x1000 + i, 0, 1));
    std::vector<LaneLedger::LaneId> lanes;
    for (unsigned c = 0; c < 80; ++c) {
      const ConnId from = id++, to = id++;
      ledger.connected(from, at(7, c, 1));
      ledger.connected(to, at(7, c, 2));
      for (int l = 0; l < 256; ++l) lanes.push_back(ledger.opened(from, to, 34 * kKiB, [] {}));
    }
    for (const auto lane : lanes) ledger.resize(lane, 64 * kKiB);
    state.ResumeTiming();
    cut = ledger.sweep().lanes;
  }
  state.counters["lanes_cut"] = static_cast<double>(cut);
}
BENCHMARK(BM_SweepPastTheBound)->Arg(0)->Arg(2000)->Arg(9000)->Unit(benchmark::kMillisecond)->Iterations(1);

// One admission past the bound, under the relay's lock: beside 9,000 idle
// prefixes, as many prefixes as the argument says each send an even part
// of 1.25 GiB through connections of their own, and an honest host sending
// 1 MiB asks for a lane. The level walks the prefixes sending more than the
// host until their excess covers what the relay holds past its bound: one
// beside a lone attacker, all of them when many each send little more than
// the host.
void BM_AdmitPastTheBound(benchmark::State& state) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  const auto attackers = static_cast<unsigned>(state.range(0));
  LaneLedger ledger;
  ConnId id = 1;
  for (unsigned i = 0; i < 9000; ++i) ledger.connected(id++, at(0x1000 + i, 0, 1));
  for (unsigned i = 0; i < attackers; ++i) {
    ledger.connected(id, at(0x8000 + i, 0, 1));
    ledger.buffers(id++, 1280 * kMiB / attackers);
  }
  const ConnId host = id++, reader = id++;
  ledger.connected(host, at(7, 0, 1));
  ledger.connected(reader, at(8, 0, 1));
  ledger.buffers(host, kMiB);
  for (auto _ : state) benchmark::DoNotOptimize(ledger.admit(host, reader));
  state.counters["refused"] = ledger.admit(host, reader) != quillet::tools::relay::LaneRefusal::none;
}
BENCHMARK(BM_AdmitPastTheBound)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
