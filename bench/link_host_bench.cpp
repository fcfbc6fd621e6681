// The host's media writer: 100 KiB video frames, each sealed in place and
// written on a QUIC stream of its own through the relay in process (on a
// thread of its own), then read and opened by the controller on the
// benchmark's thread. Frames per second, and the CPU time of the whole
// process (host, relay and controller together) per frame.
//
// The host's pipeline sends only as many frames as its flow control lets be
// in flight; here the producer keeps at most kFramesInFlight ahead of the
// controller. Unpaced, it ran ahead of a controller that a busy machine
// slowed, the relay held more of its lanes for that receiver than a session
// may, and cut or refused some: the controller then met a reset lane or
// waited for a frame that never came.
#include <benchmark/benchmark.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>

#include "bench/loopback.hpp"
#include "quillet/base/bytes.hpp"
#include "quillet/base/task.hpp"
#include "quillet/link/host/media_writer.hpp"
#include "quillet/link/lanes/lane_io.hpp"
#include "quillet/link/lanes/router.hpp"

// g++ 12 misreads the frame allocation of a large coroutine as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quillet {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using bench::cpu_seconds;
using bench::run_until_done;
using proto::LaneKind;

constexpr std::size_t kPicture = 100 * 1024;
constexpr std::size_t kFramesPerIteration = 64;

// A pipeline's frame: length, 24-byte media header of kind 1, the picture,
// and room for the seal.
Bytes frame_template() {
  Bytes f;
  f.reserve(4 + 24 + kPicture + link::crypto::kSealOverhead);
  f.resize(4 + 24 + kPicture, 0x5a);
  base::store_le(f.data(), static_cast<std::uint32_t>(24 + kPicture));
  f[4] = 1;
  f[7] = 24;
  return f;
}

// Host and controller share a runtime of as many threads as the argument
// says; each QUIC endpoint and each task keeps to a strand of its own, so on
// two threads the two sides run side by side as in two processes.
void BM_MediaWriterVideoThroughRelay(benchmark::State& state) {
  asio::io_context io;
  auto ex = io.get_executor();
  bench::RelayInProcess relay(io);
  const std::uint64_t sid = relay.session_id();
  auto host_keys = bench::session_keys(link::crypto::HandshakeSide::Host);
  auto ctl_keys = bench::session_keys(link::crypto::HandshakeSide::Controller);
  auto ctl_lanes = link::lanes::SessionLanes::create(relay.pair().controller->router, sid);

  // The host: its writer with the two queue lanes and one video stream.
  link::host::MediaWriterInputs in;
  in.session = link::paths::SessionShared::create(ex, relay.pair().host.connection);
  in.session_id = sid;
  in.queue = std::make_shared<link::queue::SendQueue>(ex);
  auto [frames_tx, frames_rx] = base::channel<Bytes>(ex, 4);
  base::Sender<Bytes> frames = std::move(frames_tx);
  in.video.push_back({std::move(frames_rx), std::move(host_keys.video[0].seal),
                      std::make_shared<link::host::InFlightFrames>()});
  run_until_done(io, [&]() -> asio::awaitable<void> {
    auto control = co_await link::lanes::open_lane(relay.pair().host.connection, sid, LaneKind::control());
    auto bulk = co_await link::lanes::open_lane(relay.pair().host.connection, sid, LaneKind::bulk());
    if (!control || !bulk) throw std::runtime_error("the host's lanes didn't open");
    in.control = {std::move(host_keys.control.seal), std::move(*control)};
    in.bulk = {std::move(host_keys.bulk.seal), std::move(*bulk)};
  });
  std::optional<link::queue::SendHandle> handle{link::queue::SendHandle(in.queue)};
  base::TaskHandle writer = base::spawn(ex, [in = std::move(in)]() mutable -> base::Awaitable<void> {
    auto done = co_await link::host::host_media_writer(std::move(in));
    if (!done) std::fprintf(stderr, "the media writer failed: %s\n", done.error().chain_text().c_str());
  });

  // The controller: each frame's lane read to its end and opened.
  auto& lanes = ctl_lanes.lane(LaneKind::video(0));
  auto open = std::move(ctl_keys.video[0].open);
  const Bytes picture = frame_template();
  std::uint32_t seq = 0;
  // A credit per frame the producer may have ahead of the controller.
  auto [credits_tx, credits_rx] = base::channel<bool>(ex, bench::kFramesInFlight);
  std::optional<bench::RuntimeThreads> threads;
  threads.emplace(io, static_cast<int>(state.range(0)));
  const double cpu0 = cpu_seconds();
  for (auto _ : state) {
    bench::run_on_threads(io, [&]() -> asio::awaitable<void> {
      auto produce = [&]() -> asio::awaitable<void> {
        for (std::size_t i = 0; i < kFramesPerIteration; ++i) {
          if (!co_await credits_tx.send(true)) throw std::runtime_error("the controller ended");
          Bytes f;
          f.reserve(picture.capacity());
          f.assign(picture.begin(), picture.end());
          base::store_le(f.data() + 8, seq++);
          if (!co_await frames.send(std::move(f))) throw std::runtime_error("the writer ended");
        }
      };
      auto consume = [&]() -> asio::awaitable<void> {
        for (std::size_t i = 0; i < kFramesPerIteration; ++i) {
          auto lane = co_await lanes.recv();
          if (!lane) throw std::runtime_error("no more video lanes");
          auto all = co_await lane->stream.read_to_end(2 * kPicture);
          if (!all || all->size() < 4) throw std::runtime_error("a video lane failed");
          Bytes body(all->begin() + 4, all->end());
          if (!link::crypto::open_frame(open, body)) throw std::runtime_error("a frame didn't open");
          if (!co_await credits_rx.recv()) throw std::runtime_error("the producer ended");
        }
      };
      co_await (produce() && consume());
    });
  }
  const double frames_done = static_cast<double>(state.iterations() * kFramesPerIteration);
  state.counters["frames_per_s"] = benchmark::Counter(frames_done, benchmark::Counter::kIsRate);
  state.counters["cpu_us_per_frame"] = (cpu_seconds() - cpu0) * 1e6 / frames_done;

  // Every input closed, the writer ends by itself.
  frames = {};
  handle.reset();
  bench::run_on_threads(io, [&]() -> asio::awaitable<void> { co_await writer.wait(); });
  threads.reset();
}
BENCHMARK(BM_MediaWriterVideoThroughRelay)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quillet
