#include "tools/relay/lane_ledger.hpp"

#include <algorithm>
#include <tuple>
#include <utility>

namespace quillet::tools::relay {

void LaneLedger::connected(ConnId id, const Address& address, Cut close) {
  auto [it, fresh] = conns_.try_emplace(id);
  if (!fresh) return;
  it->second.close = std::move(close);
  it->second.network = network_of(address);
  it->second.prefix = prefix_of(address);
  networks_[it->second.network].conns.insert(id);
  prefixes_[it->second.prefix].networks.insert(it->second.network);
}

void LaneLedger::buffers(ConnId id, std::uint64_t bytes) {
  auto it = conns_.find(id);
  if (it == conns_.end() || it->second.closed) return;
  set_buffers(it->second, id, bytes);
}

void LaneLedger::set_buffers(Conn& c, ConnId id, std::uint64_t bytes) {
  unrank(id);
  // Unsigned wrap-around adds the difference either way.
  const std::uint64_t delta = bytes - c.buffers;
  c.buffers = bytes;
  c.sent += delta;
  c.charge += delta;
  for (Group* g : {&networks_.at(c.network), &prefixes_.at(c.prefix)}) {
    g->sent += delta;
    g->charge += delta;
  }
  held_ += delta;
  rank(id);
}

void LaneLedger::file(LaneId id, const Lane& lane) {
  conns_.at(lane.from).by_other[lane.to].emplace(lane.bytes, id);
  conns_.at(lane.to).by_other[lane.from].emplace(lane.bytes, id);
}

void LaneLedger::unfile(LaneId id, const Lane& lane) {
  for (auto [at, other] : {std::pair(lane.from, lane.to), std::pair(lane.to, lane.from)}) {
    auto& by_other = conns_.at(at).by_other;
    auto it = by_other.find(other);
    if (it == by_other.end()) continue;
    it->second.erase({lane.bytes, id});
    if (it->second.empty()) by_other.erase(it);
  }
}

void LaneLedger::unrank(ConnId id) {
  const auto& c = conns_.at(id);
  auto& network = networks_.at(c.network);
  auto& prefix = prefixes_.at(c.prefix);
  network.ranked_conns.erase({c.charge, id});
  prefix.ranked_networks.erase({network.charge, c.network});
  ranked_prefixes_.erase({prefix.charge, c.prefix});
  sending_prefixes_.erase({prefix.sent, c.prefix});
}

void LaneLedger::rank(ConnId id) {
  const auto& c = conns_.at(id);
  auto& network = networks_.at(c.network);
  auto& prefix = prefixes_.at(c.prefix);
  // Only its lanes and its own buffers make a holder's charge: one with
  // either has something to cut.
  if (!c.lanes.empty() || c.buffers > 0) network.ranked_conns.emplace(c.charge, id);
  if (network.lanes > 0 || network.charge > 0) prefix.ranked_networks.emplace(network.charge, c.network);
  if (prefix.lanes > 0 || prefix.charge > 0) ranked_prefixes_.emplace(prefix.charge, c.prefix);
  if (prefix.sent > 0) sending_prefixes_.emplace(prefix.sent, c.prefix);
}

void LaneLedger::disconnected(ConnId id) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  set_buffers(it->second, id, 0);
  it->second.gone = true;
  tidy(id);
}

void LaneLedger::tidy(ConnId id) {
  auto it = conns_.find(id);
  if (it == conns_.end() || !it->second.gone || !it->second.lanes.empty()) return;
  const Address network = it->second.network, prefix = it->second.prefix;
  conns_.erase(it);
  auto n = networks_.find(network);
  n->second.conns.erase(id);
  if (!n->second.conns.empty()) return;
  networks_.erase(n);
  auto p = prefixes_.find(prefix);
  p->second.networks.erase(network);
  if (p->second.networks.empty()) prefixes_.erase(p);
}

void LaneLedger::charge(const Lane& lane, std::uint64_t delta) {
  auto& from = conns_.at(lane.from);
  auto& to = conns_.at(lane.to);
  from.sent += delta;
  from.charge += delta;
  to.charge += delta;
  auto& from_net = networks_.at(from.network);
  auto& from_prefix = prefixes_.at(from.prefix);
  from_net.sent += delta;
  from_net.charge += delta;
  from_prefix.sent += delta;
  from_prefix.charge += delta;
  // A lane within one network or prefix counts there once.
  if (to.network != from.network) networks_.at(to.network).charge += delta;
  if (to.prefix != from.prefix) prefixes_.at(to.prefix).charge += delta;
  held_ += delta;
}

void LaneLedger::place(const Lane& lane, int delta) {
  auto& from = conns_.at(lane.from);
  auto& to = conns_.at(lane.to);
  networks_.at(from.network).lanes += delta;
  prefixes_.at(from.prefix).lanes += delta;
  if (to.network != from.network) networks_.at(to.network).lanes += delta;
  if (to.prefix != from.prefix) prefixes_.at(to.prefix).lanes += delta;
}

std::uint64_t LaneLedger::held_by(ConnId id) const {
  auto it = conns_.find(id);
  return it == conns_.end() ? 0 : it->second.sent;
}

std::size_t LaneLedger::lanes_sent_by(ConnId id) const {
  auto it = conns_.find(id);
  if (it == conns_.end()) return 0;
  return static_cast<std::size_t>(
      std::ranges::count_if(it->second.lanes, [&](LaneId lane) { return lanes_.at(lane).from == id; }));
}

LaneRefusal LaneLedger::admit(ConnId from, ConnId to) const {
  auto f = conns_.find(from);
  if (f == conns_.end() || !conns_.contains(to)) return LaneRefusal::none;
  if (f->second.sent >= bounds_.per_connection) return LaneRefusal::connection;
  if (held_ < bounds_.in_all) return LaneRefusal::none;
  // Past the bound only those sending at least the level are held back.
  // What a prefix sends counts, not what is sent toward it: lanes others
  // send toward a host can't refuse the host's own.
  return at_level(prefixes_.at(f->second.prefix).sent) ? LaneRefusal::relay : LaneRefusal::none;
}

bool LaneLedger::at_level(std::uint64_t sent) const {
  // With every prefix capped at `sent`, all would hold `held_` less what
  // those sending more send beyond it. The sender is at the level when that
  // still reaches the bound. Only the prefixes sending more than it are
  // walked, most first, until their excess brings all below the bound: one
  // step beside a single prefix far past the rest.
  const std::uint64_t room = held_ - std::min(held_, bounds_.in_all);  // what must go for all to fit
  std::uint64_t excess = 0;
  for (const auto& [more, prefix] : sending_prefixes_) {
    if (more <= sent) break;
    excess += more - sent;
    if (excess > room) return false;
  }
  return true;
}

LaneLedger::LaneId LaneLedger::opened(ConnId from, ConnId to, std::uint64_t bytes, Cut cut) {
  const LaneId id = next_++;
  if (!conns_.contains(from) || !conns_.contains(to)) return id;  // counted nowhere: no such peer
  unrank(from);
  unrank(to);
  auto& lane = lanes_.emplace(id, Lane{from, to, 0, std::move(cut)}).first->second;
  conns_.at(from).lanes.insert(id);
  conns_.at(to).lanes.insert(id);
  place(lane, 1);
  lane.bytes = bytes;
  charge(lane, bytes);
  file(id, lane);
  rank(from);
  rank(to);
  return id;
}

void LaneLedger::resize(LaneId id, std::uint64_t bytes) {
  auto it = lanes_.find(id);
  if (it == lanes_.end() || it->second.bytes == bytes) return;
  const Lane& lane = it->second;
  unrank(lane.from);
  unrank(lane.to);
  unfile(id, lane);
  charge(lane, bytes - lane.bytes);
  it->second.bytes = bytes;
  file(id, lane);
  rank(lane.from);
  rank(lane.to);
}

void LaneLedger::forget(LaneId id, const Lane& lane) {
  unrank(lane.from);
  unrank(lane.to);
  unfile(id, lane);
  charge(lane, 0 - lane.bytes);
  place(lane, -1);
  conns_.at(lane.from).lanes.erase(id);
  conns_.at(lane.to).lanes.erase(id);
  rank(lane.from);
  rank(lane.to);
}

LaneLedger::Lane LaneLedger::take_out(std::map<LaneId, Lane>::iterator it) {
  const LaneId id = it->first;
  Lane lane = std::move(it->second);
  lanes_.erase(it);
  forget(id, lane);
  tidy(lane.from);
  tidy(lane.to);
  return lane;
}

void LaneLedger::closed(LaneId id) {
  if (auto it = lanes_.find(id); it != lanes_.end()) take_out(it);
}

std::uint64_t LaneLedger::prefix_charge(ConnId id) const { return prefixes_.at(conns_.at(id).prefix).charge; }
std::uint64_t LaneLedger::network_charge(ConnId id) const { return networks_.at(conns_.at(id).network).charge; }

std::optional<LaneLedger::Next> LaneLedger::next_cut() const {
  // The holder holding most at each level, of those with something to cut;
  // the first of equals.
  if (ranked_prefixes_.empty()) return std::nullopt;
  const auto& networks = prefixes_.at(ranked_prefixes_.begin()->second).ranked_networks;
  if (networks.empty()) return std::nullopt;
  const auto& conns = networks_.at(networks.begin()->second).ranked_conns;
  if (conns.empty()) return std::nullopt;
  const ConnId conn = conns.begin()->second;
  // There, the lane whose other end holds most, by prefix, network and
  // connection; then the lane holding most, then the newest.
  const LaneId* best = nullptr;
  std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, LaneId> best_rank{};
  for (const auto& [other, lanes] : conns_.at(conn).by_other) {
    const auto& [bytes, id] = *lanes.rbegin();
    const auto standing = std::tuple(prefix_charge(other), network_charge(other), conns_.at(other).charge, bytes, id);
    if (!best || standing > best_rank) {
      best = &id;
      best_rank = standing;
    }
  }
  return Next{conn, best};
}

LaneLedger::Swept LaneLedger::sweep() {
  Swept swept;
  while (held_ > bounds_.in_all) {
    const auto next = next_cut();
    if (!next) break;
    if (next->lane) {
      Lane lane = take_out(lanes_.find(*next->lane));
      if (lane.cut) lane.cut();
      ++swept.lanes;
      continue;
    }
    // Its buffers alone are left, and only its end lets them go.
    auto& c = conns_.at(next->conn);
    set_buffers(c, next->conn, 0);
    c.closed = true;
    if (auto close = std::exchange(c.close, nullptr)) close();
    ++swept.connections;
  }
  return swept;
}

}  // namespace quillet::tools::relay
