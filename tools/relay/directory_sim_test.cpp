// A seeded random run of the directory and the connection admission on a
// manual clock: honest hosts register, leave, come back after a blip or a
// long absence, an office of 100 comes and goes behind one address, big
// sites come and go and the relay restarts from its store; meanwhile
// attackers ask new codes from one network or from many networks of one
// prefix, take their codes back into honest addresses, claim the numbers
// they watched or chose, churn connections and hold all the connections
// they may from a few prefixes. A model of what the relay told each
// registration and connection checks the README's promises after every
// registration and every step; a failure names the seed and the step.
#include "tools/relay/code_store.hpp"
#include "tools/relay/connection_limits.hpp"
#include "tools/relay/testing/networks.hpp"
#include "tools/relay/directory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

namespace quillet::tools::relay {
namespace {

using namespace std::chrono_literals;
using proto::PeerRole;
using proto::RelayRefusal;

Address address(const std::string& text) { return boost::asio::ip::make_address(text); }

// What the model knows of a code the relay gave.
struct Given {
  Secret16 secret{};
  Address asked_by;  // the network of the registration that made it
  const char* past_bound = nullptr;
  bool session_only = false;
  bool persistent = true;
  std::optional<ConnId> host;
  base::TimePoint offline_since{};
};

struct Conn {
  Address from;
  std::optional<std::size_t> honest;  // the honest host it is, if any
  std::optional<std::uint32_t> code;
  bool proved = false;  // its code taken back with its secret
};

struct Host {
  std::string from;
  bool persistent = true;
  std::optional<Registration> creds;
  std::optional<ConnId> conn;
};

using testing::network_in;

// The connection side: the relay's admission, the model's own count of the
// connections it holds, and holders that come, top up and go in bulk: big
// honest sites, and attackers from a few prefixes (one of them a network
// beside the offices) that take all they may. Its promises, checked against
// the model's count and never the relay's reasons:
//  - a newcomer from a prefix that holds none is answered until the table
//    is full;
//  - whoever is refused short of a full table, everyone holding at least as
//    much (as a network, and as a prefix) is refused too;
//  - a site of a tenth of the table arriving while it is at most a quarter
//    full gets every connection;
//  - an honest host is refused only while the table is over half full.
class Admission {
 public:
  Admission(std::uint64_t seed, ConnectionBounds bounds) : bounds_(bounds), choose_(seed), limits_(bounds) {
    const std::size_t site = bounds.in_all / 10;
    holders_ = {
        {"an office behind one address", true, address("198.18.0.1"), 1, site},
        {"a site on 8 addresses of a /24", true, address("198.18.1.1"), 8, site},
        {"a site of 100 /64s of a /48", true, address("2001:db8:5::1"), 100, site},
        {"an attacker's /24", false, address("100.64.200.1"), 254, SIZE_MAX},
        {"an attacker's /48", false, address("2001:db8:b0::1"), 1024, SIZE_MAX},
        {"an attacker's /64", false, address("2001:db8:b1::1"), 1, SIZE_MAX},
        {"an attacker beside the offices", false, address("192.0.2.200"), 1, SIZE_MAX},
    };
  }

  bool connect(const Address& from, bool honest) {
    const Address network = network_of(from);
    const Address prefix = prefix_of(network);
    if (limits_.admit(from) == ConnectionRefusal::none) {
      ++held_;
      ++by_prefix_[prefix].networks[network];
      ++by_prefix_[prefix].holds;
      return true;
    }
    if (held_ >= bounds_.in_all) return false;
    EXPECT_FALSE(honest && held_ * 2 <= bounds_.in_all)
        << "an honest host from " << from.to_string() << " was refused with " << held_ << " connections held";
    // Everyone holding at least as much is held back too: in each prefix
    // holding as much, the network holding least of those holding as much.
    const Prefix none;
    const auto it = by_prefix_.find(prefix);
    const Prefix& own = it == by_prefix_.end() ? none : it->second;
    const std::size_t n = count(own.networks, network);
    for (const auto& [other_prefix, other] : by_prefix_) {
      if (other.holds < own.holds) continue;
      const std::pair<const Address, std::size_t>* least = nullptr;
      for (const auto& net : other.networks) {
        if (net.second >= n && (!least || net.second < least->second)) least = &net;
      }
      if (!least) continue;
      EXPECT_NE(limits_.admit(least->first, false), ConnectionRefusal::none)
          << least->first.to_string() << " holding " << least->second << " of " << other.holds
          << " is answered, " << from.to_string() << " holding " << n << " of " << own.holds << " is not";
    }
    return false;
  }

  void disconnect(const Address& from) {
    const Address network = network_of(from);
    limits_.release(from);
    --held_;
    const auto it = by_prefix_.find(prefix_of(network));
    take_one(it->second.networks, network);
    if (--it->second.holds == 0) by_prefix_.erase(it);
  }

  // The relay restarted: it holds nothing, and the holders come back at
  // once, the attackers first.
  void restart() {
    limits_ = ConnectionLimits(bounds_);
    held_ = 0;
    by_prefix_.clear();
    for (auto& h : holders_) h.held.clear();
    for (bool honest : {false, true}) {
      for (auto& h : holders_) {
        if (h.present && h.honest == honest) arrive(h);
      }
    }
  }

  // A holder comes or tops up, lets some or all of its connections go; a
  // newcomer is answered whenever the table has room.
  void step() {
    Holder& h = holders_[choose_.below(holders_.size())];
    switch (choose_.below(4)) {
      case 0:
      case 1:
        h.present = true;
        arrive(h);
        break;
      case 2:
        leave(h, h.held.size() / 2);
        break;
      default:
        h.present = false;
        leave(h, h.held.size());
    }
    const auto newcomer = limits_.admit(address("192.88.99.1"), false);
    EXPECT_EQ(newcomer, held_ < bounds_.in_all ? ConnectionRefusal::none : ConnectionRefusal::full)
        << "a newcomer, with " << held_ << " held";
  }

 private:
  struct Holder {
    const char* name;
    bool honest;
    Address base;
    std::size_t spread;  // networks of base's prefix it comes from
    std::size_t most;    // connections it asks for at most
    std::vector<Address> held = {};
    bool present = false;
  };

  struct Prefix {
    std::size_t holds = 0;
    std::map<Address, std::size_t> networks;  // what each holds
  };

  static std::size_t count(const std::map<Address, std::size_t>& m, const Address& key) {
    auto it = m.find(key);
    return it == m.end() ? 0 : it->second;
  }
  static void take_one(std::map<Address, std::size_t>& m, const Address& key) {
    if (auto it = m.find(key); it != m.end() && --it->second == 0) m.erase(it);
  }

  void arrive(Holder& h) {
    const bool room = held_ * 4 <= bounds_.in_all;
    const bool whole = h.held.empty();
    while (h.held.size() < h.most) {
      const Address from = network_in(h.base, h.held.size() % h.spread);
      if (!connect(from, false)) break;
      h.held.push_back(from);
    }
    if (h.honest && room && whole) {
      EXPECT_EQ(h.held.size(), h.most) << h.name << " arriving on a relay with room";
    }
  }
  void leave(Holder& h, std::size_t how_many) {
    for (std::size_t i = 0; i < how_many && !h.held.empty(); ++i) {
      disconnect(h.held.back());
      h.held.pop_back();
    }
  }

  ConnectionBounds bounds_;
  base::SeededRandom choose_;
  ConnectionLimits limits_;
  std::size_t held_ = 0;
  std::map<Address, Prefix> by_prefix_;  // the model's count
  std::vector<Holder> holders_;
};

class Sim {
 public:
  Sim(std::uint64_t seed, Limits limits, std::uint32_t last_code, ConnectionBounds connections)
      : limits_(limits), last_code_(last_code), choose_(seed), seed_(seed), admission_(seed * 31 + 7, connections) {
    // The store's clock is the run's: it moves as now_ does.
    auto store = CodeStore::open(":memory:", clock_);
    EXPECT_TRUE(store) << store.error().chain_text();
    if (store) store_ = std::move(*store);
    restart_relay();
    // Honest hosts: alone on their addresses (neighbours in a /24 and in the
    // attackers' /24), two offices of 100, one sharing its address with an
    // attacker, and an IPv6 office.
    for (int i = 0; i < 40; ++i) hosts_.push_back({fmt::format("10.0.0.{}", i + 1), i % 5 != 0});
    for (int i = 0; i < 20; ++i) hosts_.push_back({fmt::format("100.64.1.{}", i + 1), true});
    for (const char* office : {"192.0.2.7", "192.0.2.8", "2001:db8:ff:1::7"}) {
      offices_.push_back(office);
      for (int i = 0; i < 100; ++i) hosts_.push_back({office, i % 10 != 0});
    }
  }

  void run(int steps) {
    for (step_ = 0; step_ < steps && !::testing::Test::HasFailure(); ++step_) {
      SCOPED_TRACE(fmt::format("seed {}, step {}", seed_, step_));
      // A step's changes are written in one transaction, as a sweep's are.
      store_->begin();
      one_step();
      store_->commit();
      admission_.step();
      check_bounds();
    }
  }

 private:
  // --- the relay, and the model's view of it -------------------------------

  // A new relay, which knows every code its store kept: each held as
  // before, a host that was online having left now; codes kept only for
  // their connections are gone with them.
  void restart_relay() {
    dir_random_ = std::make_unique<base::SeededRandom>(seed_ * 7919 + restarts_++);
    dir_ = std::make_unique<Directory>(*dir_random_, limits_, Directory::kFirstCode, last_code_);
    store_->commit();  // the step's changes so far
    ASSERT_TRUE(store_->restore(*dir_));
    (void)dir_->settle(0s, now_);  // the run's clock is right: seen to run at once
    store_->begin();
    admission_.restart();
    conns_.clear();
    std::vector<std::uint32_t> gone;
    for (auto& [code, g] : given_) {
      if (g.host && g.session_only) {
        gone.push_back(code);
      } else if (g.host) {
        g.host.reset();
        g.offline_since = now_;
      }
    }
    for (auto code : gone) forget_given(code);
    fresh_asked_.clear();
    for (auto& h : hosts_) h.conn.reset();
  }

  [[nodiscard]] base::Duration hold(const Given& g) const {
    return g.persistent && !g.past_bound ? limits_.offline_code_life : limits_.freed_code_hold;
  }
  // Whether the relay must still hold `code` for its secret.
  [[nodiscard]] bool held(const Given& g) const {
    return g.host || (!g.session_only && now_ <= g.offline_since + hold(g));
  }
  [[nodiscard]] bool held(std::uint32_t code) const {
    auto it = given_.find(code);
    return it != given_.end() && held(it->second);
  }

  std::optional<ConnId> connect(const std::string& from, PeerRole role, std::optional<std::size_t> honest = {}) {
    const Address a = address(from);
    if (!admission_.connect(a, honest.has_value())) return std::nullopt;
    const ConnId c = next_conn_++;
    dir_->hello(c, {"desk", "Debian", role, a}, now_);
    conns_[c] = Conn{a, honest, std::nullopt, false};
    return c;
  }

  void disconnect(ConnId c) {
    auto it = conns_.find(c);
    if (it == conns_.end()) return;
    dir_->disconnected(c, now_);
    admission_.disconnect(it->second.from);
    if (it->second.code) let_go(*it->second.code, c, false);
    if (it->second.honest) hosts_[*it->second.honest].conn.reset();
    conns_.erase(it);
  }

  // The model's codes, indexed by what counts them.
  void add_given(std::uint32_t code, const Given& g) {
    forget_given(code);
    given_[code] = g;
    secrets_[code] = g.secret;
    if (!g.past_bound) {
      kept_by_network_[g.asked_by].insert(code);
      kept_by_prefix_[prefix_of(g.asked_by)].insert(code);
    }
    if (short_hold(g)) short_by_prefix_[prefix_of(g.asked_by)].insert(code);
  }
  void forget_given(std::uint32_t code) {
    auto it = given_.find(code);
    if (it == given_.end()) return;
    const Address prefix = prefix_of(it->second.asked_by);
    if (!it->second.past_bound) {
      kept_by_network_[it->second.asked_by].erase(code);
      kept_by_prefix_[prefix].erase(code);
    } else if (!it->second.session_only) {
      short_by_prefix_[prefix].erase(code);
    }
    given_.erase(it);
  }
  // Forgets what the relay holds no more.
  void prune() {
    std::vector<std::uint32_t> over;
    for (const auto& [code, g] : given_) {
      if (!held(g)) over.push_back(code);
    }
    for (auto code : over) forget_given(code);
  }
  std::size_t held_of(const std::map<Address, std::set<std::uint32_t>>& index, const Address& key) const {
    auto it = index.find(key);
    if (it == index.end()) return 0;
    return static_cast<std::size_t>(
        std::count_if(it->second.begin(), it->second.end(), [&](auto c) { return held(c); }));
  }

  // The model of a connection giving up its code: forgotten, or offline.
  void let_go(std::uint32_t code, ConnId c, bool forget) {
    auto g = given_.find(code);
    if (g == given_.end() || g->second.host != c) return;
    if (forget || g->second.session_only) {
      forget_given(code);
    } else {
      g->second.host.reset();
      g->second.offline_since = now_;
    }
  }

  // Registers on `c` and checks the answer against the promises.
  std::optional<Registration> reg(ConnId c, const std::optional<Registration>& creds, bool persistent) {
    Conn& conn = conns_.at(c);
    const Address network = network_of(conn.from);
    const bool was_held = creds && held(creds->code);
    const bool proves = was_held && given_.at(creds->code).secret == creds->secret;
    auto answer = dir_->register_host(c, creds, persistent, false, now_);
    if (!std::holds_alternative<Registration>(answer)) {
      ADD_FAILURE() << "a registration from " << conn.from.to_string() << " was refused";
      return std::nullopt;
    }
    const auto r = std::get<Registration>(answer);
    // The connection's previous code, unless it is the same: forgotten
    // unless proved.
    if (conn.code && *conn.code != r.code) let_go(*conn.code, c, !conn.proved);
    const bool same_as_before = conn.code == r.code;
    // A code may be held longer than the model says (a host's leaving past
    // its network's writes is held from a restart on), but only ever for
    // the secret it was given with.
    const bool its_secret = creds && secrets_.contains(creds->code) && secrets_.at(creds->code) == creds->secret;
    if (creds && r.code == creds->code && !same_as_before) {
      EXPECT_TRUE(proves || its_secret) << r.code << " went to a registration naming it without its secret, from "
                          << conn.from.to_string();
    }

    if (held(r.code) && !same_as_before) {
      EXPECT_TRUE(proves && creds->code == r.code)
          << r.code << ", held for another, went to a registration from " << conn.from.to_string();
      Given& g = given_.at(r.code);
      // A take-back keeps its kind of hold, never a longer one, but that a
      // persistent host's short hold is kept once its bounds have room, as
      // a new code (which the bounds' checks below see).
      const bool may_keep = short_hold(g) && g.persistent && persistent;
      if (may_keep) ++fresh_asked_[g.asked_by];
      if (may_keep && !r.past_bound) {
        short_by_prefix_[prefix_of(g.asked_by)].erase(r.code);
        kept_by_network_[g.asked_by].insert(r.code);
        kept_by_prefix_[prefix_of(g.asked_by)].insert(r.code);
        g.past_bound = nullptr;
        touched_.insert(g.asked_by);
      }
      EXPECT_STREQ(r.past_bound, g.past_bound);
      EXPECT_EQ(r.session_only != nullptr, g.session_only);
      g.persistent = g.persistent && persistent;
      if (g.host && conns_.contains(*g.host)) conns_.at(*g.host).code.reset();
      g.host = c;
      conn.proved = true;
    } else if (!same_as_before) {
      EXPECT_FALSE(proves) << "its host, with its secret, got another code than " << creds->code;
      ++fresh_asked_[network];
      check_new(network, r);
      touched_.insert(network);
      add_given(r.code, Given{r.secret, network, r.past_bound, r.session_only != nullptr, persistent, c, {}});
      conn.proved = false;
    }
    conn.code = r.code;
    return r;
  }

  // A new code is past a bound, or without a short hold, only at that bound.
  void check_new(const Address& network, const Registration& r) {
    if (r.past_bound == kNewCodesTooFast) {
      if (!attackers_.contains(network)) {
        EXPECT_GT(fresh_asked_[network], limits_.new_codes_per_address.burst)
            << network.to_string() << " is past its rate before its burst is spent";
      }
    }
    if (r.past_bound == kNetworkFull) {
      EXPECT_GE(held_of(kept_by_network_, network), limits_.codes_per_address);
    }
    if (r.session_only == kPrefixShortHoldsFull) {
      EXPECT_GE(held_of(short_by_prefix_, prefix_of(network)), limits_.short_holds_per_prefix);
    }
    if (r.session_only == kShortHoldsFull) {
      std::size_t all = 0;
      for (const auto& [prefix, codes] : short_by_prefix_) all += held_of(short_by_prefix_, prefix);
      EXPECT_GE(all, limits_.short_holds);
    }
  }

  static bool short_hold(const Given& g) { return g.past_bound && !g.session_only; }

  // Counts never exceed their bounds: the relay's, and those of each
  // network that was given a new code in the step, and of its prefix.
  void check_bounds() {
    EXPECT_LE(dir_->kept_count(), limits_.codes_in_all);
    EXPECT_LE(dir_->short_hold_count(), limits_.short_holds);
    std::set<Address> prefixes;  // each counted once, however many of its networks were touched
    for (const Address& network : touched_) {
      EXPECT_LE(held_of(kept_by_network_, network), limits_.codes_per_address) << network.to_string();
      prefixes.insert(prefix_of(network));
    }
    for (const Address& prefix : prefixes) {
      EXPECT_LE(held_of(kept_by_prefix_, prefix), limits_.codes_per_prefix) << prefix.to_string();
      EXPECT_LE(held_of(short_by_prefix_, prefix), limits_.short_holds_per_prefix) << prefix.to_string();
    }
    touched_.clear();
  }

  // What a controller finds at a code held for an offline host: the host
  // offline, never another.
  void probe() {
    const auto from = fmt::format("198.18.{}.{}", probes_ / 200 % 200, probes_ % 200 + 1);
    ++probes_;
    const ConnId c = next_conn_++;
    dir_->hello(c, {"laptop", "Debian", PeerRole::Controller, address(from)}, now_);
    for (int i = 0; i < 4; ++i) {
      const Host& h = hosts_[pick(hosts_.size())];
      if (!h.creds || !held(h.creds->code) || given_.at(h.creds->code).secret != h.creds->secret || h.conn) continue;
      auto r = dir_->connect(c, h.creds->code, now_);
      ASSERT_TRUE(std::holds_alternative<RelayRefusal>(r));
      EXPECT_EQ(std::get<RelayRefusal>(r), RelayRefusal::HostOffline) << h.creds->code;
    }
    dir_->disconnected(c, now_);
  }

  // --- honest hosts ----------------------------------------------------------

  // Host `i` comes, with its code and secret when it has them.
  void come(std::size_t i) {
    Host& h = hosts_[i];
    if (h.conn) return;
    const auto c = connect(h.from, PeerRole::Host, i);
    if (!c) return;
    h.conn = c;
    const bool own = h.creds && held(h.creds->code) && given_.at(h.creds->code).secret == h.creds->secret;
    auto r = reg(*c, h.creds, h.persistent);
    if (!r) return;
    if (own) {
      EXPECT_EQ(r->code, h.creds->code) << "host " << i << " lost its held number";
    }
    h.creds = *r;
  }

  void leave(std::size_t i) {
    if (hosts_[i].conn) disconnect(*hosts_[i].conn);
  }

  std::size_t online_at(const std::string& from) const {
    return static_cast<std::size_t>(
        std::count_if(hosts_.begin(), hosts_.end(), [&](const Host& h) { return h.conn && h.from == from; }));
  }

  // --- attackers -------------------------------------------------------------

  // An attacker's connection from `from`: registers (with `creds`), and
  // leaves unless told to stay.
  std::optional<Registration> attack(const std::string& from, const std::optional<Registration>& creds = {},
                                     bool stay = false) {
    attackers_.insert(network_of(address(from)));
    const auto c = connect(from, PeerRole::Host);
    if (!c) return std::nullopt;
    auto r = reg(*c, creds, true);
    if (!stay) disconnect(*c);
    return r;
  }

  std::string attacker_v4(std::size_t prefix, std::size_t host) const {
    return fmt::format("100.64.{}.{}", prefix, 100 + host % 150);
  }
  std::string attacker_v6(std::size_t prefix, std::size_t network) const {
    return fmt::format("2001:db8:a{:x}:{:x}::1", prefix, network);
  }

  // --- steps -----------------------------------------------------------------

  std::size_t pick(std::size_t n) { return static_cast<std::size_t>(choose_.below(n)); }
  void pass(base::Duration d) {
    now_ += d;
    clock_.advance(d);
    // The server sweeps once a minute; every ten is enough here, the
    // directory forgets what is past its hold as it meets it too.
    if (now_ - last_sweep_ >= 10min) {
      dir_->expire(now_);
      prune();
      last_sweep_ = now_;
    }
  }
  base::Duration ms(std::uint64_t lo, std::uint64_t hi) {
    return std::chrono::milliseconds(lo + choose_.below(hi - lo + 1));
  }

  void one_step() {
    const std::size_t kind = pick(100);
    if (kind < 18) {  // an honest host comes
      const std::size_t i = pick(hosts_.size());
      if (online_at(hosts_[i].from) < 40) come(i);
    } else if (kind < 32) {  // one leaves
      leave(pick(hosts_.size()));
    } else if (kind < 42) {  // a blip: watchers claim its number meanwhile
      const std::size_t i = pick(hosts_.size());
      if (!hosts_[i].conn || !hosts_[i].creds) return;
      leave(i);
      auto forged = *hosts_[i].creds;
      forged.secret[pick(16)] ^= 0x21;
      pass(ms(100, 1500));
      (void)attack(attacker_v4(1, pick(150)), forged);
      pass(ms(100, 1500));
      (void)attack(attacker_v6(pick(4), pick(64)), forged);
      pass(ms(100, 2000));
      come(i);
    } else if (kind < 48) {  // the co-located attacker spends its address's burst
      const auto c = connect(offices_[0], PeerRole::Host);
      attackers_.insert(network_of(address(offices_[0])));
      if (!c) return;
      for (int i = 0; i < 70; ++i) (void)reg(*c, std::nullopt, true);
      disconnect(*c);
    } else if (kind < 56) {  // new codes from one network, kept as stock
      const std::string from = pick(2) ? attacker_v4(1 + pick(3), pick(6)) : attacker_v6(pick(4), pick(6));
      for (int i = 0, n = 8 + static_cast<int>(pick(64)); i < n; ++i) {
        if (auto r = attack(from)) stock_.push_back(*r);
      }
    } else if (kind < 62) {  // many networks of one prefix, new codes and claims of unknown numbers
      const std::size_t prefix = pick(6);
      for (int n = 0; n < 16; ++n) {
        for (int i = 0; i < 4; ++i) {
          std::optional<Registration> claim;
          if (pick(2)) {
            const auto number = Directory::kFirstCode + pick(last_code_ - Directory::kFirstCode);
            claim = Registration{static_cast<std::uint32_t>(number), {}};
          }
          if (auto r = attack(attacker_v6(prefix, pick(4096)), claim)) stock_.push_back(*r);
        }
      }
    } else if (kind < 68) {  // stock taken back into honest addresses
      if (stock_.empty()) return;
      const std::string victim = hosts_[pick(hosts_.size())].from;
      for (int i = 0; i < 32; ++i) (void)attack(victim, stock_[pick(stock_.size())]);
    } else if (kind < 74) {  // claims of the numbers watched, forged
      for (int i = 0; i < 32; ++i) {
        const Host& h = hosts_[pick(hosts_.size())];
        if (!h.creds) continue;
        auto forged = *h.creds;
        forged.secret[0] ^= 0x80;
        (void)attack(pick(2) ? attacker_v4(2, pick(150)) : attacker_v6(5, pick(4096)), forged);
      }
    } else if (kind < 80) {  // a connection flood from one prefix: hosts registering, controllers asking
      const std::size_t prefix = 10 + pick(limits_.short_holds / limits_.short_holds_per_prefix + 2);
      std::vector<ConnId> flood;
      for (int i = 0; i < 200; ++i) {
        const auto from =
            pick(2) ? fmt::format("100.64.{}.{}", prefix, 1 + pick(254)) : attacker_v6(prefix, pick(65536));
        attackers_.insert(network_of(address(from)));
        const bool host = pick(4) != 0;
        const auto c = connect(from, host ? PeerRole::Host : PeerRole::Controller);
        if (!c) continue;
        flood.push_back(*c);
        if (host) {
          (void)reg(*c, std::nullopt, true);
        } else if (const Host& h = hosts_[pick(hosts_.size())]; h.creds) {
          (void)dir_->connect(*c, h.creds->code, now_);
        }
      }
      for (ConnId c : flood) disconnect(c);
    } else if (kind < 84) {  // an office comes and goes, every 0.3 s
      const std::string& office = offices_[pick(offices_.size())];
      for (std::size_t i = 0; i < hosts_.size(); ++i) {
        if (hosts_[i].from != office || hosts_[i].conn) continue;
        come(i);
        leave(i);
        pass(300ms);
      }
    } else if (kind < 86) {  // the relay restarts; the hosts online come back within 30 s
      std::vector<std::size_t> online;
      for (std::size_t i = 0; i < hosts_.size(); ++i) {
        if (hosts_[i].conn) online.push_back(i);
      }
      restart_relay();
      for (std::size_t i : online) {
        come(i);
        pass(30s / std::max<std::size_t>(online.size(), 1));
      }
    } else if (kind < 98) {  // time passes
      pass(ms(50, 20'000));
    } else {  // a long while
      pass(pick(2) ? limits_.freed_code_hold + ms(0, 60'000) : std::chrono::hours(24 * (1 + pick(40))));
    }
    probe();
  }

  Limits limits_;
  std::uint32_t last_code_;
  base::ManualClock clock_;
  std::unique_ptr<CodeStore> store_;
  base::SeededRandom choose_;
  std::uint64_t seed_;
  std::unique_ptr<base::SeededRandom> dir_random_;
  std::unique_ptr<Directory> dir_;
  Admission admission_;
  base::TimePoint now_ = clock_.now();
  std::unordered_map<std::uint32_t, Secret16> secrets_;  // the last secret each code was given with
  base::TimePoint last_sweep_ = now_;
  int step_ = 0;
  std::uint64_t restarts_ = 0, probes_ = 0;
  ConnId next_conn_ = 1;
  std::map<ConnId, Conn> conns_;
  std::unordered_map<std::uint32_t, Given> given_;
  std::map<Address, std::set<std::uint32_t>> kept_by_network_;  // kept codes, by the network that asked
  std::map<Address, std::set<std::uint32_t>> kept_by_prefix_;
  std::map<Address, std::set<std::uint32_t>> short_by_prefix_;  // short holds, by prefix
  std::set<Address> touched_;  // networks given a new code in this step
  std::map<Address, std::size_t> fresh_asked_;  // new codes each network asked since the restart
  std::set<Address> attackers_;                 // networks an attacker used
  std::vector<Host> hosts_;
  std::vector<std::string> offices_;
  std::vector<Registration> stock_;
};

}  // namespace
}  // namespace quillet::tools::relay

namespace quillet::tools::relay {
namespace {

// Limits small enough that every bound is met often: the kept codes in all
// and per prefix, the short holds in all and per prefix, in a code space of
// 10,000.
Limits tight() {
  Limits l;
  l.codes_per_address = 128;
  l.codes_per_prefix = 300;
  l.codes_in_all = 3000;
  l.short_holds = 400;
  l.short_holds_per_prefix = 64;
  return l;
}

// Each case and seed is a test of its own, so that each runs (and is timed)
// apart.
struct SimCase {
  const char* name;
  bool tight;
  std::uint64_t seed;
};

class DirectorySimulation : public ::testing::TestWithParam<SimCase> {};

TEST_P(DirectorySimulation, EveryPromiseHoldsThroughHonestHostsAndAttackers) {
  const SimCase& c = GetParam();
  Sim sim(c.seed, c.tight ? tight() : Limits{}, c.tight ? Directory::kFirstCode + 9'999 : Directory::kLastCode,
          {.in_all = c.tight ? std::size_t{2000} : ConnectionBounds{}.in_all});
  sim.run(2000);
}

INSTANTIATE_TEST_SUITE_P(Seeds, DirectorySimulation,
                         ::testing::Values(SimCase{"Defaults1", false, 1}, SimCase{"Defaults2", false, 2},
                                           SimCase{"Tight1", true, 1}, SimCase{"Tight2", true, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillet::tools::relay
