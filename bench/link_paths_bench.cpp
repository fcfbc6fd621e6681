// A session's datagrams and the video merge: one audio packet with its
// redundancy packed, sealed, opened and parsed; one in-order video frame
// accepted and handed out (with the cost of opening it measured apart, so
// that the merge's own share shows); and control datagrams through the
// relay in process.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include "bench/loopback.hpp"
#include "quillet/base/bytes.hpp"
#include "quillet/base/timeout.hpp"
#include "quillet/link/crypto/key_schedule.hpp"
#include "quillet/link/lanes/router.hpp"
#include "quillet/link/merge/merger.hpp"
#include "quillet/link/paths/audio_datagram.hpp"
#include "quillet/link/paths/datagram.hpp"
#include "quillet/link/paths/session_shared.hpp"

// g++ 12 misreads the frame allocation of a large coroutine as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quillet {
namespace {

namespace asio = boost::asio;
using bench::run_until_done;

link::crypto::Key32 key_of(std::uint8_t seed) {
  link::crypto::Key32 k;
  for (std::size_t i = 0; i < 32; ++i) k.data()[i] = static_cast<std::uint8_t>(seed + i);
  return k;
}

// A 20 ms Opus packet at 64 kbit/s behind its media header.
Bytes audio_packet(std::uint32_t seq) {
  Bytes p(24 + 160, 0x33);
  p[0] = 3;
  p[1] = 0;
  p[3] = 24;
  base::store_le(p.data() + 4, seq);
  base::store_le(p.data() + 16, std::uint64_t{seq} * 20'000);
  return p;
}

void BM_AudioPacket(benchmark::State& state) {
  link::crypto::SealState seal{link::crypto::AesGcmKey(key_of(1))};
  link::crypto::OpenState open{link::crypto::AesGcmKey(key_of(1)), link::crypto::ReplayGuard::window()};
  link::paths::AudioHistory history;
  link::paths::AudioReceiveState receiver;
  std::deque<Bytes> out;
  std::uint32_t seq = 0;
  for (; seq < 2; ++seq) (void)link::paths::pack_audio_payload(history, audio_packet(seq));
  Bytes packet = audio_packet(seq);
  for (auto _ : state) {
    base::store_le(packet.data() + 4, seq);
    base::store_le(packet.data() + 16, std::uint64_t{seq} * 20'000);
    ++seq;
    auto payload = link::paths::pack_audio_payload(history, packet);
    auto sealed = link::paths::seal_audio_datagram(seal, 7, *payload);
    auto opened = link::crypto::open(open, std::span(*sealed).subspan(link::paths::kDatagramHeader));
    benchmark::DoNotOptimize(link::paths::parse_audio_datagram(receiver, *opened, out));
    out.clear();
  }
  state.counters["payload_bytes"] = static_cast<double>(3 * (packet.size() + 4));
}
BENCHMARK(BM_AudioPacket);

constexpr std::size_t kVideoBatch = 4096;
constexpr std::size_t kVideoFrame = 1200;  // a small delta frame

// Sealed in-order video frames from counter `first`.
std::vector<Bytes> sealed_video_batch(std::uint64_t first) {
  link::crypto::SealState seal{link::crypto::AesGcmKey(key_of(2)), first};
  std::vector<Bytes> out;
  out.reserve(kVideoBatch);
  for (std::size_t i = 0; i < kVideoBatch; ++i) {
    Bytes f(kVideoFrame, 0x44);
    f[0] = 1;
    f[1] = first + i == 0 ? 1 : 0;
    f[3] = 24;
    base::store_le(f.data() + 4, static_cast<std::uint32_t>(first + i));
    f.reserve(kVideoFrame + 24);
    (void)link::crypto::seal(seal, f, 0);
    out.push_back(std::move(f));
  }
  return out;
}

void BM_VideoMergeInOrder(benchmark::State& state) {
  asio::io_context io;
  base::ManualClock clock;
  auto [tx, rx] = base::unbounded_channel<link::lanes::IncomingLane>(io.get_executor());
  auto m = link::merge::Merger::create(
      io.get_executor(), link::lanes::LaneClass::Video, 0, std::move(rx),
      link::crypto::OpenState{link::crypto::AesGcmKey(key_of(2)), link::crypto::ReplayGuard::window()},
      link::merge::MergeShared::create(io.get_executor(), clock));
  std::uint64_t next = 0;
  std::vector<Bytes> batch;
  std::size_t at = kVideoBatch;
  for (auto _ : state) {
    if (at == kVideoBatch) {
      state.PauseTiming();
      batch = sealed_video_batch(next);
      at = 0;
      state.ResumeTiming();
    }
    link::merge::MergeItem item{link::merge::MergeSource::stream(false, next),
                                link::merge::MergeItem::Frame{std::move(batch[at++]), next, {}, {}}};
    ++next;
    if (!m.accept(std::move(item))) state.SkipWithError("refused");
    auto out = m.next_video(clock.now());
    if (!out || !std::holds_alternative<link::merge::MergeOutput::Frame>(out->value)) state.SkipWithError("no frame");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_VideoMergeInOrder);

// The opening alone of the same frames: subtracted from the figure above,
// it leaves the merge's own cost.
void BM_VideoOpenOnly(benchmark::State& state) {
  link::crypto::OpenState open{link::crypto::AesGcmKey(key_of(2)), link::crypto::ReplayGuard::window()};
  std::uint64_t next = 0;
  std::vector<Bytes> batch;
  std::size_t at = kVideoBatch;
  for (auto _ : state) {
    if (at == kVideoBatch) {
      state.PauseTiming();
      batch = sealed_video_batch(next);
      at = 0;
      state.ResumeTiming();
    }
    Bytes body = std::move(batch[at++]);
    ++next;
    benchmark::DoNotOptimize(link::crypto::open_frame(open, body));
  }
}
BENCHMARK(BM_VideoOpenOnly);

// Host to controller: bursts of 16 Pongs sealed and sent, then read from the
// controller's datagram queue and opened. The relay runs on a thread of its
// own; a datagram lost on the way is counted, not waited for.
void BM_ControlDatagramsThroughRelay(benchmark::State& state) {
  constexpr int kBurst = 16;
  asio::io_context io;
  auto ex = io.get_executor();
  bench::RelayInProcess relay(io);
  const std::uint64_t sid = relay.session_id();
  auto host_keys = bench::session_keys(link::crypto::HandshakeSide::Host);
  auto ctl_keys = bench::session_keys(link::crypto::HandshakeSide::Controller);
  auto ctl_lanes = link::lanes::SessionLanes::create(relay.pair().controller->router, sid);
  auto host = link::paths::SessionShared::create(ex, relay.pair().host.connection);
  link::paths::DatagramSealer sealer(sid, std::move(host_keys.control_datagrams.seal));
  std::int64_t received = 0, lost = 0;
  std::uint64_t t = 0;
  for (auto _ : state) {
    run_until_done(io, [&]() -> asio::awaitable<void> {
      for (int i = 0; i < kBurst; ++i) {
        link::paths::send_host_datagram(*host, sealer, proto::HostDatagram{proto::HostDatagram::Pong{++t}});
      }
      for (int i = 0; i < kBurst; ++i) {
        auto d = co_await base::with_timeout(base::system_clock(), std::chrono::milliseconds(50),
                                             ctl_lanes.control_datagrams().recv());
        if (!d || !*d) {
          lost += kBurst - i;
          break;
        }
        if (link::paths::open_host_datagram(ctl_keys.control_datagrams.open, (**d).bytes)) ++received;
      }
    });
  }
  state.SetItemsProcessed(received);
  state.counters["lost"] = static_cast<double>(lost);
}
BENCHMARK(BM_ControlDatagramsThroughRelay)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace quillet
