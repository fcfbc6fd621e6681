// For tests of a session's activities: the session's shared parts over a
// loopback relay connection (and a second one for the direct path), the
// host's end reading the controller's datagrams with the host's keys, and a
// receiver whose lanes, items and datagram sources the test feeds.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "quillet/base/channel.hpp"
#include "quillet/base/timeout.hpp"
#include "quillet/link/console/testing/recording_console.hpp"
#include "quillet/link/controller/command_queue.hpp"
#include "quillet/link/controller/mic_sender.hpp"
#include "quillet/link/controller/recv_loop.hpp"
#include "quillet/link/crypto/key_schedule.hpp"
#include "quillet/link/crypto/testing/handshake_pair.hpp"
#include "quillet/link/paths/ack_slots.hpp"
#include "quillet/link/paths/audio_datagram.hpp"
#include "quillet/link/quic/endpoint_test_support.hpp"
#include "quillet/proto/frame.hpp"

namespace quillet::link::controller::testing {

namespace asio = boost::asio;
using namespace quic::test;

inline constexpr std::uint64_t kSessionId = 77;

inline crypto::SessionKeys keys_of(crypto::HandshakeSide side) {
  crypto::SessionSecrets s;
  s.side = side;
  s.safety_code = "123-456";
  s.k1 = crypto::testing::key_from_seed(1);
  s.k2 = crypto::testing::key_from_seed(2);
  return crypto::derive_lane_keys(std::move(s));
}

// A merged lane of host messages that the test feeds; dropping the feed
// ends the lane.
class FedLane final : public MergedLane {
 public:
  explicit FedLane(base::Receiver<base::Result<merge::MergeOutput>> in) : in_(std::move(in)) {}
  base::Awaitable<base::Result<merge::MergeOutput>> next_frame() override {
    auto v = co_await in_.recv();
    if (!v) co_return merge::MergeOutput{merge::MergeOutput::End{}};
    co_return std::move(*v);
  }
  void set_rtt_ms(std::uint32_t) override {}
  std::shared_ptr<merge::MergeStats> stats() const override { return stats_; }

 private:
  base::Receiver<base::Result<merge::MergeOutput>> in_;
  std::shared_ptr<merge::MergeStats> stats_ = std::make_shared<merge::MergeStats>();
};

inline base::Result<merge::MergeOutput> host_frame(const proto::HostMsg& m) {
  Bytes f = proto::encode_frame(m).frame;
  return merge::MergeOutput{merge::MergeOutput::Frame{Bytes(f.begin() + proto::kFramePrefixSize, f.end()), 0,
                                                      proto::LaneSource::Relay}};
}

// One connection pair: `out` is the controller's side, `in` the host's.
struct Wire {
  Peer a, b;
  quic::Connection out, in;
};

inline asio::awaitable<bool> connect(asio::any_io_executor ex, Wire& w) {
  w.a = Peer::make(ex);
  w.b = Peer::make(ex);
  w.b.serve();
  const auto dial = w.a.dial_config(w.b.cert.fingerprint);
  auto [c, s] = co_await (w.a.endpoint->connect(w.b.address, dial) && accept_one(*w.b.endpoint));
  if (!c || !s) co_return false;
  w.out = std::move(*c);
  w.in = std::move(*s);
  co_return true;
}

// What the host's end of a wire received from the controller.
struct HostReceived {
  std::vector<proto::ControllerDatagram> control;
  std::vector<Bytes> audio;  // opened payloads
};

struct SessionFixture {
  explicit SessionFixture(base::Clock& c) : clock(c) {}

  base::Clock& clock;
  Wire relay, direct;
  crypto::SessionKeys host = keys_of(crypto::HandshakeSide::Host);
  std::shared_ptr<paths::DatagramSealer> host_sealer;
  std::shared_ptr<console::testing::RecordingChannel> console =
      std::make_shared<console::testing::RecordingChannel>();
  SessionContext ctx;
  ReceiveParts parts;
  MicParts mic;
  base::Sender<Bytes> mic_tx;
  base::Sender<base::Result<merge::MergeOutput>> control_feed, bulk_feed;
  base::Sender<LaneItem> items;
  base::Sender<Bytes> audio;
  base::Sender<lanes::ControlDatagram> datagrams;
  base::Receiver<proto::DirectOffer> offers;
  std::optional<base::WatchReceiver<double>> rtt;
  std::optional<base::TaskHandle> direct_writer;

  // Installs the second wire as the session's direct connection.
  asio::awaitable<bool> install_direct() {
    auto lane = co_await direct.out.open_uni();
    if (!lane) co_return false;
    direct_writer.emplace(base::spawn(co_await asio::this_coro::executor,
                                      ctx.session->paths().install_direct(direct.out, std::move(*lane)).run()));
    co_return true;
  }

  // A host datagram sealed with the host's key, as if it came over `source`.
  lanes::ControlDatagram host_datagram(const proto::HostDatagram& d,
                                       proto::LaneSource source = proto::LaneSource::Relay) {
    return lanes::ControlDatagram{source, *paths::seal_host_datagram(*host_sealer, d)};
  }

  // Everything the host's end of `wire` receives within `quiet` of the last,
  // once `at_least` datagrams have come: a loaded machine can hold those
  // longer than the usual quiet, so each of them is given 10 s.
  asio::awaitable<HostReceived> received(quic::Connection& in, base::Duration quiet = std::chrono::milliseconds(60),
                                         std::size_t at_least = 0) {
    HostReceived got;
    for (;;) {
      const bool awaited = got.control.size() + got.audio.size() < at_least;
      auto d = co_await base::with_timeout(base::system_clock(), awaited ? std::chrono::seconds(10) : quiet,
                                           in.read_datagram());
      if (!d) break;
      Bytes bytes = std::move(*d);
      if (bytes.size() > paths::kDatagramHeader && bytes[8] == paths::kAudioDatagram) {
        auto opened = crypto::open(host.audio.open, std::span(bytes).subspan(paths::kDatagramHeader));
        if (opened) got.audio.emplace_back(opened->begin(), opened->end());
      } else if (auto c = paths::open_controller_datagram(host.control_datagrams.open, bytes)) {
        got.control.push_back(std::move(*c));
      }
    }
    co_return got;
  }

  asio::awaitable<void> close() {
    direct_writer.reset();
    relay.out.close(0, "");
    relay.in.close(0, "");
    if (direct.out) direct.out.close(0, "");
    if (direct.in) direct.in.close(0, "");
    co_await sleep(std::chrono::milliseconds(20));
  }
};

// A session's parts with the driver's statistics made, over a relay wire
// and, with `with_direct`, a second wire ready to be installed.
inline asio::awaitable<std::unique_ptr<SessionFixture>> make_session_fixture(asio::any_io_executor ex,
                                                                             base::Clock& clock,
                                                                             bool with_direct = false) {
  auto f = std::make_unique<SessionFixture>(clock);
  if (!co_await connect(ex, f->relay)) co_return nullptr;
  if (with_direct && !co_await connect(ex, f->direct)) co_return nullptr;
  auto keys = keys_of(crypto::HandshakeSide::Controller);
  f->host_sealer = std::make_shared<paths::DatagramSealer>(kSessionId, std::move(f->host.control_datagrams.seal));

  auto& ctx = f->ctx;
  ctx.sid = 1;
  ctx.clock = &clock;
  ctx.console = f->console;
  ctx.session = paths::SessionShared::create(ex, f->relay.out, clock);
  ctx.sealer = std::make_shared<paths::DatagramSealer>(kSessionId, std::move(keys.control_datagrams.seal));
  ctx.ack_slots = paths::AckSlots::create(ex, ctx.session, ctx.sealer, clock);
  ctx.acks = std::make_shared<AckTable>();
  ctx.commands = CommandQueue::create(ex, clock);
  for (int i = 0; i < 4; ++i) ctx.video_stats.push_back(std::make_shared<merge::MergeStats>());
  ctx.stats = std::make_shared<SessionStats>(clock.now());

  auto [control_tx, control_rx] = base::unbounded_channel<base::Result<merge::MergeOutput>>(ex);
  auto [bulk_tx, bulk_rx] = base::unbounded_channel<base::Result<merge::MergeOutput>>(ex);
  auto [items_tx, items_rx] = base::channel<LaneItem>(ex, 8);
  auto [audio_tx, audio_rx] = base::channel<Bytes>(ex, 64);
  auto [datagram_tx, datagram_rx] = base::channel<lanes::ControlDatagram>(ex, 64);
  auto [direct_tx, direct_rx] = base::channel<proto::DirectOffer>(ex, 4);
  auto [rtt_tx, rtt_rx] = base::watch<double>(ex, 0.0);
  auto [mic_tx, mic_rx] = base::channel<Bytes>(ex, 16);
  f->control_feed = std::move(control_tx);
  f->bulk_feed = std::move(bulk_tx);
  f->items = std::move(items_tx);
  f->audio = std::move(audio_tx);
  f->datagrams = std::move(datagram_tx);
  f->offers = std::move(direct_rx);
  f->rtt.emplace(std::move(rtt_rx));
  f->mic_tx = std::move(mic_tx);

  auto& r = f->parts.receiver;
  r.control = std::make_unique<FedLane>(std::move(control_rx));
  r.bulk = std::make_unique<FedLane>(std::move(bulk_rx));
  r.audio = AudioSource{std::move(audio_rx), std::move(keys.audio.open)};
  r.control_datagrams = ControlDatagramSource{std::move(datagram_rx), std::move(keys.control_datagrams.open)};
  r.items = std::move(items_rx);
  r.rtt.emplace(std::move(rtt_tx));
  r.running_lanes = 4;
  r.video_stats = ctx.video_stats;
  r.sealing = DatagramSealing{ctx.sealer, ctx.session};
  f->parts.direct_offers = std::move(direct_tx);
  f->mic = MicParts{std::move(mic_rx), std::move(keys.audio.seal)};
  co_return f;
}

// A video media packet: kind 1, header length 24, `seq`, size and stream.
inline Bytes video_packet(std::uint32_t seq, std::uint8_t stream, std::uint16_t width = 640,
                          std::uint16_t height = 480, std::size_t payload = 100) {
  Bytes p(proto::kMediaHeaderSize + payload, 0xAB);
  p[0] = 1;
  p[1] = 0;
  p[2] = 0;
  p[3] = proto::kMediaHeaderSize;
  base::store_le<std::uint32_t>(p.data() + 4, seq);
  base::store_le<std::uint16_t>(p.data() + 8, width);
  base::store_le<std::uint16_t>(p.data() + 10, height);
  p[12] = stream;
  for (std::size_t i = 13; i < proto::kMediaHeaderSize; ++i) p[i] = 0;
  return p;
}

// An audio media packet: kind 3, `seq`, capture time `seq` ms, `flags`.
inline Bytes audio_packet(std::uint32_t seq, std::size_t payload = 40, std::uint8_t flags = 0) {
  Bytes p(proto::kMediaHeaderSize + payload, 0x11);
  std::fill(p.begin(), p.begin() + proto::kMediaHeaderSize, 0);
  p[0] = 3;
  p[1] = flags;
  p[3] = proto::kMediaHeaderSize;
  base::store_le<std::uint32_t>(p.data() + 4, seq);
  base::store_le<std::uint64_t>(p.data() + 16, std::uint64_t{seq} * 1000);
  return p;
}

}  // namespace quillet::link::controller::testing
