#include "tools/relay/directory.hpp"

#include <algorithm>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace quillet::tools::relay {

Address network_of(const Address& address) {
  if (address.is_v4()) return address;
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6);
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return boost::asio::ip::address_v6(bytes);
}

Address prefix_of(const Address& address) {
  const Address network = network_of(address);
  if (network.is_v4()) {
    auto bytes = network.to_v4().to_bytes();
    bytes[3] = 0;
    return boost::asio::ip::address_v4(bytes);
  }
  auto bytes = network.to_v6().to_bytes();
  std::fill(bytes.begin() + 6, bytes.end(), 0);
  return boost::asio::ip::address_v6(bytes);
}

std::uint64_t worst_case_directory_bytes(const Limits& limits, std::size_t connections) {
  return std::uint64_t{kBytesPerKeptCode} * (limits.codes_in_all + limits.short_holds + connections);
}

bool TokenBucket::take(base::TimePoint now) {
  if (now > last_) {
    const double seconds = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(rate_.burst, tokens_ + seconds * rate_.per_second);
    last_ = now;
  }
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

bool TokenBucket::ready(base::TimePoint now, double keep) const {
  const double seconds = now > last_ ? std::chrono::duration<double>(now - last_).count() : 0;
  return std::min(rate_.burst, tokens_ + seconds * rate_.per_second) >= 1 + keep;
}

bool TokenBucket::full(base::TimePoint now) const {
  const double seconds = now > last_ ? std::chrono::duration<double>(now - last_).count() : 0;
  return tokens_ + seconds * rate_.per_second >= rate_.burst;
}

Directory::AddressState& Directory::address_state(const Address& network, base::TimePoint now) {
  auto [at, fresh] = addresses_.try_emplace(network);
  if (fresh) {
    at->second.connects = TokenBucket(limits_.connects_per_address, now);
    at->second.new_codes = TokenBucket(limits_.new_codes_per_address, now);
    at->second.writes = TokenBucket(limits_.writes_per_network, now);
  }
  return at->second;
}

bool Directory::writes_ready(const Address& network, base::TimePoint now) {
  auto [p, fresh] = writes_by_prefix_.try_emplace(prefix_of(network));
  if (fresh) p->second = TokenBucket(limits_.writes_per_prefix, now);
  return address_state(network, now).writes.ready(now) && p->second.ready(now);
}

bool Directory::take_write(const Address& network, base::TimePoint now) {
  if (!writes_ready(network, now)) return false;
  return address_state(network, now).writes.take(now) && writes_by_prefix_.at(prefix_of(network)).take(now);
}

void Directory::hello(ConnId conn, PeerInfo info, base::TimePoint now) {
  const Address network = network_of(info.address);
  ++address_state(network, now).connections;
  Peer peer;
  peer.info = std::move(info);
  peer.network = network;
  peer.connects = TokenBucket(limits_.connects_per_connection, now);
  peer.sessions = TokenBucket(limits_.new_sessions_per_host, now);
  peers_[conn] = std::move(peer);
}

Secret16 Directory::fresh_secret() {
  Secret16 s;
  random_.fill(s);
  return s;
}

Directory::SecretHash Directory::hash_of(const Secret16& secret) {
  SecretHash out;
  // Fetched once: SHA256() looks the algorithm up on every call, which cost
  // more than the hash itself.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_Digest(secret.data(), secret.size(), out.data(), nullptr, sha256, nullptr);
  return out;
}

bool Directory::matches(const Code& code, const Secret16& secret) {
  const SecretHash h = hash_of(secret);
  return CRYPTO_memcmp(code.secret.data(), h.data(), h.size()) == 0;
}

base::TimePoint Directory::hold_end(const Code& code) const {
  const bool kept_long = code.persistent && !code.past_bound;
  return code.offline_since + (kept_long ? limits_.offline_code_life : limits_.freed_code_hold);
}

bool Directory::past_life(const Code& code, base::TimePoint now) const {
  if (code.host || code.unsettled) return false;
  return now > hold_end(code);
}

std::optional<std::uint32_t> Directory::fresh_code(std::optional<std::uint32_t> avoid) {
  const std::uint64_t span = std::uint64_t{last_code_} - first_code_ + 1;
  if (codes_.size() >= span) return std::nullopt;
  const auto free = [&](std::uint32_t code) { return code != avoid && !codes_.contains(code); };
  for (int tries = 0; tries < 32; ++tries) {
    auto code = static_cast<std::uint32_t>(first_code_ + random_.below(span));
    if (free(code)) return code;
  }
  // Nearly full: the first free code after a random one.
  const std::uint64_t start = random_.below(span);
  for (std::uint64_t i = 0; i < span; ++i) {
    auto code = static_cast<std::uint32_t>(first_code_ + (start + i) % span);
    if (free(code)) return code;
  }
  return std::nullopt;
}

void Directory::report(std::uint32_t code, Code& entry) {
  if (entry.session_only) return;
  entry.stored = entry.host ? Code::Stored::online : Code::Stored::offline;
  if (!sink_) return;
  HeldCode held{code, entry.secret, entry.network, entry.past_bound, entry.persistent, std::nullopt};
  if (!entry.host) held.hold_end = hold_end(entry);
  sink_->held(held);
}

void Directory::report_all() {
  for (auto& [code, entry] : codes_) report(code, entry);
}

void Directory::restore(const std::vector<HeldCode>& codes, base::TimePoint now) {
  for (const HeldCode& held : codes) {
    if (held.code < first_code_ || held.code > last_code_ || codes_.contains(held.code)) continue;
    Code entry{held.secret_hash, held.persistent, std::nullopt, now, held.network, held.past_bound, nullptr};
    // Its host was connected when the relay stopped: offline from now on.
    const bool was_online = !held.hold_end;
    if (!was_online) {
      entry.offline_since = *held.hold_end - (hold_end(entry) - now);
      entry.unsettled = true;
      entry.stored = Code::Stored::offline;
      unsettled_.push_back(held.code);
    }
    address_state(entry.network, now);
    if (!entry.past_bound) {
      count_kept(held.code, entry.network);
    } else {
      count_short_hold(entry.network);
      if (was_online) short_holds_offline_.insert({entry.offline_since, held.code});
    }
    auto& placed = codes_[held.code] = entry;
    if (was_online) report(held.code, placed);
  }
}

std::size_t Directory::settle(base::Duration shift, base::TimePoint now) {
  std::vector<std::uint32_t> over;
  for (std::uint32_t code : unsettled_) {
    auto it = codes_.find(code);
    if (it == codes_.end() || !it->second.unsettled) continue;  // gone, or its host came back
    Code& entry = it->second;
    entry.unsettled = false;
    entry.offline_since += shift;
    if (entry.past_bound && !entry.session_only) short_holds_offline_.insert({entry.offline_since, code});
    if (past_life(entry, now)) over.push_back(code);
  }
  unsettled_.clear();
  unsettled_.shrink_to_fit();
  for (std::uint32_t code : over) forget_code(code);
  return over.size();
}

void Directory::count_kept(std::uint32_t code, const Address& network) {
  addresses_[network].codes.insert(code);
  ++kept_by_prefix_[prefix_of(network)];
  ++kept_in_all_;
}

void Directory::count_short_hold(const Address& network) {
  ++short_holds_by_prefix_[prefix_of(network)];
  ++short_holds_in_all_;
}

void Directory::uncount_short_hold(std::uint32_t code, const Code& entry) {
  --short_holds_in_all_;
  auto p = short_holds_by_prefix_.find(prefix_of(entry.network));
  if (p != short_holds_by_prefix_.end() && --p->second == 0) short_holds_by_prefix_.erase(p);
  if (!entry.host) short_holds_offline_.erase({entry.offline_since, code});
}

void Directory::forget_code(std::uint32_t code) {
  auto it = codes_.find(code);
  if (it == codes_.end()) return;
  if (auto a = addresses_.find(it->second.network); a != addresses_.end() && a->second.codes.erase(code) != 0) {
    --kept_in_all_;
    auto p = kept_by_prefix_.find(prefix_of(it->second.network));
    if (p != kept_by_prefix_.end() && --p->second == 0) kept_by_prefix_.erase(p);
  }
  if (it->second.past_bound && !it->second.session_only) uncount_short_hold(code, it->second);
  if (it->second.host) {
    if (auto p = peers_.find(*it->second.host); p != peers_.end() && p->second.code == code) p->second.code.reset();
  }
  if (sink_ && !it->second.session_only) sink_->forgotten(code);
  codes_.erase(it);
}

void Directory::release_code(ConnId conn, Peer& peer, bool forget, base::TimePoint now) {
  if (!peer.code) return;
  auto it = codes_.find(*peer.code);
  if (it != codes_.end() && it->second.host == conn) {
    if (forget || it->second.session_only) {
      forget_code(*peer.code);
    } else {
      set_offline(*peer.code, it->second, now);
    }
  }
  peer.code.reset();
  peer.proved = false;
}

void Directory::set_online(std::uint32_t code, Code& entry, ConnId host) {
  if (!entry.host && entry.past_bound && !entry.session_only) short_holds_offline_.erase({entry.offline_since, code});
  entry.host = host;
  entry.unsettled = false;
}

void Directory::set_offline(std::uint32_t code, Code& entry, base::TimePoint now) {
  entry.host.reset();
  entry.offline_since = now;
  if (entry.past_bound && !entry.session_only) short_holds_offline_.insert({now, code});
  // A code's writes count against the network that asked for it, as the
  // code does, wherever it is taken back from. Past them its leaving stays
  // unwritten: the file holds the code as online, from a restart on, which
  // is never shorter.
  if (entry.stored == Code::Stored::online && !take_write(entry.network, now)) return;
  report(code, entry);
}

const char* Directory::past_bound_why(const Address& network, base::TimePoint now) {
  auto& a = address_state(network, now);
  if (a.codes.size() >= limits_.codes_per_address) {
    std::vector<std::uint32_t> over;
    for (std::uint32_t code : a.codes) {
      if (past_life(codes_.at(code), now)) over.push_back(code);
    }
    for (std::uint32_t code : over) forget_code(code);
    if (a.codes.size() >= limits_.codes_per_address) return kNetworkFull;
  }
  if (auto p = kept_by_prefix_.find(prefix_of(network));
      p != kept_by_prefix_.end() && p->second >= limits_.codes_per_prefix) {
    return kPrefixFull;
  }
  if (kept_in_all_ >= limits_.codes_in_all) return kRelayFull;
  // A network past a bound spends nothing of its rate.
  if (!a.new_codes.take(now)) return kNewCodesTooFast;
  return nullptr;
}

void Directory::keep_if_room(std::uint32_t code, Code& entry, base::TimePoint now) {
  if (past_bound_why(entry.network, now)) return;
  // Out of the short holds' pool, into the counts of the network that
  // asked for it, as a new kept code.
  uncount_short_hold(code, entry);
  entry.past_bound = nullptr;
  count_kept(code, entry.network);
}

const char* Directory::no_short_hold_why(const Address& network, base::TimePoint now) {
  while (!short_holds_offline_.empty() && past_life(codes_.at(short_holds_offline_.begin()->second), now)) {
    forget_code(short_holds_offline_.begin()->second);
  }
  if (auto p = short_holds_by_prefix_.find(prefix_of(network));
      p != short_holds_by_prefix_.end() && p->second >= limits_.short_holds_per_prefix) {
    return kPrefixShortHoldsFull;
  }
  if (short_holds_in_all_ >= limits_.short_holds) return kShortHoldsFull;
  return nullptr;
}

std::variant<Registration, Refused, Dropped> Directory::register_host(ConnId conn,
                                                                      const std::optional<Registration>& credentials,
                                                                      bool persistent, bool rekey,
                                                                      base::TimePoint now) {
  auto pit = peers_.find(conn);
  if (pit == peers_.end() || pit->second.info.role != proto::PeerRole::Host) {
    return Dropped{"a peer that is no host asked to register"};
  }
  Peer& peer = pit->second;
  const Address network = peer.network;
  std::optional<std::uint32_t> code;
  bool proved = false;
  if (credentials) {
    auto it = codes_.find(credentials->code);
    if (it != codes_.end() && past_life(it->second, now)) {
      forget_code(credentials->code);
      it = codes_.end();
    }
    if (it != codes_.end() && matches(it->second, credentials->secret)) {
      code = credentials->code;
      proved = true;
    }
  }
  // A new secret is a write of the host's network; past its writes the
  // registration waits for them, as a Rekey does.
  if (code && rekey && !writes_ready(codes_.at(*code).network, now)) return Dropped{kWritesTooFast};
  if (peer.code && peer.code != code) release_code(conn, peer, !peer.proved, now);
  if (peer.code == code) proved = proved || peer.proved;

  // Whether the file must learn of it: only what changes what it holds.
  bool changed = !code || rekey;
  if (code) {
    // Taken back: it counts where it did and keeps its kind of hold; a host
    // that can't keep its code now makes its hold shorter, never longer.
    Code& entry = codes_.at(*code);
    entry.persistent = entry.persistent && persistent;
    const char* was = entry.past_bound;
    if (entry.persistent && entry.past_bound && !entry.session_only) keep_if_room(*code, entry, now);
    // Its record says offline (a hold that ends), or a shorter kind of hold.
    changed = changed || entry.stored != Code::Stored::online || entry.past_bound != was;
    if (rekey) (void)take_write(entry.network, now);
  } else {
    // Never the number named: a claim of a number no one holds would
    // otherwise pick it, and whoever watched a host's number would take it
    // the moment its hold ends.
    code = fresh_code(credentials ? std::optional(credentials->code) : std::nullopt);
    if (!code) return Refused{kCodesTaken};
    Code entry{{}, persistent, std::nullopt, now, network};  // its secret is set below
    if (!writes_ready(network, now)) {
      // Stored, it would be a write past the network's: kept only while
      // connected, which writes nothing.
      entry.past_bound = entry.session_only = kWritesTooFast;
    } else {
      entry.past_bound = past_bound_why(network, now);
      if (entry.past_bound) entry.session_only = no_short_hold_why(network, now);
      if (!entry.session_only) (void)take_write(network, now);
    }
    if (!entry.past_bound) {
      count_kept(*code, network);
    } else if (!entry.session_only) {
      count_short_hold(network);
    }
    codes_[*code] = entry;
  }
  Code& entry = codes_.at(*code);
  if (entry.host && *entry.host != conn) {
    // The host came back on a new connection: the old one holds no code.
    if (auto old = peers_.find(*entry.host); old != peers_.end()) {
      old->second.code.reset();
      old->second.proved = false;
    }
  }
  set_online(*code, entry, conn);
  // The relay keeps only the secret's hash: the answer carries the secret
  // the host proved, or a fresh one.
  Secret16 secret = (credentials && proved) ? credentials->secret : fresh_secret();
  if (rekey) secret = fresh_secret();
  entry.secret = hash_of(secret);
  peer.code = code;
  peer.proved = proved;
  if (changed) report(*code, entry);
  const bool unwritten = !entry.session_only && sink_ && !sink_->writable();
  return Registration{*code, secret, entry.past_bound, entry.session_only, unwritten};
}

Rekey Directory::rekey(ConnId conn, const Secret16& current, base::TimePoint now) {
  auto pit = peers_.find(conn);
  if (pit == peers_.end() || !pit->second.code) return {std::nullopt, "no code to rekey"};
  const std::uint32_t code = *pit->second.code;
  auto& entry = codes_.at(code);
  if (!matches(entry, current)) return {std::nullopt, "the secret to rekey isn't the host's"};
  // A host that learned a secret its relay never wrote would lose its
  // number at the next start: none is given that isn't written.
  const bool stored = !entry.session_only;
  if (stored && sink_ && !sink_->writable()) return {std::nullopt, kCantWrite};
  if (stored && !take_write(entry.network, now)) return {std::nullopt, kWritesTooFast};
  const SecretHash before = entry.secret;
  const Secret16 fresh = fresh_secret();
  entry.secret = hash_of(fresh);
  report(code, entry);
  if (stored && sink_ && !sink_->writable()) {
    entry.secret = before;
    report(code, entry);
    return {std::nullopt, kCantWrite};
  }
  return {fresh, nullptr};
}

bool Directory::ended(const Session& s, base::TimePoint now) const {
  return s.open_lanes == 0 && (s.carried || now - s.granted > kUnusedSession);
}

std::variant<Grant, proto::RelayRefusal, Dropped> Directory::connect(ConnId controller, std::uint32_t code,
                                                                     base::TimePoint now,
                                                                     const std::function<bool(ConnId, bool)>& room) {
  auto cit = peers_.find(controller);
  if (cit == peers_.end() || cit->second.info.role != proto::PeerRole::Controller) {
    return Dropped{"a peer that is no controller asked to connect"};
  }
  Peer& asking = cit->second;
  // Every Connect counts, refused or not: scanning the codes is what the
  // buckets slow down.
  if (!asking.connects.take(now) || !addresses_.at(asking.network).connects.take(now)) {
    return proto::RelayRefusal::RateLimited;
  }
  auto it = codes_.find(code);
  if (it != codes_.end() && past_life(it->second, now)) {
    forget_code(code);
    it = codes_.end();
  }
  if (it == codes_.end()) return proto::RelayRefusal::UnknownCode;
  if (!it->second.host) {
    if (asking.waits.size() < limits_.waits_per_connection || asking.waits.contains(code)) {
      waiting_[code].insert(controller);
      asking.waits.insert(code);
    }
    return proto::RelayRefusal::HostOffline;
  }
  const ConnId host = *it->second.host;
  Peer& host_peer = peers_.at(host);
  Asking& asked = asking_of(host_peer, asking.network, now);
  // Whatever the answer, this ask counts: a network that is refused again
  // and again has asked lately as much as one that gets its sessions.
  const bool recent = asked.last && now - *asked.last < limits_.recent_asking;
  asked.last = now;
  if (room && !room(host, recent)) return proto::RelayRefusal::HostBusy;
  // Counted per network, not per connection: more connections from one
  // network get it no more of a host; and per prefix, so that more networks
  // of one holder don't either.
  const Address asking_prefix = prefix_of(asking.network);
  std::size_t live_from_network = 0, live_from_prefix = 0;
  for (auto id : host_peer.sessions_held) {
    const Session& s = sessions_.at(id);
    if (ended(s, now) || prefix_of(s.controller_network) != asking_prefix) continue;
    ++live_from_prefix;
    if (s.controller_network == asking.network) ++live_from_network;
  }
  if (live_from_network >= limits_.sessions_per_controller ||
      live_from_prefix >= limits_.sessions_per_controller_prefix) {
    return proto::RelayRefusal::HostBusy;
  }
  if (host_peer.sessions_held.size() >= limits_.sessions_per_host) make_room(host_peer, now);
  if (host_peer.sessions_held.size() >= limits_.sessions_per_host) return proto::RelayRefusal::HostBusy;
  if (!take_session_start(host_peer, asked, recent, now)) return proto::RelayRefusal::RateLimited;
  std::uint64_t id;
  do {
    id = random_.next_u64();
  } while (id == 0 || sessions_.contains(id));
  sessions_[id] = Session{host, controller, asking.network, now};
  host_peer.sessions_held.insert(id);
  asking.sessions_held.insert(id);
  return Grant{id, host, fresh_secret(), host_peer.info.name, host_peer.info.os};
}

Directory::Asking& Directory::asking_of(Peer& host_peer, const Address& network, base::TimePoint now) {
  auto& by_network = host_peer.asking;
  if (auto it = by_network.find(network); it != by_network.end()) return it->second;
  // A network is forgotten once it has not asked lately and its share has
  // refilled: forgotten sooner, it would come back as new.
  if (by_network.size() >= 64) {
    std::erase_if(by_network, [&](const auto& a) {
      return (!a.second.last || now - *a.second.last >= limits_.recent_asking) && a.second.sessions.full(now);
    });
  }
  if (by_network.size() >= kAskingNetworks) {
    // Still full: networks that keep asking. One of them goes, never the
    // newcomer, so that a network new to the host is always counted as new.
    // The one that goes counts as new at its next ask: it is drawn at
    // random, since forgetting the one kept longest (or asking most) would
    // forget, of networks asking in turn, the very one to ask next, and every
    // ask would count as new.
    by_network.erase(std::next(by_network.begin(), static_cast<std::ptrdiff_t>(random_.below(by_network.size()))));
  }
  Asking& fresh = by_network[network];
  fresh.sessions = TokenBucket(limits_.new_sessions_per_host_network, now);
  return fresh;
}

bool Directory::take_session_start(Peer& host_peer, Asking& asking, bool recent, base::TimePoint now) {
  // A network past its share takes nothing from the whole; one that has
  // asked lately leaves the reserve to those that haven't.
  const double keep = recent ? static_cast<double>(limits_.new_sessions_reserve) : 0;
  if (!asking.sessions.ready(now) || !host_peer.sessions.ready(now, keep)) return false;
  return asking.sessions.take(now) && host_peer.sessions.take(now);
}

void Directory::make_room(Peer& host_peer, base::TimePoint now) {
  std::vector<std::uint64_t> over;
  std::optional<std::uint64_t> oldest_idle;  // the oldest that has never carried a lane
  for (auto id : host_peer.sessions_held) {
    const Session& s = sessions_.at(id);
    if (ended(s, now)) {
      over.push_back(id);
    } else if (!s.carried && (!oldest_idle || s.granted < sessions_.at(*oldest_idle).granted)) {
      oldest_idle = id;
    }
  }
  if (over.empty() && oldest_idle) over.push_back(*oldest_idle);
  for (auto id : over) erase_session(id);
}

std::vector<ConnId> Directory::take_waiting(std::uint32_t code) {
  auto node = waiting_.extract(code);
  if (node.empty()) return {};
  for (ConnId conn : node.mapped()) {
    if (auto p = peers_.find(conn); p != peers_.end()) p->second.waits.erase(code);
  }
  return {node.mapped().begin(), node.mapped().end()};
}

std::optional<ConnId> Directory::route(ConnId from, std::uint64_t session_id) const {
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return std::nullopt;
  if (it->second.host == from) return it->second.controller;
  if (it->second.controller == from) return it->second.host;
  return std::nullopt;
}

void Directory::lane_opened(std::uint64_t session_id) {
  if (auto it = sessions_.find(session_id); it != sessions_.end()) {
    ++it->second.open_lanes;
    it->second.carried = true;
  }
}

void Directory::lane_closed(std::uint64_t session_id) {
  if (auto it = sessions_.find(session_id); it != sessions_.end() && it->second.open_lanes > 0) {
    --it->second.open_lanes;
  }
}

void Directory::erase_session(std::uint64_t id) {
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return;
  for (ConnId side : {it->second.host, it->second.controller}) {
    if (auto p = peers_.find(side); p != peers_.end()) p->second.sessions_held.erase(id);
  }
  sessions_.erase(it);
}

void Directory::end_session(std::uint64_t session_id) { erase_session(session_id); }

void Directory::give_up_code(ConnId conn) {
  if (auto p = peers_.find(conn); p != peers_.end()) release_code(conn, p->second, true, base::TimePoint{});
}

void Directory::disconnected(ConnId conn, base::TimePoint now) {
  auto pit = peers_.find(conn);
  if (pit == peers_.end()) return;
  Peer& peer = pit->second;
  release_code(conn, peer, false, now);
  for (auto id : std::vector<std::uint64_t>(peer.sessions_held.begin(), peer.sessions_held.end())) erase_session(id);
  for (std::uint32_t code : peer.waits) {
    if (auto w = waiting_.find(code); w != waiting_.end()) {
      w->second.erase(conn);
      if (w->second.empty()) waiting_.erase(w);
    }
  }
  if (auto a = addresses_.find(peer.network); a != addresses_.end() && a->second.connections > 0) {
    --a->second.connections;
  }
  peers_.erase(pit);
}

void Directory::expire(base::TimePoint now) {
  std::vector<std::uint32_t> old;
  for (const auto& [code, c] : codes_) {
    if (past_life(c, now)) old.push_back(code);
  }
  for (auto code : old) forget_code(code);
  // An address is remembered while it has connections or codes, and until
  // its buckets have refilled: reconnecting gives no fresh burst.
  std::erase_if(addresses_, [&](const auto& a) {
    return a.second.connections == 0 && a.second.codes.empty() && a.second.connects.full(now) &&
           a.second.new_codes.full(now) && a.second.writes.full(now);
  });
  std::erase_if(writes_by_prefix_, [&](const auto& p) { return p.second.full(now); });
}

std::string Directory::peer_name(ConnId conn) const {
  auto it = peers_.find(conn);
  return it == peers_.end() ? std::string() : it->second.info.name;
}

}  // namespace quillet::tools::relay
