// The relay server: registers hosts under control codes, connects
// controllers to them, and carries each session's lanes and datagrams
// between the two connections without reading them.
#pragma once

#include <filesystem>
#include <memory>

#include "quillet/base/asio.hpp"
#include "quillet/base/random.hpp"
#include "quillet/base/task.hpp"
#include "quillet/link/quic/certificate.hpp"
#include "quillet/link/quic/endpoint.hpp"
#include "tools/relay/churn_pacer.hpp"
#include "tools/relay/connection_limits.hpp"
#include "tools/relay/directory.hpp"
#include "tools/relay/handshake_gate.hpp"
#include "tools/relay/lane_budget.hpp"
#include "tools/relay/lane_ledger.hpp"

namespace quillet::tools::relay {

namespace quic = link::quic;

// The transport of the relay's own connections: windows sized for a relay
// that carries many peers' lanes, not for one peer's bulk transfer.
[[nodiscard]] quic::TransportConfig relay_transport();

struct RelayOptions {
  Limits limits;
  // Where the codes held past their hosts' connections are kept across
  // restarts (an SQLite database, made when missing); empty keeps them in
  // memory only.
  std::filesystem::path directory_file;
  // Connections at once, of which each prefix and each network takes a
  // share that shrinks as they fill; more are refused before their
  // handshake.
  ConnectionBounds connections;
  // Above these rates of new connections a client must first prove its
  // address with a Retry; connections count against the limits above only
  // once their address is proven, by the Retry's token or by their finished
  // handshake.
  HandshakeLimits handshakes;
  // How fast a network and a prefix may open streams that come to no lane,
  // and new connections whose address is proven (ChurnPacer).
  ChurnLimits churn;
  quic::TransportConfig transport = relay_transport();
  // A lane is read from its sender only while less than this waits to go
  // to its receiver; zero reads regardless (benchmarks compare the two).
  std::size_t lane_unsent = 256 * 1024;
  // What one session may leave waiting for its receiver; lanes beyond it
  // are refused. Zero lanes turns the budget off (benchmarks compare).
  LaneBudgetLimits lane_budget;
  // What one connection, and the relay in all, may hold of buffers and
  // lanes (LaneLedger).
  LedgerBounds memory;
  // Answers are written to a peer's control stream only while less than
  // this of it waits to go out, so that a peer that doesn't read holds back
  // its own answers and then is dropped; zero writes regardless
  // (benchmarks compare the two).
  std::size_t control_unsent = 64 * 1024;
  // The clock of the limits: rates, the life of codes and sessions, how
  // long an answer or a lane waits for its peer.
  base::Clock* clock = &base::system_clock();
};

// Frames waiting for a peer's control stream, which is written only while
// little of it waits to go out (RelayOptions::control_unsent). A peer's own
// answers wait for room, which stops reading its requests; a Connect whose
// Incoming finds its host's queue full, in frames or in bytes, is refused
// as busy (Limits::new_sessions_per_host's burst is the depth); a HostOnline
// finding it full is not sent. No frame drops a peer: one whose control
// stream has taken nothing for kAnswerWait, or whose own answer has waited
// that long, is dropped.
inline constexpr std::size_t kControlQueue = 64;
// Counted in bytes too, so that large Incoming frames keep a slow host's
// queue no longer than small ones do. The last Limits::new_sessions_reserve
// frames, and their share of the bytes, wait only for networks that have
// not asked the host lately: those that keep asking never fill it for a
// newcomer.
inline constexpr std::size_t kControlQueueBytes = 256 * 1024;
// Frames waiting together are written at once, up to this many bytes and a
// frame more.
inline constexpr std::size_t kControlBatch = 16 * 1024;

// How long a peer's control stream may take nothing, and its own answer
// wait for room, before the peer is dropped; how long a lane waits for a
// stream on its receiver's connection before it is refused.
inline constexpr base::Duration kAnswerWait = std::chrono::seconds(10);
inline constexpr base::Duration kOpenLaneWait = std::chrono::seconds(5);
// How long a stream, once its turn came, may take to bring its lane's
// header before it is stopped.
inline constexpr base::Duration kLaneHeaderWait = std::chrono::seconds(5);
// A host refused registration hears the server's hello and then the close
// with the reason; the close waits this long at most for the hello to be
// taken.
inline constexpr base::Duration kRefusalWait = std::chrono::seconds(2);

// The most memory one connection can make the relay hold, by its windows
// and queues.
[[nodiscard]] std::uint64_t worst_case_bytes_per_connection(const RelayOptions& options);
// The copy buffer of each lane carried, at most, while it copies: a lane
// that waits for its sender lets go of it. A connection's lanes are as many
// as its streams at once (TransportConfig::max_remote_uni_streams).
inline constexpr std::size_t kLaneBufferMax = 64 * 1024;
// What a lane costs the relay besides the bytes it holds: its carrier's
// tasks and both its streams' state (measured, with room to spare).
inline constexpr std::size_t kLaneState = 32 * 1024;
// What the QUIC stack may keep for a connection uncounted, of what it takes
// reading the peer's packets (the ranges it acknowledges, the streams the
// peer opened), as its state, as a lane's state is. Beyond it the stack
// holds what the peer sent past a gap (what follows a lost packet until it
// comes again, some MiB for a fast sender on a lossy path; or for as long as
// a peer leaves the gap open, up to the connection's window), which counts
// as the connection's own buffers. What the stack keeps for sending to the
// peer is for the lanes others send it, and counts nowhere.
inline constexpr std::size_t kStackAllowance = 256 * 1024;

// What one handshake whose address is not yet proven holds at most: its TLS
// and transport state, the client's first packets and the task that waits
// for it (measured, with room to spare).
inline constexpr std::uint64_t kUnprovenHandshakeBytes = 160 * 1024;
// Unproven handshakes at once, at most, in all or from one network: the
// rate's burst, and its rate for as long as a handshake may take.
[[nodiscard]] std::uint64_t most_unproven_handshakes(const RelayOptions& options, bool one_network);

// Attempts the relay's endpoint holds before the accept loop takes them:
// when the relay restarts every host comes back within a second or so, most
// of them proven by a Retry and past the handshake rates, and an office's
// hundreds arrive together. Each waits only for the loop's turn; at
// quic::kPendingIncomingBytes each they hold at most 10 MiB.
inline constexpr std::size_t kPendingConnections = 1024;

class Relay {
 public:
  // Listens on `listen` at once; serves until closed or dropped.
  [[nodiscard]] static base::Result<std::unique_ptr<Relay>> start(base::Executor ex, quic::udp::endpoint listen,
                                                                  quic::Identity identity, RelayOptions options = {},
                                                                  base::Random& random = base::secure_random());
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  // Stops every task without waiting for them: close() first to know they have ended.
  ~Relay();

  // Stops serving: every peer's connection closes, and this completes once
  // every task of the relay has ended. The directory's file is written no
  // more from its start: hosts connected are held from the next start on,
  // as after a crash, not from this stop.
  base::Awaitable<void> close();

  [[nodiscard]] quic::udp::endpoint local_endpoint() const { return local_; }

  // What the memory ledger counts, as of its last sweep, for the connection
  // that holds most against its bound: those bytes, and the lanes it sends.
  // For tests that show an honest peer's peak against the bound.
  struct Heaviest {
    std::uint64_t held = 0;
    std::size_t lanes = 0;
  };
  [[nodiscard]] Heaviest heaviest_connection() const;
  // For tests that move the relay's clock: the lanes whose wait for their
  // receiver counts in their session's budget now while their sender may
  // send more, and the lane sweeps run so far; the bytes of its lanes all
  // receivers have acknowledged, as the relay sees them, and those it holds
  // for them, written and not yet acknowledged. A test moves the clock once
  // the relay has seen what it sent, and knows when a sweep has judged it.
  [[nodiscard]] std::size_t lanes_waiting() const;
  [[nodiscard]] std::uint64_t lane_sweeps() const;
  [[nodiscard]] std::uint64_t lane_bytes_acked() const;
  [[nodiscard]] std::uint64_t lane_bytes_held() const;
  // The same tests' view of every lane: the lane headers read so far (each
  // lane that reached the relay, carried or refused then); the lanes carried
  // now, and of those the ones waiting for their receiver in their session's
  // budget with all their sender sent; and the bytes of its lanes still on
  // their way through the relay: arrived and not yet read, sent and not yet
  // acknowledged, or not yet sent though the receiver's windows take them.
  // Once none are on their way (for lanes the relay reads whole) it has
  // heard from each receiver about all that it could take.
  [[nodiscard]] std::uint64_t lane_headers_read() const;
  [[nodiscard]] std::size_t lanes_carried() const;
  [[nodiscard]] std::size_t ended_lanes_waiting() const;
  [[nodiscard]] std::uint64_t lane_bytes_on_their_way() const;

  struct State;

 private:
  explicit Relay(base::Executor ex) : tasks_(std::move(ex)) {}
  void stop_writing();
  base::TaskGroup tasks_;
  std::shared_ptr<State> state_;
  quic::udp::endpoint local_;
};

}  // namespace quillet::tools::relay
