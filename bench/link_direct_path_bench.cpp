// Media over the direct path against media through the relay: 100 KiB video
// frames from the host's media writer to the controller's merger on
// loopback, the relay in process on a thread of its own. With the direct
// path, the controller's direct-path task answers an offer and connects to
// the host's acceptor on the host's relay endpoint, and the host switches
// media onto that connection as its own task would. Frames per second with
// the writer kept busy (kFramesInFlight ahead of the merger), and the time
// of one frame alone from the pipeline's queue to the merger's output. Also
// the time from an offer to the controller's installed direct path. Frames
// that arrive on the other path than the one measured (the host falls back
// to the relay when a direct write fails) are reported as other_path_frames.
#include <benchmark/benchmark.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstdio>

#include "bench/loopback.hpp"
#include "quillet/base/bytes.hpp"
#include "quillet/base/task.hpp"
#include "quillet/link/direct/establish.hpp"
#include "quillet/link/direct/host.hpp"
#include "quillet/link/direct/offer_addresses.hpp"
#include "quillet/link/host/media_writer.hpp"
#include "quillet/link/lanes/lane_io.hpp"
#include "quillet/link/lanes/router.hpp"
#include "quillet/link/merge/merger.hpp"

// g++ 12 misreads the frame allocation of a large coroutine as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quillet {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using bench::run_until_done;
using proto::LaneKind;

constexpr std::size_t kPicture = 100 * 1024;
constexpr std::size_t kFramesPerIteration = 64;
constexpr std::size_t kStampAt = 24;  // in the plaintext: right after the media header

std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// A pipeline's frame: length, a 24-byte media header of kind 1, the
// picture, and room for the seal. Each frame depends on the one before, so
// the merger hands them out in order; the first is a keyframe.
Bytes frame_template() {
  Bytes f;
  f.reserve(4 + 24 + kPicture + link::crypto::kSealOverhead);
  f.resize(4 + 24 + kPicture, 0x5a);
  std::fill(f.begin() + 4, f.begin() + 28, 0);
  base::store_le(f.data(), static_cast<std::uint32_t>(24 + kPicture));
  f[4] = 1;
  f[7] = 24;
  return f;
}

asio::awaitable<void> yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

// One session through the relay in process: the host's media writer with
// one video stream, the controller's merger of that stream, and on request
// the direct path between them.
class Session {
 public:
  explicit Session(asio::io_context& io)
      : io_(io), ex_(io.get_executor()), relay_(io), sid_(relay_.session_id()),
        ctl_lanes_(link::lanes::SessionLanes::create(relay_.pair().controller->router, sid_)) {
    auto host_keys = bench::session_keys(link::crypto::HandshakeSide::Host);
    auto ctl_keys = bench::session_keys(link::crypto::HandshakeSide::Controller);
    host_session_ = link::paths::SessionShared::create(ex_, relay_.pair().host.connection);
    ctl_session_ = link::paths::SessionShared::create(ex_, relay_.pair().controller->connection.connection);
    merger_.emplace(link::merge::Merger::create(ex_, link::lanes::LaneClass::Video, 0,
                                                std::move(ctl_lanes_.lane(LaneKind::video(0))),
                                                std::move(ctl_keys.video[0].open), link::merge::MergeShared::create(ex_)));

    link::host::MediaWriterInputs in;
    in.session = host_session_;
    in.session_id = sid_;
    in.queue = std::make_shared<link::queue::SendQueue>(ex_);
    auto [frames_tx, frames_rx] = base::channel<Bytes>(ex_, 4);
    frames_ = std::move(frames_tx);
    in.video.push_back({std::move(frames_rx), std::move(host_keys.video[0].seal),
                        std::make_shared<link::host::InFlightFrames>()});
    run_until_done(io_, [&]() -> asio::awaitable<void> {
      auto control = co_await link::lanes::open_lane(relay_.pair().host.connection, sid_, LaneKind::control());
      auto bulk = co_await link::lanes::open_lane(relay_.pair().host.connection, sid_, LaneKind::bulk());
      if (!control || !bulk) throw std::runtime_error("the host's lanes didn't open");
      in.control = {std::move(host_keys.control.seal), std::move(*control)};
      in.bulk = {std::move(host_keys.bulk.seal), std::move(*bulk)};
    });
    handle_.emplace(in.queue);
    writer_ = base::spawn(ex_, [in = std::move(in)]() mutable -> base::Awaitable<void> {
      auto done = co_await link::host::host_media_writer(std::move(in));
      if (!done) std::fprintf(stderr, "the media writer failed: %s\n", done.error().chain_text().c_str());
    });
  }

  // Everything closed, the writer ends by itself; run with the runtime idle.
  ~Session() {
    frames_ = {};
    handle_.reset();
    run_until_done(io_, [this]() -> asio::awaitable<void> { co_await writer_.wait(); });
    offers_ = {};
    direct_task_ = {};
    host_direct_writer_ = {};
    host_accept_loop_ = {};
    host_session_->paths().clear_direct();
    host_direct_ = {};
    host_control_from_ctl_ = {};
    merger_.reset();
    run_until_done(io_, [this]() -> asio::awaitable<void> {
      for (int i = 0; i < 100; ++i) co_await yield();
    });
  }

  // The host's acceptor and the controller's direct-path task, then the
  // first offer's path, with media switched onto it.
  void go_direct() {
    auto& pair = relay_.pair();
    host_ = link::direct::DirectHost::create(ex_, pair.host.endpoint, pair.host.punch, pair.host.connection).value();
    host_accept_loop_ = base::spawn(ex_, link::direct::DirectHost::accept_loop(host_), "direct accept loop");
    auto [offers_tx, offers_rx] = base::channel<proto::DirectOffer>(ex_, 4);
    offers_ = std::move(offers_tx);
    auto [answers_tx, answers_rx] = base::unbounded_channel<proto::DirectOffer>(ex_);
    answers_ = std::move(answers_rx);
    link::direct::DirectSurroundings s;
    s.candidates.blocking = blocking_.get_executor();
    s.candidates.route = [](const link::direct::udp::endpoint&) { return std::optional<asio::ip::address>(); };
    direct_task_ = base::spawn(
        ex_,
        link::direct::establish_direct(link::direct::endpoint_of(pair.grant.observed),
                                       pair.controller->connection.endpoint, sid_, ctl_session_, ctl_lanes_.senders(),
                                       std::move(offers_rx),
                                       [tx = std::move(answers_tx)](proto::DirectOffer o) mutable {
                                         (void)tx.try_send(std::move(o));
                                       },
                                       std::move(s)),
        "establish direct");
    run_until_done(io_, [this]() -> asio::awaitable<void> { (void)co_await new_round(); });
  }

  // One round as the host runs them: the previous path (if any) closed and
  // seen gone by the controller, then the offer, the answer, the connection
  // the controller kept, the host's Control lane on it and media switched
  // over. Gives the time from the offer to the controller's installed path.
  asio::awaitable<std::chrono::nanoseconds> new_round() {
    if (host_direct_) {
      host_session_->paths().clear_direct();
      host_direct_.close(0, "closed");
      host_direct_ = {};
      while (ctl_session_->paths().direct()) co_await yield();
    }
    const auto port = host_->endpoint()->local_endpoint().value().port();
    const std::vector<link::direct::udp::endpoint> at{{asio::ip::make_address("127.0.0.1"), port}};
    // The slot opens before the offer goes out: the controller dials as soon
    // as it has answered.
    auto slot = host_->open_slot();
    proto::DirectOffer offer{++round_, link::direct::socket_addrs_of(at), host_->fingerprint()};
    const auto offered = std::chrono::steady_clock::now();
    if (!co_await offers_.send(std::move(offer))) throw std::runtime_error("the direct-path task ended");
    auto answer = co_await answers_.recv();
    if (!answer) throw std::runtime_error("no answer");
    auto [tx, rx] = base::channel<link::quic::Connection>(ex_, 1);
    host_->expect(answer->cert, std::move(tx));
    auto conn = co_await rx.recv();
    if (!conn) throw std::runtime_error("no direct connection");
    host_->unregister(answer->cert);
    auto first = co_await conn->accept_uni();
    if (!first) throw std::runtime_error("no Control lane from the controller");
    host_control_from_ctl_ = std::move(*first);
    auto lane = co_await link::lanes::open_lane(*conn, sid_, LaneKind::control());
    if (!lane) throw std::runtime_error("the host's direct Control lane didn't open");
    auto writer = host_session_->paths().install_direct(*conn, std::move(*lane));
    host_direct_writer_ = base::spawn(ex_, std::move(writer).run(), "host direct writer");
    host_session_->paths().set_direct_active(true, false, nullptr, {});
    host_direct_ = *conn;
    while (!ctl_session_->paths().direct()) co_await yield();
    co_return std::chrono::steady_clock::now() - offered;
  }

  // Frames in, merged frames out; the sum of their times from the queue to
  // the merger's output in nanoseconds. A frame that came on the other path
  // than expected still counts, and is counted in `other_path_frames`.
  asio::awaitable<std::uint64_t> pass(std::size_t count, bool direct_expected) {
    std::uint64_t total = 0;
    // A credit per frame the producer may have ahead of the merger.
    auto [credits_tx, credits_rx] = base::channel<bool>(ex_, bench::kFramesInFlight);
    auto produce = [&]() -> asio::awaitable<void> {
      for (std::size_t i = 0; i < count; ++i) {
        if (!co_await credits_tx.send(true)) throw std::runtime_error("the merger's reader ended");
        Bytes f;
        f.reserve(picture_.capacity());
        f.assign(picture_.begin(), picture_.end());
        f[5] = seq_ == 0 ? 1 : 0;  // the keyframe flag
        base::store_le(f.data() + 8, seq_++);
        base::store_le(f.data() + 4 + kStampAt, now_ns());
        if (!co_await frames_.send(std::move(f))) throw std::runtime_error("the writer ended");
      }
    };
    auto consume = [&]() -> asio::awaitable<void> {
      for (std::size_t got = 0; got < count;) {
        auto out = co_await merger_->next_frame();
        if (!out) throw std::runtime_error(out.error().chain_text());
        auto* frame = std::get_if<link::merge::MergeOutput::Frame>(&out->value);
        if (!frame) continue;  // a gap reported: the frame's own copy still comes
        if ((frame->source == proto::LaneSource::Direct) != direct_expected) ++other_path_frames_;
        total += now_ns() - base::load_le<std::uint64_t>(frame->plaintext.data() + kStampAt);
        ++got;
        if (!co_await credits_rx.recv()) throw std::runtime_error("the producer ended");
      }
    };
    co_await (produce() && consume());
    co_return total;
  }

  [[nodiscard]] std::uint64_t other_path_frames() const { return other_path_frames_; }

 private:
  asio::io_context& io_;
  asio::any_io_executor ex_;
  bench::RelayInProcess relay_;
  std::uint64_t sid_;
  link::lanes::SessionLanes ctl_lanes_;
  std::shared_ptr<link::paths::SessionShared> host_session_, ctl_session_;
  std::optional<link::merge::Merger> merger_;
  base::Sender<Bytes> frames_;
  std::optional<link::queue::SendHandle> handle_;
  base::TaskHandle writer_;
  const Bytes picture_ = frame_template();
  std::uint32_t seq_ = 0;
  std::uint64_t other_path_frames_ = 0;

  std::shared_ptr<link::direct::DirectHost> host_;
  base::TaskHandle host_accept_loop_, direct_task_, host_direct_writer_;
  base::Sender<proto::DirectOffer> offers_;
  base::Receiver<proto::DirectOffer> answers_;
  std::uint32_t round_ = 0;
  asio::thread_pool blocking_{1};
  link::quic::Connection host_direct_;
  link::quic::RecvStream host_control_from_ctl_;
};

// Argument: 0 relay, 1 direct. The writer is kept busy: frames per second.
void BM_VideoFramesToMerger(benchmark::State& state) {
  asio::io_context io;
  const bool direct = state.range(0) == 1;
  auto session = std::make_unique<Session>(io);
  if (direct) session->go_direct();
  {
    bench::RuntimeThreads threads(io, 2);
    for (auto _ : state) {
      bench::run_on_threads(io, [&]() -> asio::awaitable<void> {
        (void)co_await session->pass(kFramesPerIteration, direct);
      });
    }
    const double frames = static_cast<double>(state.iterations() * kFramesPerIteration);
    state.counters["frames_per_s"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
    state.counters["other_path_frames"] = static_cast<double>(session->other_path_frames());
  }
  session.reset();
}
BENCHMARK(BM_VideoFramesToMerger)->ArgName("direct")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// One frame at a time: its time from the pipeline's queue to the merger.
void BM_VideoFrameLatency(benchmark::State& state) {
  asio::io_context io;
  const bool direct = state.range(0) == 1;
  auto session = std::make_unique<Session>(io);
  if (direct) session->go_direct();
  {
    bench::RuntimeThreads threads(io, 2);
    std::uint64_t total_ns = 0;
    for (auto _ : state) {
      bench::run_on_threads(io, [&]() -> asio::awaitable<void> { total_ns += co_await session->pass(1, direct); });
    }
    state.counters["latency_us"] = static_cast<double>(total_ns) / static_cast<double>(state.iterations()) / 1e3;
    state.counters["other_path_frames"] = static_cast<double>(session->other_path_frames());
  }
  session.reset();
}
BENCHMARK(BM_VideoFrameLatency)->ArgName("direct")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A new round each iteration, after the previous path has gone: the offer
// answered, the connection made, the Control lane opened and the path
// installed on the controller. Only that part is timed.
void BM_OfferToDirectPath(benchmark::State& state) {
  asio::io_context io;
  auto session = std::make_unique<Session>(io);
  session->go_direct();
  {
    bench::RuntimeThreads threads(io, 2);
    for (auto _ : state) {
      std::chrono::nanoseconds took{};
      bench::run_on_threads(io, [&]() -> asio::awaitable<void> { took = co_await session->new_round(); });
      state.SetIterationTime(std::chrono::duration<double>(took).count());
    }
  }
  session.reset();
}
BENCHMARK(BM_OfferToDirectPath)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
}  // namespace quillet
