// A seeded random run of the lane ledger at the relay's own bounds: an
// attacker of three prefixes (two networks each, eight connections a
// network) opens lanes between its connections and toward honest hosts,
// lets them fill as a receiver that acknowledges slowly would, keeps others
// open and idle, and reopens each lane the sweep cuts at once; from a
// fourth prefix its connections send no lane but make the relay hold bytes
// sent past a gap, up to their window, each back at once when closed.
// Beside it honest hosts copy files to readers on slow links, whose lanes
// hold what such a copy holds, and open a new lane for each file. A model of
// every lane, kept by the run itself, checks after every step that the relay
// holds no more than its bound, that no honest lane was cut or refused and
// no honest connection closed;
// a failure names the seed and the step.
#include "tools/relay/lane_ledger.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "quillet/base/random.hpp"

namespace quillet::tools::relay {
namespace {

constexpr std::uint64_t KiB = 1024;
// A lane's state, as the relay counts it, and the most an open lane toward
// a receiver that takes nothing holds.
constexpr std::uint64_t kState = 32 * KiB;
constexpr std::uint64_t kFull = kState + 448 * KiB;
// Lanes one connection sends at once (the relay's stream limit).
constexpr std::size_t kLanesPerConnection = 256;

struct ModelLane {
  ConnId from, to;
  std::uint64_t bytes;
  bool honest;
};

class LedgerSim {
 public:
  LedgerSim(std::uint64_t seed, bool aimed) : choose_(seed), seed_(seed), aimed_(aimed) {
    for (int p = 0; p < 3; ++p) {
      for (int n = 0; n < 2; ++n) {
        for (int c = 0; c < 8; ++c) attackers_.push_back(connect(fmt::format("10.{}.0.{}", p, n + 1)));
      }
    }
    // And a prefix of its own whose connections send no lane but leave
    // gaps in what they send.
    for (int n = 0; n < 4; ++n) {
      for (int c = 0; c < 32; ++c) holders_.push_back(connect(fmt::format("10.3.0.{}", n + 1)));
    }
    // Each honest host and reader on a prefix of its own.
    for (int i = 0; i < 12; ++i) {
      hosts_.push_back(connect(fmt::format("20.{}.0.1", i)));
      readers_.push_back(connect(fmt::format("30.{}.0.1", i)));
      // The session's control and bulk lanes, each way, idle.
      for (int k = 0; k < 2; ++k) {
        open(hosts_[i], readers_[i], kState, true);
        open(readers_[i], hosts_[i], kState, true);
      }
    }
  }

  void run(int steps) {
    for (step_ = 0; step_ < steps; ++step_) {
      SCOPED_TRACE(fmt::format("seed {}, aimed {}, step {}", seed_, aimed_, step_));
      honest_step();
      for (int i = 0; i < 40; ++i) hostile_step();
      // What the sweep cuts is reopened at once, from its sender to its
      // receiver, as far as the relay lets it.
      cut_now_.clear();
      sweep();
      for (auto [from, to] : cut_now_) open(from, to, kState, false);
      sweep();
      ASSERT_LE(total(), ledger_.bounds().in_all) << "the relay holds more than its bound";
      ASSERT_EQ(total(), ledger_.held());
      ASSERT_EQ(honest_cut_, 0u) << "an honest lane was cut";
      ASSERT_EQ(honest_refused_, 0u) << "an honest lane was refused";
      ASSERT_EQ(honest_closed_, 0u) << "an honest connection was closed";
      if (::testing::Test::HasFailure()) return;
    }
    EXPECT_GT(attacker_cut_, 0u) << "the attack reached the bound";
    EXPECT_GT(attacker_closed_, 0u) << "the attacker's buffers reached it too";
  }

 private:
  ConnId connect(const std::string& address) {
    const ConnId id = next_conn_++;
    addresses_[id] = address;
    ledger_.connected(id, boost::asio::ip::make_address(address), [this, id] { closed_now_.push_back(id); });
    return id;
  }
  // A connection the sweep closed comes back at once from its address,
  // as do the lanes it would reopen.
  void sweep() {
    (void)ledger_.sweep();
    for (const ConnId old : std::exchange(closed_now_, {})) {
      auto* among = &attackers_;
      auto it = std::find(among->begin(), among->end(), old);
      if (it == among->end()) {
        among = &holders_;
        it = std::find(among->begin(), among->end(), old);
      }
      if (it == among->end()) {
        ++honest_closed_;
        continue;
      }
      ++attacker_closed_;
      buffers_total_ -= buffers_[old];
      buffers_.erase(old);
      ledger_.disconnected(old);
      *it = connect(addresses_.at(old));
      for (auto& [from, to] : cut_now_) {
        if (from == old) from = *it;
        if (to == old) to = *it;
      }
    }
  }
  std::size_t pick(std::size_t n) { return static_cast<std::size_t>(choose_.below(n)); }

  void open(ConnId from, ConnId to, std::uint64_t bytes, bool honest) {
    if (sending_[from] >= kLanesPerConnection) return;  // its stream limit: it waits
    if (ledger_.admit(from, to) != LaneRefusal::none) {
      if (honest) ++honest_refused_;
      return;
    }
    auto known = std::make_shared<LaneLedger::LaneId>(0);
    *known = ledger_.opened(from, to, bytes, [this, known] {
      const auto it = lanes_.find(*known);
      ++(it->second.honest ? honest_cut_ : attacker_cut_);
      cut_now_.emplace_back(it->second.from, it->second.to);
      --sending_[it->second.from];
      lanes_.erase(it);
    });
    lanes_[*known] = {from, to, bytes, honest};
    ++sending_[from];
  }
  void close(LaneLedger::LaneId id) {
    auto it = lanes_.find(id);
    --sending_[it->second.from];
    lanes_.erase(it);
    ledger_.closed(id);
  }
  void set_buffers(ConnId id, std::uint64_t bytes) {
    buffers_total_ += bytes - buffers_[id];
    buffers_[id] = bytes;
    ledger_.buffers(id, bytes);
  }

  // Each reader takes its lanes at 100 KB/s: a file lane holds what its
  // relay keeps unsent for it and its sender's window, which rise and fall
  // as the reader takes them; a file ends now and then and the next begins.
  void honest_step() {
    std::vector<LaneLedger::LaneId> ids;
    for (const auto& [id, l] : lanes_) {
      if (l.honest && l.bytes > kState) ids.push_back(id);
    }
    for (auto id : ids) {
      auto& l = lanes_.at(id);
      if (pick(20) == 0) {
        const auto from = l.from, to = l.to;
        close(id);
        open(from, to, kState + (1 + pick(64)) * KiB, true);
        continue;
      }
      l.bytes = kState + pick(640) * KiB;
      ledger_.resize(id, l.bytes);
    }
    for (std::size_t i = 0; i < hosts_.size(); ++i) {
      if (files_[i] < 2 && pick(4) == 0) {
        open(hosts_[i], readers_[i], kState + 256 * KiB, true);
        ++files_[i];
      }
      set_buffers(hosts_[i], pick(64) * KiB);
    }
  }

  void hostile_step() {
    const std::size_t kind = pick(100);
    const ConnId from = attackers_[pick(attackers_.size())];
    if (kind < 40) {
      // A new lane, toward another of its connections or an honest host.
      ConnId to = attackers_[pick(attackers_.size())];
      if (pick(4) == 0) to = aimed_ ? hosts_[0] : hosts_[pick(hosts_.size())];
      if (to != from) open(from, to, kState + pick(8) * KiB, false);
    } else if (kind < 85) {
      // A lane of it fills, its receiver acknowledging a trickle.
      auto it = lanes_.lower_bound(pick(next_lane_guess()) + 1);
      if (it == lanes_.end() || it->second.honest) return;
      it->second.bytes = std::min(kFull, it->second.bytes + pick(256) * KiB);
      ledger_.resize(it->first, it->second.bytes);
    } else if (kind < 90) {
      auto it = lanes_.lower_bound(pick(next_lane_guess()) + 1);
      if (it != lanes_.end() && !it->second.honest) close(it->first);
    } else if (kind < 95) {
      set_buffers(from, pick(256) * KiB);
    } else {
      // Bytes past a gap the stack holds for a connection that sends no
      // lane, at most the connection's window.
      set_buffers(holders_[pick(holders_.size())], pick(8 * 1024 + 1) * KiB);
    }
  }
  LaneLedger::LaneId next_lane_guess() const { return lanes_.empty() ? 1 : lanes_.rbegin()->first; }

  std::uint64_t total() const {
    std::uint64_t sum = 0;
    for (const auto& [id, l] : lanes_) sum += l.bytes;
    return sum + buffers_total_;
  }

  base::SeededRandom choose_;
  std::uint64_t seed_;
  bool aimed_;
  int step_ = 0;
  LaneLedger ledger_;
  ConnId next_conn_ = 1;
  std::vector<ConnId> attackers_, holders_, hosts_, readers_;
  std::map<LaneLedger::LaneId, ModelLane> lanes_;
  std::map<ConnId, std::size_t> sending_;
  std::map<std::size_t, std::size_t> files_;
  std::map<ConnId, std::uint64_t> buffers_;
  std::uint64_t buffers_total_ = 0;
  std::vector<std::pair<ConnId, ConnId>> cut_now_;
  std::vector<ConnId> closed_now_;
  std::map<ConnId, std::string> addresses_;
  std::size_t honest_cut_ = 0, honest_refused_ = 0, attacker_cut_ = 0;
  std::size_t honest_closed_ = 0, attacker_closed_ = 0;
};

struct LedgerCase {
  std::uint64_t seed;
  bool aimed;  // the attacker's lanes toward honest hosts all go to one
};

void PrintTo(const LedgerCase& c, std::ostream* os) { *os << "seed " << c.seed << (c.aimed ? ", aimed" : ""); }

class LaneLedgerSim : public ::testing::TestWithParam<LedgerCase> {};

TEST_P(LaneLedgerSim, HonestSlowReadersKeepTheirLanesAndTheRelayItsBound) {
  LedgerSim(GetParam().seed, GetParam().aimed).run(1500);
}

INSTANTIATE_TEST_SUITE_P(SeedsAndAims, LaneLedgerSim,
                         ::testing::Values(LedgerCase{1, false}, LedgerCase{2, true}, LedgerCase{3, false}, LedgerCase{4, true}),
                         [](const ::testing::TestParamInfo<LedgerCase>& p) {
                           return fmt::format("seed{}{}", p.param.seed, p.param.aimed ? "_aimed" : "");
                         });

}  // namespace
}  // namespace quillet::tools::relay

namespace quillet::tools::relay {
namespace {

// The relay's own bounds, a sweep every 250 ms: 1,000 prefixes connected and
// idle, and one address whose small connections each make the relay hold
// what the reading bound lets bytes past gaps hold (up to 16 MiB), past the
// relay's bound together, each back at once as the sweep closes it. From
// another /24 a host copies 48 files of 256 KiB to a reader, 16 at once,
// which takes them at 100 KB/s: a file's lane holds its state and what the
// reader has not yet taken of it, and ends once taken, the next opened. The
// copy is whole, with no lane refused or cut, and the relay within its
// bound after each sweep.
TEST(LaneLedgerSimAtItsBound, AnHonestCopyBesideOneAddressPastTheBoundAndIdlePrefixesIsWhole) {
  constexpr std::uint64_t MiB = KiB * KiB;
  constexpr int kFiles = 48, kAtOnce = 16;
  constexpr std::uint64_t kFile = 256 * KiB, kTakenAStep = 25'000;  // 100 KB/s, a sweep every 250 ms
  base::SeededRandom choose(5);
  LaneLedger ledger;
  ConnId next = 1;
  for (int p = 0; p < 1000; ++p) {
    ledger.connected(next++, boost::asio::ip::make_address(fmt::format("100.{}.{}.1", p / 256, p % 256)));
  }
  std::vector<ConnId> closed_now;
  std::vector<ConnId> attackers;
  const auto attacker = [&] {
    const ConnId id = next++;
    ledger.connected(id, boost::asio::ip::make_address("10.0.0.1"), [&closed_now, id] { closed_now.push_back(id); });
    return id;
  };
  for (int c = 0; c < 200; ++c) attackers.push_back(attacker());
  const ConnId host = next++, reader = next++;
  ledger.connected(host, boost::asio::ip::make_address("20.0.0.1"));
  ledger.connected(reader, boost::asio::ip::make_address("20.0.1.1"));

  struct File {
    LaneLedger::LaneId lane;
    std::uint64_t unread;
  };
  std::deque<File> open;
  int opened = 0, whole = 0, refused = 0, cut = 0;
  std::size_t attackers_closed = 0, steps_past = 0;
  for (int step = 0; whole < kFiles && step < 10'000; ++step) {
    SCOPED_TRACE(fmt::format("step {}", step));
    // The attacker's connections fill again before the copy's next lanes.
    for (const ConnId a : attackers) ledger.buffers(a, choose.below(16 * MiB + 1));
    steps_past += ledger.held() > ledger.bounds().in_all;
    while (static_cast<int>(open.size()) < kAtOnce && opened < kFiles) {
      if (ledger.admit(host, reader) != LaneRefusal::none) {
        ++refused;
        break;
      }
      open.push_back({ledger.opened(host, reader, kState + kFile, [&cut] { ++cut; }), kFile});
      ++opened;
    }
    // The reader takes the oldest file first.
    for (std::uint64_t taken = kTakenAStep; taken > 0 && !open.empty();) {
      File& f = open.front();
      const std::uint64_t now = std::min(taken, f.unread);
      f.unread -= now;
      taken -= now;
      if (f.unread > 0) {
        ledger.resize(f.lane, kState + f.unread);
        continue;
      }
      ledger.closed(f.lane);
      open.pop_front();
      ++whole;
    }
    (void)ledger.sweep();
    ASSERT_LE(ledger.held(), ledger.bounds().in_all);
    ASSERT_EQ(refused, 0) << "a lane of the copy was refused";
    ASSERT_EQ(cut, 0) << "a lane of the copy was cut";
    for (const ConnId gone : std::exchange(closed_now, {})) {
      ++attackers_closed;
      ledger.disconnected(gone);
      std::erase(attackers, gone);
      attackers.push_back(attacker());
    }
  }
  EXPECT_EQ(whole, kFiles);
  EXPECT_GT(attackers_closed, 100u);
  EXPECT_GT(steps_past, 400u) << "the attack kept the relay past its bound";
}

}  // namespace
}  // namespace quillet::tools::relay
