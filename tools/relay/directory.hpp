// The relay's bookkeeping, free of I/O: which connection holds which control
// code, which sessions join which two connections, who waits for a host, and
// how much each connection and address may ask. The server shell feeds it
// events and carries out what it answers.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "quillet/base/clock.hpp"
#include "quillet/base/random.hpp"
#include "quillet/proto/relay_msg.hpp"

namespace quillet::tools::relay {

using ConnId = std::uint64_t;
using Secret16 = std::array<std::uint8_t, 16>;
using Address = boost::asio::ip::address;

struct Registration {
  std::uint32_t code;
  Secret16 secret;
};

struct Grant {
  std::uint64_t session_id;  // the same id on both sides
  ConnId host;
  Secret16 resume;
  std::string host_name;
  std::string host_os;
};

struct PeerInfo {
  std::string name;
  std::string os;
  proto::PeerRole role = proto::PeerRole::Host;
  Address address;  // where the connection comes from
};

// A burst of `burst` requests, then `per_second` on average.
struct Rate {
  double burst = 0;
  double per_second = 0;
};

class TokenBucket {
 public:
  TokenBucket() = default;
  TokenBucket(Rate rate, base::TimePoint now) : rate_(rate), tokens_(rate.burst), last_(now) {}
  // Takes one token when there is one.
  bool take(base::TimePoint now);
  // Whether it has refilled.
  [[nodiscard]] bool full(base::TimePoint now) const;

 private:
  Rate rate_;
  double tokens_ = 0;
  base::TimePoint last_{};
};

// What one peer may hold and ask. The defaults are those of quillet-relay;
// tests raise them.
struct Limits {
  std::size_t sessions_per_host = 16;
  // Sessions one controller connection may hold with one host while their
  // lanes live, so that one controller can't keep a host busy for others.
  std::size_t sessions_per_controller = 4;
  // Codes registered from one address, online or not: generous for an
  // office behind one address.
  std::size_t codes_per_address = 256;
  // An offline persistent code is forgotten after this long.
  base::Duration offline_code_life = std::chrono::hours(24 * 30);
  // Codes one controller connection waits for at once.
  std::size_t waits_per_connection = 64;
  Rate connects_per_connection{20, 2};
  Rate connects_per_address{100, 10};
  Rate new_sessions_per_host{16, 4};
};

// Why a connection is dropped rather than answered.
struct Dropped {
  const char* why;
};

class Directory {
 public:
  static constexpr std::uint32_t kFirstCode = 100000, kLastCode = 999999;
  static constexpr base::Duration kUnusedSession = std::chrono::seconds(30);

  // Codes are drawn from first_code..last_code (tests narrow the range).
  explicit Directory(base::Random& random, Limits limits = {}, std::uint32_t first_code = kFirstCode,
                     std::uint32_t last_code = kLastCode)
      : random_(random), limits_(limits), first_code_(first_code), last_code_(last_code) {}

  [[nodiscard]] const Limits& limits() const { return limits_; }

  void hello(ConnId conn, PeerInfo info, base::TimePoint now);
  // A host registers, with the code and secret of an earlier registration
  // when it has them; a code it proves (or one nobody holds) stays its own.
  // A connection holds one code: registering again gives up the previous
  // one unless the connection proved it. Dropped when the peer is no host,
  // every code is taken or its address holds its share of online codes.
  std::variant<Registration, Dropped> register_host(ConnId conn, const std::optional<Registration>& credentials,
                                                    bool persistent, bool rekey, base::TimePoint now);
  // A new secret, or nothing when `current` isn't the host's secret.
  std::optional<Secret16> rekey(ConnId conn, const Secret16& current);
  // `now` dates the session: one that never carried a lane is given up
  // only after kUnusedSession. Refused as UnknownCode, HostOffline,
  // HostBusy or RateLimited; dropped when the peer is no controller.
  std::variant<Grant, proto::RelayRefusal, Dropped> connect(ConnId controller, std::uint32_t code,
                                                            base::TimePoint now);
  // Controllers that asked for `code` while its host was away; forgets them.
  std::vector<ConnId> take_waiting(std::uint32_t code);
  // The other end of a session for a stream or datagram from `from`.
  [[nodiscard]] std::optional<ConnId> route(ConnId from, std::uint64_t session_id) const;
  // A lane of the session is being carried / has ended. A full host gives
  // up its sessions whose lanes have all ended: the relay is not told when a
  // session ends, but its lanes end with it.
  void lane_opened(std::uint64_t session_id);
  void lane_closed(std::uint64_t session_id);
  void end_session(std::uint64_t session_id);
  // The host gives its code up, persistent or not: the code is forgotten and
  // free for anyone. Its connection and sessions stay.
  void give_up_code(ConnId conn);
  // A connection went away: its sessions and waits end; a non-persistent
  // code is freed, a persistent one goes offline.
  void disconnected(ConnId conn, base::TimePoint now);
  // Forgets persistent codes offline for longer than their life.
  void expire(base::TimePoint now);

  // The name a peer gave in its hello.
  [[nodiscard]] std::string peer_name(ConnId conn) const;
  [[nodiscard]] std::size_t code_count() const { return codes_.size(); }

 private:
  struct Code {
    Secret16 secret;
    bool persistent = false;
    std::optional<ConnId> host;  // absent: offline
    base::TimePoint offline_since{};
    Address address;  // counted against this address
  };
  struct Session {
    ConnId host;
    ConnId controller;
    base::TimePoint granted;
    std::size_t open_lanes = 0;
    bool carried = false;  // some lane has been open
  };
  struct Peer {
    PeerInfo info;
    TokenBucket connects;  // a controller's Connects
    TokenBucket sessions;  // a host's new sessions
    std::optional<std::uint32_t> code;  // a host's code
    bool proved = false;                // it proved that code's secret
    std::set<std::uint64_t> sessions_held;
    std::set<std::uint32_t> waits;
  };
  struct AddressState {
    std::size_t connections = 0;
    TokenBucket connects;
    std::set<std::uint32_t> codes;
  };

  Secret16 fresh_secret();
  std::optional<std::uint32_t> fresh_code();
  // Gives up the code `conn` holds: forgotten when `forget` or not
  // persistent, else offline.
  void release_code(ConnId conn, Peer& peer, bool forget, base::TimePoint now);
  void forget_code(std::uint32_t code);
  // Room for one more code from `address`: its oldest offline code goes
  // when it holds its share. False when all of them are online.
  bool room_for_code(const Address& address);
  [[nodiscard]] bool ended(const Session& s, base::TimePoint now) const;
  void erase_session(std::uint64_t id);

  base::Random& random_;
  Limits limits_;
  std::uint32_t first_code_, last_code_;
  std::map<ConnId, Peer> peers_;
  std::map<Address, AddressState> addresses_;
  std::map<std::uint32_t, Code> codes_;
  std::map<std::uint64_t, Session> sessions_;
  std::map<std::uint32_t, std::set<ConnId>> waiting_;
};

}  // namespace quillet::tools::relay
