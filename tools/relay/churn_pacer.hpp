// How fast one network (an IPv4 address, an IPv6 /64) and one prefix (an
// IPv4 /24, an IPv6 /48) may make the relay do work that carries nothing,
// free of I/O: streams that come to no lane, and new connections.
//
// A stream costs the relay its acceptance, a task, a wait for its header
// and a stop, then the peer's next stream; a connection costs a handshake.
// The connection limits bound how many of them a network holds at once, not
// how often it replaces them: one address holding its 2,278 connections of
// 256 streams each, or reconnecting as fast as it can, would take the
// relay's thread from everyone else.
//
// So every stream a peer opens takes a token of its network, then of its
// prefix, before the relay looks at it. A stream that brings its header and
// is carried as a lane gives both back: a network's real lanes, however
// many (an office's video, a frame a lane), cost it nothing here. A stream
// that brings no header in time, is reset before it, names no session of
// its sender or is refused keeps its tokens, but for one: a stream whose
// header named a live session of its sender, refused for that session's
// receiver or for the relay's memory, gives its tokens back against a lane
// its network carried. A host one of whose viewers stalls keeps sending
// that viewer frames the relay refuses, and those must not spend its burst
// and leave its lanes to the other viewers waiting in line. Each carried
// lane covers at most one such refusal (a burst of them saved up at most),
// so refusals that cost a network no tokens never outnumber its real lanes,
// which cost the relay more.
//
// When none is left the stream takes one ahead and waits until it comes, so
// that the network's streams are looked at in the order they came, at its
// rate, and none waits on another's retries; streams past the limit wait in
// the peer's own stream limit, which the relay gives back only as it is done
// with them. A stream that goes before its turn (its connection closed)
// gives its token back: it cost nothing.
//
// The network waits for its own turn before it takes the prefix's: one
// network draws on its prefix no faster than its own rate, so one address
// alone never makes its neighbours wait; many networks of one prefix share
// its rate.
//
// A new connection whose address is proven takes a token of its network
// and of its prefix, or is refused before its handshake (and comes back
// after its back-off): bursts large enough for an office or a school coming
// back all at once after a restart, rates that keep one network's or
// prefix's reconnects to a small share of the thread.
#pragma once

#include <cstddef>
#include <map>

#include "quillet/base/clock.hpp"
#include "tools/relay/directory.hpp"

namespace quillet::tools::relay {

struct ChurnLimits {
  // Streams that come to no lane.
  Rate streams_per_network{256, 64};
  Rate streams_per_prefix{1024, 256};
  // New connections whose address is proven (by a Retry's token); those
  // the handshake gate lets through unproven are fewer still.
  Rate connections_per_network{512, 16};
  Rate connections_per_prefix{1024, 48};
};

// A token bucket whose tokens may be taken ahead: each taker is told when
// its token comes, in the order they took.
class AheadBucket {
 public:
  AheadBucket() = default;
  AheadBucket(Rate rate, base::TimePoint now) : rate_(rate), tokens_(rate.burst), last_(now) {}
  // Takes a token: when it comes, `now` while some are left.
  base::TimePoint take(base::TimePoint now);
  // A token taken comes back, no more than the burst.
  void give_back(base::TimePoint now);
  [[nodiscard]] bool full(base::TimePoint now) const;
  // Whether a token is left now, not taken ahead.
  [[nodiscard]] bool ready(base::TimePoint now) const;

 private:
  void refill(base::TimePoint now);
  Rate rate_;
  double tokens_ = 0;  // below zero: taken ahead
  base::TimePoint last_{};
};

class ChurnPacer {
 public:
  enum class Level { network, prefix };

  explicit ChurnPacer(ChurnLimits limits = {}) : limits_(limits) {}

  // A stream from `address` takes a token at `level`: when it may go on.
  [[nodiscard]] base::TimePoint stream_turn(const Address& address, Level level, base::TimePoint now);
  // Whether a stream from `address` would have its turn at both levels now.
  [[nodiscard]] bool stream_ready(const Address& address, base::TimePoint now) const;
  // Gives back a token a stream took at `level`: it went before its turn.
  void give_back(const Address& address, Level level, base::TimePoint now);
  // A stream from `address` is carried as a lane: gives back both its tokens,
  // and lets one stream of its network refused in a live session give its own back.
  void carried(const Address& address, base::TimePoint now);
  // A stream from `address` whose header named a live session of its sender
  // was refused for the session's receiver or the relay's memory: gives
  // back both its tokens against a lane its network carried, if one is
  // left. Whether it did.
  bool refused_in_session(const Address& address, base::TimePoint now);
  // Whether a new connection from `address` may be taken now; counts it
  // when it may.
  [[nodiscard]] bool admit_connection(const Address& address, base::TimePoint now);
  // Forgets the networks and prefixes whose buckets have refilled.
  void forget_refilled(base::TimePoint now);
  // Networks and prefixes remembered, for tests.
  [[nodiscard]] std::size_t remembered() const;

 private:
  AheadBucket& stream_bucket(const Address& address, Level level, base::TimePoint now);
  ChurnLimits limits_;
  std::map<Address, AheadBucket> stream_networks_, stream_prefixes_;
  // Carried lanes of a network not yet set against a refused stream; only
  // networks with a stream bucket.
  std::map<Address, std::size_t> carried_unspent_;
  std::map<Address, TokenBucket> connection_networks_, connection_prefixes_;
};

}  // namespace quillet::tools::relay
