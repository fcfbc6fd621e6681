// The console's outgoing side: a video frame through a session's channel and
// the real sink (against the recording channel), a "stats" event written by
// our writer against the same members built and dumped as ordered JSON, and
// the bridge on a loopback WebSocket: 100 KiB frames from `send_media`
// through the bridge's writer to a Beast client, against Beast writing the
// same messages on a bare socket in the same run, and the time from
// `send_media` of a 1,200-byte frame to its arrival at the client.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "quillet/app/console/console_bridge.hpp"
#include "quillet/link/console/messages.hpp"
#include "quillet/link/console/sink.hpp"
#include "quillet/link/console/testing/recording_console.hpp"

namespace quillet {
namespace {

constexpr std::size_t kPacket = 1200;

// A packet as the receive path hands it over: its buffer has room to grow.
Bytes video_packet() {
  Bytes p(kPacket, 0x42);
  p.reserve(kPacket + 64);
  return p;
}

void BM_VideoFrameToConsole(benchmark::State& state) {
  boost::asio::io_context io;
  auto parts = link::console::make_console_sink(io.get_executor());
  link::console::SinkChannel channel(parts.sink, 1);
  for (auto _ : state) {
    state.PauseTiming();
    Bytes packet = video_packet();
    const std::uint8_t* buffer = packet.data();
    state.ResumeTiming();
    if (!channel.send_media(std::move(packet))) state.SkipWithError("refused");
    auto sent = parts.queue.try_recv();
    if (!sent || sent->frame.binary.data() != buffer) {
      state.SkipWithError("the packet was copied");
      break;
    }
    benchmark::DoNotOptimize(sent);
  }
}
BENCHMARK(BM_VideoFrameToConsole);

void BM_VideoFrameToRecordingChannel(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    link::console::testing::RecordingChannel channel;
    Bytes packet = video_packet();
    state.ResumeTiming();
    benchmark::DoNotOptimize(channel.send_media(std::move(packet)));
  }
}
BENCHMARK(BM_VideoFrameToRecordingChannel);

const link::console::StatsFigures kStats{29.97f, 4123.5f, 12.25f, 1.5f, 0.25f, 1920, 1080, 123456, false};

void BM_StatsEventWriter(benchmark::State& state) {
  const link::console::SessionEvent event{kStats};
  for (auto _ : state) {
    std::string out;
    out.reserve(128);
    benchmark::DoNotOptimize(link::console::write_event_message(out, 1, event));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_StatsEventWriter);

void BM_StatsEventOrderedJson(benchmark::State& state) {
  for (auto _ : state) {
    nlohmann::ordered_json e;
    e["type"] = "stats";
    e["fps"] = kStats.fps;
    e["kbps"] = kStats.kbps;
    e["rttMs"] = *kStats.rtt_ms;
    e["jitterMs"] = *kStats.jitter_ms;
    e["stallPct"] = kStats.stall_pct;
    e["width"] = kStats.width;
    e["height"] = kStats.height;
    e["frames"] = kStats.frames;
    e["direct"] = kStats.direct;
    nlohmann::ordered_json m;
    m["type"] = "event";
    m["ch"] = 1;
    m["event"] = std::move(e);
    benchmark::DoNotOptimize(m.dump());
  }
}
BENCHMARK(BM_StatsEventOrderedJson);

// ---- the bridge on a loopback socket ----

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kLargeFrame = 100 * 1024;
constexpr int kLargeFrames = 1500;
constexpr int kRounds = 3;
// Frames the producer lets wait in the sink at most: far below its budget,
// so that nothing is dropped, and enough to keep the writer busy.
constexpr int kInFlight = 32;
constexpr int kLatencySamples = 2000;

// User and system time of the whole process (every thread), in µs.
double cpu_us() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

std::int64_t now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// A Beast client on a thread of its own: it reads `count` messages and notes
// each one's arrival and the send time the sender wrote at its offset 8.
struct LoopbackClient {
  explicit LoopbackClient(unsigned short port, int count) : count_(count) {
    thread_ = std::thread([this, port] {
      asio::io_context io;
      websocket::stream<tcp::socket> ws(io);
      ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
      ws.read_message_max(1 << 20);
      ws.handshake("127.0.0.1", "/");
      connected.set_value();
      boost::beast::flat_buffer buffer;
      for (int i = 0; i < count_; ++i) {
        buffer.clear();
        ws.read(buffer);
        const auto at = now_ns();
        if (i == 0) first_ns = at;
        last_ns = at;
        bytes += buffer.size();
        std::int64_t sent = 0;
        if (buffer.size() >= 16) std::memcpy(&sent, static_cast<const char*>(buffer.cdata().data()) + 8, sizeof sent);
        delays_ns.push_back(at - sent);
        received.fetch_add(1, std::memory_order_release);
        received.notify_one();
      }
      boost::system::error_code ec;
      ws.next_layer().close(ec);
    });
  }
  ~LoopbackClient() { join(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  // Bytes per second from the first message to the last.
  [[nodiscard]] double rate() const {
    return static_cast<double>(bytes) * 1e9 / static_cast<double>(std::max<std::int64_t>(1, last_ns - first_ns));
  }

  std::promise<void> connected;
  std::atomic<int> received{0};
  std::int64_t first_ns = 0, last_ns = 0;
  std::size_t bytes = 0;
  std::vector<std::int64_t> delays_ns;

 private:
  int count_;
  std::thread thread_;
};

// The server's side of one accepted WebSocket, on `io`'s executor, set up as
// the console's connections are.
std::shared_ptr<app::console::ConsoleSocket> accept_one(asio::io_context& io, tcp::acceptor& acceptor) {
  auto ws = std::make_shared<app::console::ConsoleSocket>(tcp::socket(io));
  acceptor.accept(ws->next_layer());
  ws->next_layer().set_option(tcp::no_delay(true));  // as the console's connections have it
  ws->accept();
  ws->binary(true);
  return ws;
}

// A packet as the receive path hands it over, with room for the channel
// number, its send time at offset 4 (offset 8 of the frame).
Bytes stamped_packet(std::size_t size) {
  Bytes p(size, 0x42);
  p.reserve(size + 4);
  const auto t = now_ns();
  std::memcpy(p.data() + 4, &t, sizeof t);
  return p;
}

struct Runtime {
  Runtime() : thread([this] { io.run(); }) {}
  ~Runtime() {
    work.reset();
    io.stop();
    thread.join();
  }
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread;
};

// One bridge serving one client; `produce` gets the session's channel and
// the client; the bridge ends when the channel and sink go.
template <class Produce>
void through_bridge(int count, Produce produce, LoopbackClient*& out, std::unique_ptr<LoopbackClient>& keep) {
  Runtime rt;
  tcp::acceptor acceptor(rt.io, {asio::ip::make_address("127.0.0.1"), 0});
  keep = std::make_unique<LoopbackClient>(acceptor.local_endpoint().port(), count);
  out = keep.get();
  auto ws = accept_one(rt.io, acceptor);
  keep->connected.get_future().get();
  std::future<base::Result<void>> ended;
  {
    auto parts = link::console::make_console_sink(rt.io.get_executor());
    app::console::BridgeParts bridge{ws, std::move(parts.queue), parts.overflow,
                                     std::make_shared<link::controller::ConsoleState>(rt.io.get_executor())};
    ended = asio::co_spawn(rt.io, app::console::run_console_bridge(std::move(bridge)), asio::use_future);
    link::console::SinkChannel channel(std::move(parts.sink), 1);
    produce(channel, *keep);
    keep->join();
  }
  (void)ended.get();
}

struct Rate {
  double bytes_per_s;
  double cpu_us_per_frame;  // the whole process: sender, writer and client
};

// Beast alone: the same frames written back to back.
Rate bare_rate() {
  const double cpu = cpu_us();
  Runtime rt;
  tcp::acceptor acceptor(rt.io, {asio::ip::make_address("127.0.0.1"), 0});
  LoopbackClient client(acceptor.local_endpoint().port(), kLargeFrames);
  auto ws = accept_one(rt.io, acceptor);
  client.connected.get_future().get();
  asio::co_spawn(rt.io, [ws]() -> base::Awaitable<void> {
    for (int i = 0; i < kLargeFrames; ++i) {
      Bytes frame = stamped_packet(kLargeFrame);
      frame.resize(kLargeFrame + 4);
      co_await ws->async_write(asio::buffer(frame), asio::use_awaitable);
    }
  }, asio::use_future).get();
  client.join();
  return {client.rate(), (cpu_us() - cpu) / kLargeFrames};
}

Rate bridge_rate() {
  const double cpu = cpu_us();
  LoopbackClient* client = nullptr;
  std::unique_ptr<LoopbackClient> keep;
  through_bridge(kLargeFrames, [](link::console::SinkChannel& channel, LoopbackClient& c) {
    for (int i = 0; i < kLargeFrames; ++i) {
      for (int got = c.received.load(std::memory_order_acquire); i - got >= kInFlight;
           got = c.received.load(std::memory_order_acquire)) {
        c.received.wait(got, std::memory_order_acquire);
      }
      if (!channel.send_media(stamped_packet(kLargeFrame))) throw std::runtime_error("the sink refused a frame");
    }
  }, client, keep);
  return {client->rate(), (cpu_us() - cpu) / kLargeFrames};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Counters: bare_MiBps and bridge_MiBps (medians of three rounds each, taken
// in turn), bridge_share = bridge / bare (aim: at least 0.8), and the
// process's CPU time per frame of each (less bound to a busy machine's
// scheduling than the rates).
void BM_BridgeThroughput100KiB(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<double> bare, bridge, bare_cpu, bridge_cpu;
    for (int r = 0; r < kRounds; ++r) {
      const Rate b = bare_rate();
      const Rate q = bridge_rate();
      bare.push_back(b.bytes_per_s);
      bridge.push_back(q.bytes_per_s);
      bare_cpu.push_back(b.cpu_us_per_frame);
      bridge_cpu.push_back(q.cpu_us_per_frame);
    }
    const double b = median(bare), q = median(bridge);
    state.counters["bare_MiBps"] = b / (1024.0 * 1024.0);
    state.counters["bridge_MiBps"] = q / (1024.0 * 1024.0);
    state.counters["bridge_share"] = q / b;
    state.counters["bare_cpu_us_per_frame"] = median(bare_cpu);
    state.counters["bridge_cpu_us_per_frame"] = median(bridge_cpu);
  }
}
BENCHMARK(BM_BridgeThroughput100KiB)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Every 500 µs (no frame waits for another) from this thread.
template <class Send>
void paced(Send send) {
  auto next = Clock::now();
  for (int i = 0; i < kLatencySamples; ++i) {
    next += std::chrono::microseconds(500);
    std::this_thread::sleep_until(next);
    send();
  }
}

std::pair<double, double> median_p95_us(std::vector<std::int64_t> d) {
  std::sort(d.begin(), d.end());
  return {static_cast<double>(d[d.size() / 2]) / 1e3, static_cast<double>(d[d.size() * 95 / 100]) / 1e3};
}

// Beast alone: each frame handed to the runtime's thread and written there.
std::pair<double, double> bare_latency() {
  Runtime rt;
  tcp::acceptor acceptor(rt.io, {asio::ip::make_address("127.0.0.1"), 0});
  LoopbackClient client(acceptor.local_endpoint().port(), kLatencySamples);
  auto ws = accept_one(rt.io, acceptor);
  client.connected.get_future().get();
  paced([&] {
    Bytes frame = stamped_packet(kPacket);
    frame.insert(frame.begin(), 4, 0);  // the channel number's place, as in the bridge's frame
    asio::post(rt.io, [ws, frame = std::move(frame)] { ws->write(asio::buffer(frame)); });
  });
  client.join();
  return median_p95_us(client.delays_ns);
}

// Counters: median_us and p95_us from `send_media` of a 1,200-byte frame to
// its arrival at the client, one frame each 500 µs; bare_median_us and
// bare_p95_us for the same frames handed to Beast on the runtime's thread.
void BM_BridgeLatency1200B(benchmark::State& state) {
  for (auto _ : state) {
    const auto [bare_median, bare_p95] = bare_latency();
    state.counters["bare_median_us"] = bare_median;
    state.counters["bare_p95_us"] = bare_p95;
    LoopbackClient* client = nullptr;
    std::unique_ptr<LoopbackClient> keep;
    through_bridge(kLatencySamples, [](link::console::SinkChannel& channel, LoopbackClient&) {
      paced([&] {
        if (!channel.send_media(stamped_packet(kPacket))) throw std::runtime_error("the sink refused a frame");
      });
    }, client, keep);
    const auto [median, p95] = median_p95_us(client->delays_ns);
    state.counters["median_us"] = median;
    state.counters["p95_us"] = p95;
  }
}
BENCHMARK(BM_BridgeLatency1200B)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quillet
