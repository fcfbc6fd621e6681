/*
 * Keeps the books on lanes that wait for their receivers and decides which to cut and which new
 * ones to refuse. A wait is filed under its session's direction and also counted for its receiver,
 * whose progress moves separately. The sweep and the admission check measure both against the
 * limits, while the counts of carried lanes tell whether a sender has several sessions. A cut wait
 * stays filed until it is ended, but its emptied callback keeps it out of every sum. Time comes
 * from the caller, and nothing here locks.
 */
#include "tools/relay/lane_budget.hpp"

#include <algorithm>
#include <set>

namespace quillet::tools::relay {

std::uint64_t LaneBudget::window_bound(std::uint64_t first, std::uint64_t max, std::uint64_t read) {
  // Comparing with half of max first keeps the doubling from overflowing. With first 256 KiB and
  // max 1 MiB, 200 KiB read gives 400 KiB, 600 KiB read gives max, and 9 bytes read leave first.
  const std::uint64_t grown = read > max / 2 ? max : 2 * read;
  return std::max(first, std::min(max, grown));
}

bool LaneBudget::stalled(const LaneKey& key, const Wait& w, base::TimePoint now) const {
  if (!w.cut) return false;
  auto r = receivers_.find(key.to);
  // The later of the two counts: for a wait begun at 0 s whose receiver last took bytes at 10 s, a
  // limit of 5 s is reached at 15 s.
  const base::TimePoint since = r == receivers_.end() ? w.since : std::max(w.since, r->second.progress);
  return now - since >= limits_.stalled_after;
}

// Emptied before the call, so it runs once. Calling an empty function would throw, so callers
// first check with stalled or held, which are both false without a callback.
void LaneBudget::cut(Wait& w) { std::exchange(w.cut, nullptr)(); }

bool LaneBudget::admit(const LaneKey& key, base::TimePoint now) const {
  if (limits_.lanes == 0) return true;
  auto it = waits_.find(key);
  if (it == waits_.end()) return true;
  std::size_t lanes = 0;
  std::uint64_t bytes = 0;
  // Whether this session itself has a lane that has waited long; only then can the sender's bound
  // refuse it.
  bool holds = false;
  for (const auto& [id, w] : it->second) {
    holds = holds || held(w, now);
    if (!stalled(key, w, now)) continue;
    ++lanes;
    bytes += w.held;
  }
  // With limits of 3 lanes and 1000 bytes, stalled lanes of 400 and 599 leave room, while 400 and
  // 600 do not.
  if (lanes > 0 && (lanes >= limits_.lanes || bytes >= limits_.stalled_bytes)) return false;
  // A session whose lanes don't wait long keeps its share.
  return !holds || !shared(key.from) || sender_held_bytes(key.from, now) < limits_.sender_held_bytes;
}

std::uint64_t LaneBudget::held_bytes(const Waits& waits, base::TimePoint now) const {
  std::uint64_t bytes = 0;
  for (const auto& [id, w] : waits) {
    if (held(w, now)) bytes += w.holds;
  }
  return bytes;
}

std::uint64_t LaneBudget::sender_held_bytes(std::uint64_t from, base::TimePoint now) const {
  std::uint64_t bytes = 0;
  // Keys sort by session first, so one sender's entries are not adjacent and the whole map is
  // walked.
  for (const auto& [key, waits] : waits_) {
    if (key.from == from) bytes += held_bytes(waits, now);
  }
  return bytes;
}

bool LaneBudget::shared(std::uint64_t from) const {
  auto it = sessions_carrying_.find(from);
  return it != sessions_carrying_.end() && it->second > 1;
}

void LaneBudget::lane_opened(const LaneKey& key) {
  // Only a key's first lane counts its session: two lanes of one key still make one session for
  // the sender.
  if (++carried_[key] == 1) ++sessions_carrying_[key.from];
}

void LaneBudget::lane_closed(const LaneKey& key) {
  auto it = carried_.find(key);
  if (it == carried_.end() || --it->second > 0) return;
  carried_.erase(it);
  // The entry exists whenever the key was carried, since both counts are raised together.
  if (auto s = sessions_carrying_.find(key.from); --s->second == 0) sessions_carrying_.erase(s);
}

std::size_t LaneBudget::cut_sender(std::uint64_t from, base::TimePoint now) {
  std::size_t cuts = 0;
  if (!shared(from)) return 0;
  // With a bound of 1500 and sessions holding 600 and 300, 500, and 200, the total is 1600. The
  // first holds the most, so its 300 goes, and 1300 fits.
  for (std::uint64_t total = sender_held_bytes(from, now); total > limits_.sender_held_bytes;) {
    Waits* most = nullptr;
    std::uint64_t most_bytes = 0;
    for (auto& [key, waits] : waits_) {
      if (key.from != from) continue;
      const std::uint64_t bytes = held_bytes(waits, now);
      // Strictly more, so on a tie the lowest key gives up its lane.
      if (bytes > most_bytes) {
        most = &waits;
        most_bytes = bytes;
      }
    }
    if (!most) break;
    // Its newest waiting lane: ids grow with time.
    for (auto it = most->rbegin(); it != most->rend(); ++it) {
      if (!held(it->second, now)) continue;
      total -= it->second.holds;
      cut(it->second);
      ++cuts;
      break;
    }
  }
  return cuts;
}

LaneBudget::WaitId LaneBudget::begin_wait(const LaneKey& key, std::uint64_t held, base::TimePoint now, Cut cut) {
  const WaitId id = next_++;
  waits_[key].emplace(id, Wait{held, held, now, std::move(cut)});
  auto [r, fresh] = receivers_.try_emplace(key.to);
  // Only a receiver new to the map starts with progress now; another wait must not make a stalled
  // one look live.
  if (fresh) r->second.progress = now;
  ++r->second.waits;
  return id;
}

// Needed for cut lanes too, as cutting leaves the entry in place. An unknown or already ended id
// changes nothing, so the receiver's count drops once per wait.
void LaneBudget::end_wait(const LaneKey& key, WaitId id) {
  auto it = waits_.find(key);
  if (it == waits_.end()) return;
  auto w = it->second.find(id);
  if (w == it->second.end()) return;
  it->second.erase(w);
  if (it->second.empty()) waits_.erase(it);
  if (auto r = receivers_.find(key.to); r != receivers_.end() && --r->second.waits == 0) receivers_.erase(r);
}

void LaneBudget::holds(const LaneKey& key, WaitId id, std::uint64_t bytes) {
  auto it = waits_.find(key);
  if (it == waits_.end()) return;
  if (auto w = it->second.find(id); w != it->second.end()) w->second.holds = bytes;
}

std::vector<std::uint64_t> LaneBudget::receivers() const {
  std::vector<std::uint64_t> out;
  out.reserve(receivers_.size());
  for (const auto& [to, r] : receivers_) out.push_back(to);
  return out;
}

void LaneBudget::taken(std::uint64_t to, std::uint64_t total, base::TimePoint now) {
  auto r = receivers_.find(to);
  if (r == receivers_.end()) return;
  auto& rx = r->second;
  // The first report only sets the baseline, and an unchanged total is no progress.
  if (rx.taken && total > *rx.taken) rx.progress = now;
  rx.taken = total;
}

void LaneBudget::sending(std::uint64_t to, base::TimePoint now) {
  if (auto r = receivers_.find(to); r != receivers_.end()) r->second.progress = now;
}

std::size_t LaneBudget::sweep(base::TimePoint now) {
  if (limits_.lanes == 0) return 0;
  std::size_t cuts = 0;
  for (auto& [key, waits] : waits_) {
    std::size_t kept = 0;
    std::uint64_t bytes = 0;
    // Ids grow with time: the oldest waits come first and are kept.
    for (auto& [id, w] : waits) {
      if (!stalled(key, w, now)) continue;
      // With 3 lanes and 1000 bytes, waits of 400, 500, 200 and 1 keep the first two, cut the 200,
      // which would make 1100, and keep the 1.
      if (kept == 0 || (kept < limits_.lanes && bytes + w.held <= limits_.stalled_bytes)) {
        ++kept;
        bytes += w.held;
        continue;
      }
      cut(w);
      ++cuts;
    }
  }
  // Runs after the cuts above, so lanes already cut no longer count toward their sender's bound.
  // The set visits each sender once, however many sessions it has.
  std::set<std::uint64_t> senders;
  for (const auto& [key, waits] : waits_) senders.insert(key.from);
  for (std::uint64_t from : senders) cuts += cut_sender(from, now);
  return cuts;
}

}  // namespace quillet::tools::relay
