// A recursive listing of a 100,000-entry folder: the controller's
// list_remote through the relay in process, page by page from the host's
// record (a fresh offer each time, so the host walks the folder again),
// beside walk_offer_tree of the same folder alone. Then files read with
// Fetch::read in 1 MiB reads into memory, from one record to another, over
// File lanes through the relay in process (on a thread of its own) or over
// a QUIC connection on loopback as a direct path: one file of 256 MiB, and
// four of 64 MiB at once beside one. Compare with link_relay_bench's
// BM_RelayOneLane and link_lanes_bench's BM_QuicOneStream of the same run.
// Last, one file over a connection in memory at 60 ms round trip on virtual
// time, beside what a window of 2 MiB per round trip allows.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>

#include "quillet/base/clock.hpp"
#include "quillet/base/random.hpp"
#include "quillet/base/task.hpp"
#include "quillet/link/files/copied_set.hpp"
#include "quillet/link/files/fetch.hpp"
#include "quillet/link/files/lane_reader.hpp"
#include "quillet/link/files/testing/memory_source.hpp"
#include "quillet/link/paths/session_shared.hpp"
#include "quillet/link/quic/endpoint_test_support.hpp"
#include "quillet/link/quic/memory_link.hpp"
#include "bench/files_world.hpp"
#include "bench/loopback.hpp"

// g++ 12 misreads the frame allocation of a large coroutine as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quillet {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bench_files::pause;
using bench_files::World;

// tree/: 100 folders of 999 empty files each, 100,000 entries; made once.
const fs::path& tree() {
  static const fs::path root = [] {
    const fs::path base = fs::temp_directory_path() / ("quillet-files-bench-" + std::to_string(::getpid()));
    for (int d = 0; d < 100; ++d) {
      const fs::path folder = base / "tree" / ("d" + std::to_string(d));
      fs::create_directories(folder);
      for (int f = 0; f < 999; ++f) {
        const int fd = ::open((folder / ("f" + std::to_string(f))).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (fd >= 0) ::close(fd);
      }
    }
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(fs::temp_directory_path() / ("quillet-files-bench-" + std::to_string(::getpid())), ec);
    });
    return base / "tree";
  }();
  return root;
}

void BM_ListRemoteThroughRelay(benchmark::State& state) {
  auto set = link::files::CopiedSet::from_paths({tree().string()});
  World world;
  if (!world.ok()) {
    state.SkipWithError("the session didn't start");
    return;
  }
  for (auto _ : state) {
    auto listed = world.list(set);
    if (!listed || listed->size() != 100'000) {
      state.SkipWithError("the listing failed");
      break;
    }
  }
  state.counters["entries"] = 100'000;
}
BENCHMARK(BM_ListRemoteThroughRelay)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WalkOfferTree(benchmark::State& state) {
  auto set = link::files::CopiedSet::from_paths({tree().string()});
  for (auto _ : state) {
    auto walked = link::files::walk_offer_tree(*set, {"tree"});
    if (!walked || walked->size() != 100'000) {
      state.SkipWithError("the walk failed");
      break;
    }
    benchmark::DoNotOptimize(walked);
  }
  state.counters["entries"] = 100'000;
}
BENCHMARK(BM_WalkOfferTree)->Unit(benchmark::kMillisecond)->UseRealTime();

// A file of `mib` MiB made once per size, with bytes that don't repeat.
const fs::path& big_file(std::size_t mib) {
  static std::map<std::size_t, fs::path> made;
  auto& path = made[mib];
  if (path.empty()) {
    const fs::path base = fs::temp_directory_path() / ("quillet-files-bench-" + std::to_string(::getpid()));
    fs::create_directories(base);
    path = base / ("big-" + std::to_string(mib) + ".bin");
    std::ofstream out(path, std::ios::binary);
    std::vector<char> block(1 << 20);
    for (std::size_t m = 0; m < mib; ++m) {
      for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((m * 131 + i * 7 + i / 509) & 0xff);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  return path;
}

// Hands a record's messages to the other record on the benchmark's runtime.
class PeerSink final : public link::files::FileMsgSink {
 public:
  PeerSink(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  void attach(std::weak_ptr<link::files::Files> peer) { peer_ = std::move(peer); }
  bool try_send(proto::FileMsg msg) override {
    asio::post(ex_, [peer = peer_, msg = std::move(msg)]() mutable {
      if (auto p = peer.lock()) (void)p->handle_msg(std::move(msg));
    });
    return true;
  }
  void detach() override {}

 private:
  asio::any_io_executor ex_;
  std::weak_ptr<link::files::Files> peer_;
};

// Two records of one session: `server` offers and sends on lanes of
// `lanes_out`, `client` reads the lanes its router gets.
class RecordPair {
 public:
  RecordPair(asio::io_context& io, link::quic::Connection lanes_out, std::shared_ptr<link::lanes::LaneRouter> router,
             std::uint64_t sid)
      : lanes_(link::lanes::SessionLanes::create(std::move(router), sid)) {
    auto ex = io.get_executor();
    auto to_client = std::make_shared<PeerSink>(ex);
    auto to_server = std::make_shared<PeerSink>(ex);
    link::crypto::Key32 key;
    key.span()[0] = 9;
    link::files::FilesParts s;
    s.runtime = ex;
    s.session = link::paths::SessionShared::create(ex, std::move(lanes_out));
    s.sink = to_client;
    s.session_id = sid;
    s.files_own = key;
    server = link::files::Files::create(std::move(s));
    link::files::FilesParts c;
    c.runtime = ex;
    c.sink = to_server;
    c.session_id = sid;
    c.files_peer = key;
    client = link::files::Files::create(std::move(c));
    to_client->attach(client);
    to_server->attach(server);
    reader_ = base::spawn(ex, link::files::file_lane_task(client, std::move(lanes_.lane(proto::LaneKind::file()))),
                          "bench file lanes");
  }
  ~RecordPair() {
    server->close();
    client->close();
  }

  // Offers `paths` and reads each of its files whole, all at once; the bytes read.
  asio::awaitable<std::uint64_t> fetch_all(std::vector<std::string> paths) {
    auto set = link::files::CopiedSet::from_paths(paths);
    const auto items = set->entries();
    server->offer_entries(set, items);
    const std::uint32_t clip = ++clip_;
    std::uint64_t total = 0;
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::future<std::uint64_t>> done;
    for (const auto& item : items) {
      done.push_back(asio::co_spawn(ex, read_one(clip, item), asio::use_future));
    }
    for (auto& d : done) {
      while (d.wait_for(0s) != std::future_status::ready) co_await pause(1ms);
      total += d.get();
    }
    co_return total;
  }

  std::shared_ptr<link::files::Files> server, client;

 private:
  asio::awaitable<std::uint64_t> read_one(std::uint32_t clip, proto::FileEntry item) {
    link::files::Fetch fetch(client, clip, item.path, item.size, item.mtime);
    // Not zeroed: many readers wait for a place with theirs.
    auto memory = std::make_unique_for_overwrite<std::uint8_t[]>(1 << 20);
    const std::span<std::uint8_t> buffer(memory.get(), 1 << 20);
    std::uint64_t got = 0;
    for (;;) {
      auto reading = fetch.read(buffer);
      auto n = co_await std::move(reading);
      if (!n || *n == 0) break;
      got += *n;
    }
    co_return got;
  }

  link::lanes::SessionLanes lanes_;
  base::TaskHandle reader_;
  std::uint32_t clip_ = 0;
};

// Files read whole with Fetch: arguments are the count of files at once
// and each one's size in MiB.
void fetch_files(benchmark::State& state, asio::io_context& io, RecordPair& pair) {
  std::vector<std::string> paths;
  const auto count = static_cast<std::size_t>(state.range(0));
  const auto mib = static_cast<std::size_t>(state.range(1));
  for (std::size_t i = 0; i < count; ++i) {
    // Distinct names of the same bytes: an offer keeps one item per name.
    const fs::path link = big_file(mib).parent_path() / ("copy-" + std::to_string(i) + "-" + std::to_string(mib));
    std::error_code ec;
    fs::create_hard_link(big_file(mib), link, ec);
    paths.push_back(link.string());
  }
  const std::uint64_t expected = count * (mib << 20);
  for (auto _ : state) {
    std::uint64_t got = 0;
    bench::run_until_done(io, [&]() -> asio::awaitable<void> { got = co_await pair.fetch_all(paths); });
    if (got != expected) {
      state.SkipWithError("a fetch came short");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * expected));
}

void BM_FetchThroughRelay(benchmark::State& state) {
  asio::io_context io;
  std::optional<bench::RelayInProcess> relay(std::in_place, io);
  auto& p = relay->pair();
  std::optional<RecordPair> pair(std::in_place, io, p.host.connection, p.controller->router, relay->session_id());
  fetch_files(state, io, *pair);
  pair.reset();
  bench::run_until_done(io, []() -> asio::awaitable<void> { co_await pause(20ms); });
}
BENCHMARK(BM_FetchThroughRelay)
    ->ArgNames({"files", "MiB"})
    ->Args({1, 256})
    ->Args({1, 64})
    ->Args({4, 64})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// 500 small files of one offer read one after another, four at once, as a
// copy of a folder does: the cost of a fetch apart from its bytes.
void BM_FetchSmallFilesThroughRelay(benchmark::State& state) {
  const fs::path folder = big_file(1).parent_path() / "small";
  std::vector<std::string> paths;
  for (int i = 0; i < 500; ++i) {
    const fs::path p = folder / ("f" + std::to_string(i));
    if (!fs::exists(p)) {
      fs::create_directories(folder);
      std::ofstream(p) << "small file " << i << "\n";
    }
    paths.push_back(p.string());
  }
  asio::io_context io;
  std::optional<bench::RelayInProcess> relay(std::in_place, io);
  auto& p = relay->pair();
  std::optional<RecordPair> pair(std::in_place, io, p.host.connection, p.controller->router, relay->session_id());
  for (auto _ : state) {
    std::uint64_t got = 0;
    bench::run_until_done(io, [&]() -> asio::awaitable<void> { got = co_await pair->fetch_all(paths); });
    if (got == 0) {
      state.SkipWithError("nothing came");
      break;
    }
  }
  state.counters["files/s"] = benchmark::Counter(static_cast<double>(state.iterations() * paths.size()),
                                                 benchmark::Counter::kIsRate);
  pair.reset();
  bench::run_until_done(io, []() -> asio::awaitable<void> { co_await pause(20ms); });
}
BENCHMARK(BM_FetchSmallFilesThroughRelay)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FetchDirect(benchmark::State& state) {
  asio::io_context io;
  auto loopback = bench::connect_loopback(io);
  auto router = link::lanes::LaneRouter::create(io.get_executor(), loopback.server);
  std::optional<RecordPair> pair(std::in_place, io, loopback.client, router, 7);
  fetch_files(state, io, *pair);
  pair.reset();
  router->close();
  loopback.client.close(0, "");
  bench::run_until_done(io, []() -> asio::awaitable<void> { co_await pause(20ms); });
}
BENCHMARK(BM_FetchDirect)->ArgNames({"files", "MiB"})->Args({1, 256})->Unit(benchmark::kMillisecond)->UseRealTime();

// The bytes of one file read whole with Fetch between two records over a
// connection in memory, 30 ms each way without loss, and the virtual time the
// reads took; nothing read when the connection didn't come up.
struct SlowPathRun {
  std::uint64_t got = 0;
  base::Duration took{};
};

SlowPathRun fetch_on_slow_path(const Bytes& content) {
  namespace files = link::files;
  namespace quic = link::quic;
  base::ManualClock clock;
  SlowPathRun run;
  quic::test::run_virtual(clock, [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto net = quic::MemoryNetwork::create(ex, clock, 11);
    base::SeededRandom random(11);
    const quic::EndpointContext context{clock, random};
    const quic::udp::endpoint serving_at{asio::ip::make_address("192.0.2.1"), 4433};
    const quic::udp::endpoint fetching_at{asio::ip::make_address("192.0.2.2"), 4433};
    auto serving_peer = quic::test::Peer::on(*net, ex, serving_at, context, *quic::make_self_signed_certificate("quillet"));
    auto fetching_peer = quic::test::Peer::on(*net, ex, fetching_at, context, *quic::make_self_signed_certificate("quillet"));
    quic::LinkDirection way;
    way.delay = 30ms;
    net->connect(serving_at, fetching_at, way);
    quic::TransportConfig t;
    t.idle_timeout = 120s;
    fetching_peer.serve(t);
    const auto dial = serving_peer.dial_config(fetching_peer.cert.fingerprint, t);
    using namespace boost::asio::experimental::awaitable_operators;
    auto [c, f] = co_await (serving_peer.endpoint->connect(fetching_at, dial) &&
                            quic::test::accept_one(*fetching_peer.endpoint));
    if (!c || !f) co_return;
    auto router = link::lanes::LaneRouter::create(ex, *f, clock);
    std::optional<link::lanes::SessionLanes> lanes(link::lanes::SessionLanes::create(router, 5));

    link::crypto::Key32 key;
    key.span()[1] = 5;
    auto to_fetching = std::make_shared<PeerSink>(ex);
    auto to_serving = std::make_shared<PeerSink>(ex);
    files::FilesParts sp;
    sp.runtime = ex;
    sp.blocking = ex;
    sp.session = link::paths::SessionShared::create(ex, *c, clock);
    sp.sink = to_fetching;
    sp.session_id = 5;
    sp.files_own = key;
    sp.clock = &clock;
    auto serving = files::Files::create(std::move(sp));
    files::FilesParts fp;
    fp.runtime = ex;
    fp.sink = to_serving;
    fp.files_peer = key;
    fp.clock = &clock;
    auto fetching = files::Files::create(std::move(fp));
    to_fetching->attach(fetching);
    to_serving->attach(serving);
    auto reader = base::spawn(ex, files::file_lane_task(fetching, std::move(lanes->lane(proto::LaneKind::file()))),
                              "bench file lanes");

    serving->offer_entries(std::make_shared<files::testing::MemorySource>(content),
                           files::testing::MemorySource(content).entries());
    files::Fetch fetch(fetching, 1, {"big.bin"}, content.size(), std::nullopt);
    Bytes buffer(1 << 20);
    const auto start = clock.now();
    for (;;) {
      auto reading = fetch.read(buffer);
      auto n = co_await std::move(reading);
      if (!n || *n == 0) break;
      run.got += *n;
    }
    run.took = clock.now() - start;
    serving->close();
    fetching->close();
    reader.cancel();
    lanes.reset();
    router->close();
    c->close(0, "");
    f->close(0, "");
    co_await clock.sleep_for(100ms);
  });
  return run;
}

// MB/s of virtual time for one file of `MiB` MiB at 60 ms round trip, beside
// the bound of a 2 MiB window: 2 MiB per round trip.
void BM_FetchOnSlowPath(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0)) << 20;
  Bytes content(size);
  for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<std::uint8_t>(i * 31 + i / 977);
  double seconds = 0;
  for (auto _ : state) {
    const auto run = fetch_on_slow_path(content);
    if (run.got != size) {
      state.SkipWithError("the fetch came short");
      break;
    }
    seconds += std::chrono::duration<double>(run.took).count();
  }
  if (seconds <= 0) return;
  const double rate = static_cast<double>(state.iterations() * size) / seconds / 1e6;
  const double bound = static_cast<double>(2 << 20) / 0.060 / 1e6;
  state.counters["virtual_MB/s"] = rate;
  state.counters["bound_MB/s"] = bound;
  state.counters["of_bound"] = rate / bound;
}
BENCHMARK(BM_FetchOnSlowPath)->ArgNames({"MiB"})->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quillet
