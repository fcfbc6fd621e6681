// The relay's bookkeeping, free of I/O: which connection holds which control
// code, which sessions join which two connections, who waits for a host, and
// how much each connection and address may ask. The server shell feeds it
// events and carries out what it answers.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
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

// Where the per-address limits meet: an IPv4 address, or the /64 an IPv6
// address belongs to (one subscriber's network, in which a peer may pick any
// address it likes); an IPv4 address mapped into IPv6 counts as IPv4.
[[nodiscard]] Address network_of(const Address& address);

// The networks of one holder: an IPv4 /24, or the /48 an IPv6 address
// belongs to (one site's allocation); IPv4 mapped into IPv6 counts as IPv4.
[[nodiscard]] Address prefix_of(const Address& address);

struct Registration {
  std::uint32_t code;
  Secret16 secret;
  // Set when the code is not kept, a bound of the kept codes met: why. It is
  // then held for its host freed_code_hold after it leaves (a short hold)...
  const char* past_bound = nullptr;
  // ...or, the short holds being full too, kept only while it is connected:
  // why.
  const char* session_only = nullptr;
  // Set when the relay's store couldn't write it: held in memory, but kept
  // past this connection only once written, so the host is told it isn't.
  bool unwritten = false;
};

// What a rekey gives: the new secret once it is written, or nothing (the
// current secret wrong, no code, or the change can't be written now: `why`).
struct Rekey {
  std::optional<Secret16> fresh;
  const char* why = nullptr;
  explicit operator bool() const { return fresh.has_value(); }
  const Secret16& operator*() const { return *fresh; }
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
  Address address;  // where the connection comes from (its network is network_of(address))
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
  // Whether `take` would give one now, leaving at least `keep` behind.
  [[nodiscard]] bool ready(base::TimePoint now, double keep = 0) const;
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
  // Live sessions the controllers of one network may hold with one host
  // (however many connections they use), so that one network can't keep a
  // host busy for others.
  std::size_t sessions_per_controller = 4;
  // The same for the controller networks of one prefix together, half the
  // host's sessions: a few networks of one /24 or /48 can't hold them all,
  // and newcomers from elsewhere keep the other half.
  std::size_t sessions_per_controller_prefix = 8;
  // Codes the relay keeps for the hosts of one network, online or not:
  // generous for an office behind one address. A code counts against the
  // network that asked for it, wherever its host takes it back from, and a
  // take-back keeps it no longer than its kind of hold (a code held only for
  // its session never comes into it; a short hold comes into the count of
  // the network that asked for it only as a new code would, spending its
  // rate, when the bounds have room). Beyond any of these bounds a new
  // host still registers, with a short hold (below): a network's codes never
  // shut out its new hosts, and no kept code is ever forgotten early to make
  // room.
  std::size_t codes_per_address = 256;
  // The same for the networks of one prefix (an IPv4 /24, an IPv6 /48),
  // which are one holder's: many networks of one prefix can't take more
  // than this of the code space.
  std::size_t codes_per_prefix = 4096;
  // The same for the whole relay: the rest of the code space is left for
  // short holds and codes kept only while their host is connected, whose
  // numbers the relay's connections bound.
  std::size_t codes_in_all = 450'000;
  // New kept codes for one network (a short hold becoming kept counts as
  // one); a host taking back its own code doesn't count. Beyond it a new
  // host gets a short hold: a flood of fresh codes takes 16 minutes to fill
  // the network's count.
  Rate new_codes_per_address{64, 0.2};
  // Changes of held codes that the hosts of one network, and of the
  // networks of one prefix, may make the relay write: each new code stored,
  // each new secret, each host leaving, counted against the network that
  // asked for the code, as the code is. What only pairs with one of these
  // (a host taking its code back, a code forgotten) spends nothing, so that
  // the file is written at most about twice these. Past either a new code
  // is kept only while connected, a rekey waits, and a host's leaving isn't
  // written (its file's record holds it from a restart on, no shorter).
  Rate writes_per_network{1024, 0.5};
  Rate writes_per_prefix{8192, 2};
  // A new code past any bound above is held for its host freed_code_hold
  // after it leaves, whatever the host asked, so that no one else takes its
  // number over a short absence. These short holds count in a pool of their
  // own, never in a network's count: as many as the relay's connections
  // (quillet-relay sets it from --max-connections), and a share of them for
  // the networks of one prefix, so that a few prefixes can't fill the pool
  // for the others. Past these a new code is kept only while its host is
  // connected; no held code is forgotten early to make room.
  std::size_t short_holds = 10'000;
  std::size_t short_holds_per_prefix = 256;
  // An offline persistent code is forgotten after this long.
  base::Duration offline_code_life = std::chrono::hours(24 * 30);
  // The code of a host that could not keep it (not persistent) is kept for
  // that host alone this long after it left, then freed.
  base::Duration freed_code_hold = std::chrono::minutes(10);
  // Codes one controller connection waits for at once.
  std::size_t waits_per_connection = 64;
  Rate connects_per_connection{20, 2};
  Rate connects_per_address{100, 10};
  // New sessions of one host for the controllers of one network, and for
  // all of them: the whole is several networks' worth, so that one network
  // can't use it up. Its burst is the host's control queue (kControlQueue):
  // a host that reads takes every Incoming the rates let through at once.
  Rate new_sessions_per_host_network{16, 4};
  Rate new_sessions_per_host{64, 32};
  // The last of the whole goes only to a network that has not asked the
  // host lately, one each: however many networks use up the rest, as many
  // more as this still get in. The same networks keep the last half of the
  // host's control queue from the others.
  std::size_t new_sessions_reserve = 32;
  // A network has asked a host lately for this long after its last
  // Connect that reached the host, granted or refused: one that keeps
  // asking stays out of the reserves, however often it is refused.
  base::Duration recent_asking = std::chrono::seconds(10);
};

// Why a registration is refused: the limit, as the host is told it.
struct Refused {
  const char* why;
};
inline constexpr const char* kCodesTaken = "every control code is taken";
// Why a new code is kept only while its host is connected.
inline constexpr const char* kNewCodesTooFast = "this network asks for new codes faster than the relay keeps them";
inline constexpr const char* kNetworkFull = "this network holds as many codes as the relay keeps for one";
inline constexpr const char* kPrefixFull = "this network's prefix holds as many codes as the relay keeps for one";
inline constexpr const char* kRelayFull = "the relay keeps as many codes as it may";
inline constexpr const char* kWritesTooFast =
    "this network (or its prefix) changes its codes faster than the relay writes them";
inline constexpr const char* kCantWrite = "the relay's directory can't write its file now";
// Why a code past a bound is not held briefly either.
inline constexpr const char* kPrefixShortHoldsFull =
    "this network's prefix has as many short holds as the relay gives one";
inline constexpr const char* kShortHoldsFull = "the relay has as many short holds as it may";

// Why a connection is dropped rather than answered.
struct Dropped {
  const char* why;
};

// A code held past its host's connection (kept, or a short hold), as the
// relay stores it so that a restart forgets nothing. Codes kept only while
// their host is connected are never stored: they end with the connection.
struct HeldCode {
  using SecretHash = std::array<std::uint8_t, 32>;
  std::uint32_t code = 0;
  SecretHash secret_hash{};  // SHA-256 of its secret
  Address network;           // the network that asked for it
  // Set for a short hold: why it isn't kept (one of the k... reasons above).
  const char* past_bound = nullptr;
  bool persistent = false;
  // When its hold ends; absent while its host is connected.
  std::optional<base::TimePoint> hold_end;
};

// Where the directory reports its held codes as they change, in the order
// they change: a store writes them.
class HeldCodeSink {
 public:
  virtual ~HeldCodeSink() = default;
  // A held code is new, or changed (its secret, its host's coming or
  // leaving, its kind of hold).
  virtual void held(const HeldCode& code) = 0;
  // A held code is forgotten: given up, or past its hold.
  virtual void forgotten(std::uint32_t code) = 0;
  // Whether every change reported so far is written: while not, no host is
  // told its code is kept.
  [[nodiscard]] virtual bool writable() const { return true; }
};

// What the directory holds at its bounds, at most: each code kept, and each
// short hold, with a network of its own (the costliest way to hold them),
// and one kept only while connected for each of `connections`.
inline constexpr std::size_t kBytesPerKeptCode = 512;
[[nodiscard]] std::uint64_t worst_case_directory_bytes(const Limits& limits, std::size_t connections);

class Directory {
 public:
  static constexpr std::uint32_t kFirstCode = 100000, kLastCode = 999999;
  // A granted session that has carried no lane after this long is over: a
  // controller opens its lanes within a round trip of its grant.
  static constexpr base::Duration kUnusedSession = std::chrono::seconds(5);
  // Controller networks a host keeps at once: for one more, one of them
  // drawn at random is forgotten, never the newcomer.
  static constexpr std::size_t kAskingNetworks = 1024;

  // Codes are drawn from first_code..last_code (tests narrow the range).
  explicit Directory(base::Random& random, Limits limits = {}, std::uint32_t first_code = kFirstCode,
                     std::uint32_t last_code = kLastCode)
      : random_(random), limits_(limits), first_code_(first_code), last_code_(last_code) {}

  [[nodiscard]] const Limits& limits() const { return limits_; }

  // Every change of a held code from now on goes to `sink` (may be null).
  void set_sink(HeldCodeSink* sink) { sink_ = sink; }
  // Takes back the codes a store kept, on a new directory: each is held for
  // its host as it was, counted where it was, whatever the bounds are now.
  // A code whose host was connected when the relay stopped is offline from
  // `now` (reported to the sink with its hold's end). None is forgotten:
  // hold ends read from a file are on a wall clock that may be wrong at
  // start (a machine booting before its clock is set), so codes with one
  // are held until settle().
  void restore(const std::vector<HeldCode>& codes, base::TimePoint now);
  // The wall clock has been seen to run: the restored codes' hold ends move
  // by `shift` (what the clock was off by at the restore, as far as seen
  // since), and those past them are forgotten. Returns how many.
  std::size_t settle(base::Duration shift, base::TimePoint now);
  // Reports every held code to the sink, as after a store lost its file.
  void report_all();

  void hello(ConnId conn, PeerInfo info, base::TimePoint now);
  // A host registers, with the code and secret of an earlier registration
  // when it has them; a code it proves stays its own. Any other gets a new
  // code drawn at random, never the one it named: no one obtains a number
  // of their choosing, and a code whose host left is kept from everyone
  // else while it is held, so that only its secret takes it back.
  // A connection holds one code: registering again gives up the previous
  // one unless the connection proved it. A new code past its network's
  // rate or the kept codes' bounds gets a short hold, past the short holds'
  // bounds too it is kept only while its host is connected (the
  // registration says why). A persistent host taking back its short hold
  // when those bounds have room again gets it kept, as a new code would be.
  // Refused only when every code is taken; dropped when the peer is no
  // host.
  std::variant<Registration, Refused, Dropped> register_host(ConnId conn, const std::optional<Registration>& credentials,
                                                    bool persistent, bool rekey, base::TimePoint now);
  // A new secret, or nothing when `current` isn't the host's secret, or
  // when it can't be written now (past its network's writes, or the sink
  // can't write): the secret stays as it was.
  Rekey rekey(ConnId conn, const Secret16& current, base::TimePoint now = {});
  // `now` dates the session: one that never carried a lane is given up
  // after kUnusedSession. A full host gives up its ended sessions, then its
  // oldest one that never carried a lane, before it refuses a newcomer.
  // Refused as UnknownCode, HostOffline (also for a code kept for a host
  // that left), HostBusy or RateLimited; dropped when the peer is no
  // controller. `room` tells whether the host's control queue takes one
  // more Incoming, leaving its reserve when the network has asked the host
  // lately (`recent`): when it doesn't, the newcomer is refused as busy
  // before anything is spent on it.
  std::variant<Grant, proto::RelayRefusal, Dropped> connect(
      ConnId controller, std::uint32_t code, base::TimePoint now,
      const std::function<bool(ConnId host, bool recent)>& room = {});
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
  // A connection went away: its sessions and waits end; its code goes
  // offline, kept for it (a non-persistent one or a short hold only for
  // freed_code_hold, one kept only for its session not at all).
  void disconnected(ConnId conn, base::TimePoint now);
  // Forgets offline codes past their life.
  void expire(base::TimePoint now);

  // The name a peer gave in its hello.
  [[nodiscard]] std::string peer_name(ConnId conn) const;
  [[nodiscard]] std::size_t code_count() const { return codes_.size(); }
  // Codes kept past their host's session, online or not.
  [[nodiscard]] std::size_t kept_count() const { return kept_in_all_; }
  // Short holds, online or not.
  [[nodiscard]] std::size_t short_hold_count() const { return short_holds_in_all_; }

 private:
  using SecretHash = HeldCode::SecretHash;
  struct Code {
    SecretHash secret;  // SHA-256 of the secret: the relay never needs it back
    bool persistent = false;
    std::optional<ConnId> host;  // absent: offline
    base::TimePoint offline_since{};
    Address network;  // the network that asked for it
    // Set when it is counted in no network, a short hold: why.
    const char* past_bound = nullptr;
    // Set when it is not a short hold either, forgotten as its host's
    // connection ends and counted nowhere: why.
    const char* session_only = nullptr;
    // What the sink was last told of its host: nothing, online (a hold
    // from a restart on), or offline.
    enum class Stored : std::uint8_t { none, online, offline } stored = Stored::none;
    // Restored with a hold end off the wall clock, not yet settled: never
    // past its hold.
    bool unsettled = false;
  };
  struct Session {
    ConnId host;
    ConnId controller;
    Address controller_network;
    base::TimePoint granted;
    std::size_t open_lanes = 0;
    bool carried = false;  // some lane has been open
  };
  // What a host keeps of one controller network that asks it.
  struct Asking {
    TokenBucket sessions;    // its new sessions with the host
    std::optional<base::TimePoint> last;  // its last Connect that reached the host
  };
  struct Peer {
    PeerInfo info;
    Address network;  // network_of(info.address)
    TokenBucket connects;  // a controller's Connects
    TokenBucket sessions;  // a host's new sessions, all networks together
    std::map<Address, Asking> asking;  // a host's, by controller network
    std::optional<std::uint32_t> code;  // a host's code
    bool proved = false;                // it proved that code's secret
    std::set<std::uint64_t> sessions_held;
    std::set<std::uint32_t> waits;
  };
  struct AddressState {
    std::size_t connections = 0;
    TokenBucket connects;
    TokenBucket new_codes;
    TokenBucket writes;
    std::set<std::uint32_t> codes;  // kept for its hosts, online or not
  };

  Secret16 fresh_secret();
  static SecretHash hash_of(const Secret16& secret);
  static bool matches(const Code& code, const Secret16& secret);
  [[nodiscard]] bool past_life(const Code& code, base::TimePoint now) const;
  // When an offline code's hold ends.
  [[nodiscard]] base::TimePoint hold_end(const Code& code) const;
  // A free code drawn at random, never `avoid`.
  std::optional<std::uint32_t> fresh_code(std::optional<std::uint32_t> avoid);
  // The network's state, its buckets full when it is new.
  AddressState& address_state(const Address& network, base::TimePoint now);
  // Tells the sink of a code's change; codes kept only for their session
  // aren't held past it and are never told.
  void report(std::uint32_t code, Code& entry);
  // Whether `network` and its prefix may make the relay write one more
  // change; take_write spends it.
  [[nodiscard]] bool writes_ready(const Address& network, base::TimePoint now);
  bool take_write(const Address& network, base::TimePoint now);
  // Gives up the code `conn` holds: forgotten when `forget` or kept only
  // for its session, else offline.
  void release_code(ConnId conn, Peer& peer, bool forget, base::TimePoint now);
  // Counts a kept code against `network`, its prefix and the relay, or a
  // short hold in its pool; forget_code undoes it.
  void count_kept(std::uint32_t code, const Address& network);
  void count_short_hold(const Address& network);
  // Takes a short hold out of its pool (and of the offline ones).
  void uncount_short_hold(std::uint32_t code, const Code& entry);
  void forget_code(std::uint32_t code);
  // A code's host comes back / leaves.
  void set_online(std::uint32_t code, Code& entry, ConnId host);
  // Its leaving spends a write of its network's; past them it isn't written.
  void set_offline(std::uint32_t code, Code& entry, base::TimePoint now);
  // Why a new code for `network` is not kept, or nothing when it is (it
  // then spends the network's rate); `network`'s codes past their hold are
  // forgotten first.
  const char* past_bound_why(const Address& network, base::TimePoint now);
  // A short hold taken back becomes kept when its network's bounds and rate
  // have room.
  void keep_if_room(std::uint32_t code, Code& entry, base::TimePoint now);
  // Why a code past a bound gets no short hold, or nothing when it does;
  // short holds past their hold are forgotten first.
  const char* no_short_hold_why(const Address& network, base::TimePoint now);
  // What `host_peer` keeps of `network`, made when needed.
  Asking& asking_of(Peer& host_peer, const Address& network, base::TimePoint now);
  // Takes a new session of `host_peer` for a network (`asking`), when both
  // the network's share and the host's whole allow one; a network that has
  // asked lately (`recent`) leaves the whole's reserve.
  bool take_session_start(Peer& host_peer, Asking& asking, bool recent, base::TimePoint now);
  [[nodiscard]] bool ended(const Session& s, base::TimePoint now) const;
  // A full host gives up its ended sessions, or else its oldest one that
  // has never carried a lane.
  void make_room(Peer& host_peer, base::TimePoint now);
  void erase_session(std::uint64_t id);

  base::Random& random_;
  Limits limits_;
  HeldCodeSink* sink_ = nullptr;
  std::uint32_t first_code_, last_code_;
  std::map<ConnId, Peer> peers_;
  std::map<Address, AddressState> addresses_;  // by network
  std::map<Address, std::size_t> kept_by_prefix_;  // codes kept, by prefix_of
  std::map<Address, TokenBucket> writes_by_prefix_;
  // Codes restored and not yet settled.
  std::vector<std::uint32_t> unsettled_;
  std::size_t kept_in_all_ = 0;
  std::map<Address, std::size_t> short_holds_by_prefix_;
  std::size_t short_holds_in_all_ = 0;
  // Offline short holds by when their host left: the first end first.
  std::set<std::pair<base::TimePoint, std::uint32_t>> short_holds_offline_;
  std::map<std::uint32_t, Code> codes_;
  std::map<std::uint64_t, Session> sessions_;
  std::map<std::uint32_t, std::set<ConnId>> waiting_;
};

}  // namespace quillet::tools::relay
