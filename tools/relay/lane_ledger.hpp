// The memory the relay holds for its peers, by whom it is held, free of I/O:
// each connection's own buffers, and each lane it carries at the size of
// what it holds (its state, its copy buffer, the bytes it has of its sender
// and those it has not yet had acknowledged by its receiver), as the caller
// tells them.
//
// Two bounds. A connection whose buffers and the lanes it sends hold
// `per_connection` gets no new lane: the lanes it receives are others'
// doing, so they never refuse its own. And all of it together holds at most
// `in_all`: past it no new lane is carried for a sender whose prefix sends
// as much as the level that the prefixes sending most would be brought down
// to for all to fit (what every prefix sends, capped at that level, adds up
// to the bound), and the sweep cuts lanes until all fit. A prefix sending
// less than that level is never refused, however many prefixes are
// connected: idle ones send nothing and lower no one's level.
//
// A connection's own buffers (its control queue, its datagrams, the bytes
// its peer sent out of order that the QUIC stack holds for it) are cut only
// with the connection: the sweep closes a connection where it would cut a
// lane, once it has no lane left to cut.
//
// Which lanes are cut goes by what is held, never by a rate (a peer raises
// its rate at will by opening lanes whose first bytes its stack takes). A
// lane counts against both its ends, at every level: a prefix (an IPv4 /24
// or an IPv6 /48), its networks, their connections. The sweep descends from
// the prefix holding most, to its network holding most, to that network's
// connection holding most, and cuts there the lane whose other end holds
// most, prefix first. So lanes that an attacker sends toward an honest host
// make the host's prefix hold more, yet the lanes cut there are the
// attacker's, whose other end holds more than the host's honest peers; and
// an honest reader loses a lane only while its own prefix holds more than
// each of the attacker's.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "tools/relay/directory.hpp"

namespace quillet::tools::relay {

struct LedgerBounds {
  // A host's sessions at the most (16), each copying files toward a reader
  // on a slow link, fit with room to spare.
  std::uint64_t per_connection = std::uint64_t{64} << 20;
  // All connections' buffers and lanes together: a busy relay's sessions,
  // each with its lanes open, fit with room to spare.
  std::uint64_t in_all = std::uint64_t{1} << 30;
};

enum class LaneRefusal {
  none,
  connection,  // its sender holds its bound
  relay,       // the relay is past its bound, and the sender's prefix sends at least the level
};

class LaneLedger {
 public:
  using LaneId = std::uint64_t;
  // Ends a lane, or closes a connection, at once: called by the sweep, with
  // whatever lock guards the ledger held, so it must only ask for the end.
  using Cut = std::function<void()>;
  // What a sweep cut.
  struct Swept {
    std::size_t lanes = 0;
    std::size_t connections = 0;
    friend bool operator==(const Swept&, const Swept&) = default;
  };

  explicit LaneLedger(LedgerBounds bounds = {}) : bounds_(bounds) {}

  // A connection from `address` is held, `close` closes it / is no more
  // (its lanes closed first).
  void connected(ConnId id, const Address& address, Cut close = {});
  void disconnected(ConnId id);
  // What the connection's own buffers hold now; nothing once the sweep
  // closed it.
  void buffers(ConnId id, std::uint64_t bytes);

  // Whether a new lane from `from` to `to` may be carried.
  [[nodiscard]] LaneRefusal admit(ConnId from, ConnId to) const;
  // A lane from `from` to `to` is carried, holding `bytes`; `cut` ends it.
  LaneId opened(ConnId from, ConnId to, std::uint64_t bytes, Cut cut);
  // It holds `bytes` now.
  void resize(LaneId id, std::uint64_t bytes);
  void closed(LaneId id);

  // Cuts lanes, and closes connections left with buffers alone, as above,
  // until everything fits the relay's bound; each is cut once and counts no
  // more.
  Swept sweep();

  [[nodiscard]] std::uint64_t held() const { return held_; }
  // What counts against the connection's bound: its buffers and the lanes
  // it sends.
  [[nodiscard]] std::uint64_t held_by(ConnId id) const;
  // The lanes it sends that are neither cut nor closed.
  [[nodiscard]] std::size_t lanes_sent_by(ConnId id) const;
  [[nodiscard]] const LedgerBounds& bounds() const { return bounds_; }

 private:
  struct Conn {
    Address network, prefix;
    std::uint64_t buffers = 0;
    std::uint64_t sent = 0;    // buffers and the lanes it sends
    std::uint64_t charge = 0;  // buffers and the lanes at either end
    std::set<LaneId> lanes;    // at either end, not cut
    // The same by the other end, each by what it holds: the sweep weighs
    // each other end once, not each lane.
    std::map<ConnId, std::set<std::pair<std::uint64_t, LaneId>>> by_other;
    bool gone = false;         // kept only while lanes toward it remain
    bool closed = false;       // by the sweep: its buffers count no more
    Cut close;
  };
  // Holders by what they hold, most first, the first key of equals first:
  // the sweep's order at each level, kept as counts change so that a sweep
  // of many cuts never walks every holder for each.
  template <class Key>
  struct ByMost {
    bool operator()(const std::pair<std::uint64_t, Key>& a, const std::pair<std::uint64_t, Key>& b) const {
      return a.first != b.first ? a.first > b.first : a.second < b.second;
    }
  };
  template <class Key>
  using Ranked = std::set<std::pair<std::uint64_t, Key>, ByMost<Key>>;
  struct Group {
    std::uint64_t charge = 0;  // each lane with an end here once, and the buffers here
    std::uint64_t sent = 0;    // buffers and the lanes sent from here
    std::size_t lanes = 0;     // lanes with an end here, not cut
    std::set<Address> networks;  // of a prefix
    std::set<ConnId> conns;      // of a network
    Ranked<Address> ranked_networks;  // of a prefix, those with something to cut
    Ranked<ConnId> ranked_conns;      // of a network, those with something to cut
  };
  struct Lane {
    ConnId from, to;
    std::uint64_t bytes;
    Cut cut;  // empty once used
  };
  // Adds `delta` (as a two's complement, to take away) to every count the
  // lane's bytes are in.
  void charge(const Lane& lane, std::uint64_t delta);
  // Counts the lane's place in the groups (+1 or -1).
  void place(const Lane& lane, int delta);
  // Whether a prefix sending `sent` sends at least the level, past the
  // relay's bound.
  [[nodiscard]] bool at_level(std::uint64_t sent) const;
  [[nodiscard]] std::uint64_t prefix_charge(ConnId id) const;
  [[nodiscard]] std::uint64_t network_charge(ConnId id) const;
  // What to cut next: a lane of `conn`, or `conn` itself when it has none;
  // nothing when nothing is left to cut.
  struct Next {
    ConnId conn;
    const LaneId* lane;
  };
  [[nodiscard]] std::optional<Next> next_cut() const;
  void set_buffers(Conn& c, ConnId id, std::uint64_t bytes);
  // Takes the lane out of every count.
  void forget(LaneId id, const Lane& lane);
  // Lets go of a connection that is gone and has no lane left.
  void tidy(ConnId id);
  // Takes the lane out of the ledger and every count, tidying its ends.
  Lane take_out(std::map<LaneId, Lane>::iterator it);
  // Files the lane under each of its ends by the other, at its bytes, or
  // takes it out.
  void file(LaneId id, const Lane& lane);
  void unfile(LaneId id, const Lane& lane);
  // Take the connection, its network and its prefix out of the sweep's
  // order before their counts change, and put them back after.
  void unrank(ConnId id);
  void rank(ConnId id);

  LedgerBounds bounds_;
  std::uint64_t held_ = 0;
  // Prefixes by what they send, those sending anything: the level's order.
  Ranked<Address> sending_prefixes_;
  std::map<ConnId, Conn> conns_;
  std::map<Address, Group> networks_, prefixes_;
  Ranked<Address> ranked_prefixes_;  // those with something to cut
  std::map<LaneId, Lane> lanes_;  // not cut, not closed
  LaneId next_ = 1;
};

}  // namespace quillet::tools::relay
