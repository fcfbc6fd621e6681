#include "tools/relay/lane_budget.hpp"

#include <algorithm>
#include <cmath>
#include <set>

namespace quillet::tools::relay {

std::uint64_t LaneBudget::window_bound(std::uint64_t first, std::uint64_t max, std::uint64_t read) {
  const std::uint64_t grown = read > max / 2 ? max : 2 * read;
  return std::max(first, std::min(max, grown));
}

bool LaneBudget::stalled(const LaneKey& key, const Wait& w, base::TimePoint now) const {
  if (!w.cut) return false;
  auto r = receivers_.find(key.to);
  const base::TimePoint since = r == receivers_.end() ? w.since : std::max(w.since, r->second.progress);
  return now - since >= limits_.stalled_after;
}

bool LaneBudget::receiver_stalled(std::uint64_t to, base::TimePoint now) const {
  auto r = receivers_.find(to);
  return r != receivers_.end() && now - r->second.progress >= limits_.stalled_after;
}

std::optional<double> LaneBudget::taking(const Receiver& r, base::TimePoint now) const {
  const double seconds = std::chrono::duration<double>(now - r.mark_at).count();
  if (!r.taken || seconds <= 0) return std::nullopt;
  return static_cast<double>(*r.taken - r.mark) / seconds;
}

void LaneBudget::cut(Wait& w) {
  relay_held_ -= w.held + w.here;
  std::exchange(w.cut, nullptr)();
}

bool LaneBudget::admit(const LaneKey& key, base::TimePoint now) const {
  if (limits_.lanes == 0) return true;
  if (relay_held_ >= limits_.relay_held_bytes && receiver_stalled(key.to, now)) return false;
  auto it = waits_.find(key);
  if (it == waits_.end()) return true;
  std::size_t lanes = 0;
  std::uint64_t bytes = 0;
  bool holds = false;
  for (const auto& [id, w] : it->second) {
    holds = holds || held(w, now);
    if (!stalled(key, w, now)) continue;
    ++lanes;
    bytes += w.held;
  }
  if (lanes > 0 && (lanes >= limits_.lanes || bytes >= limits_.stalled_bytes)) return false;
  // A session whose lanes don't wait long keeps its share.
  return !holds || !shared(key.from) || sender_held_bytes(key.from, now) < limits_.sender_held_bytes;
}

std::uint64_t LaneBudget::held_bytes(const Waits& waits, base::TimePoint now) const {
  std::uint64_t bytes = 0;
  for (const auto& [id, w] : waits) {
    if (held(w, now)) bytes += w.held;
  }
  return bytes;
}

std::uint64_t LaneBudget::sender_held_bytes(std::uint64_t from, base::TimePoint now) const {
  std::uint64_t bytes = 0;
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
  if (++carried_[key] == 1) ++sessions_carrying_[key.from];
}

void LaneBudget::lane_closed(const LaneKey& key) {
  auto it = carried_.find(key);
  if (it == carried_.end() || --it->second > 0) return;
  carried_.erase(it);
  if (auto s = sessions_carrying_.find(key.from); --s->second == 0) sessions_carrying_.erase(s);
}

std::size_t LaneBudget::cut_sender(std::uint64_t from, base::TimePoint now) {
  std::size_t cuts = 0;
  if (!shared(from)) return 0;
  for (std::uint64_t total = sender_held_bytes(from, now); total > limits_.sender_held_bytes;) {
    Waits* most = nullptr;
    std::uint64_t most_bytes = 0;
    for (auto& [key, waits] : waits_) {
      if (key.from != from) continue;
      const std::uint64_t bytes = held_bytes(waits, now);
      if (bytes > most_bytes) {
        most = &waits;
        most_bytes = bytes;
      }
    }
    if (!most) break;
    // Its newest waiting lane: ids grow with time.
    for (auto it = most->rbegin(); it != most->rend(); ++it) {
      if (!held(it->second, now)) continue;
      total -= it->second.held;
      cut(it->second);
      ++cuts;
      break;
    }
  }
  return cuts;
}

std::size_t LaneBudget::cut_relay(base::TimePoint now) {
  if (relay_held_ <= limits_.relay_held_bytes) return 0;
  struct Candidate {
    bool live;  // its receiver is not stalled
    double taking;
    std::uint64_t to;
    WaitId id;
    Wait* wait;
  };
  std::vector<Candidate> candidates;
  for (auto& [key, waits] : waits_) {
    const Receiver* r = nullptr;
    if (auto it = receivers_.find(key.to); it != receivers_.end()) r = &it->second;
    const bool live = !receiver_stalled(key.to, now);
    // Not known yet counts as taking most: a receiver is not cut for being new.
    const double rate = r ? taking(*r, now).value_or(HUGE_VAL) : HUGE_VAL;
    for (auto& [id, w] : waits) {
      if (w.cut) candidates.push_back({live, rate, key.to, id, &w});
    }
  }
  // The stalled first, then the slowest; each receiver's newest lanes first.
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.live != b.live) return !a.live;
    if (a.taking != b.taking) return a.taking < b.taking;
    if (a.to != b.to) return a.to < b.to;
    return a.id > b.id;
  });
  std::size_t cuts = 0;
  for (auto& c : candidates) {
    if (relay_held_ <= limits_.relay_held_bytes) break;
    cut(*c.wait);
    ++cuts;
  }
  return cuts;
}

LaneBudget::WaitId LaneBudget::begin_wait(const LaneKey& key, std::uint64_t held, std::uint64_t here,
                                          base::TimePoint now, Cut cut) {
  const WaitId id = next_++;
  waits_[key].emplace(id, Wait{held, here, now, std::move(cut)});
  relay_held_ += held + here;
  auto [r, fresh] = receivers_.try_emplace(key.to);
  if (fresh) r->second.progress = now;
  ++r->second.waits;
  return id;
}

void LaneBudget::end_wait(const LaneKey& key, WaitId id) {
  auto it = waits_.find(key);
  if (it == waits_.end()) return;
  auto w = it->second.find(id);
  if (w == it->second.end()) return;
  if (w->second.cut) relay_held_ -= w->second.held + w->second.here;
  it->second.erase(w);
  if (it->second.empty()) waits_.erase(it);
  if (auto r = receivers_.find(key.to); r != receivers_.end() && --r->second.waits == 0) receivers_.erase(r);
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
  if (!rx.taken) {
    rx.mark = rx.next_mark = total;
    rx.mark_at = rx.next_mark_at = now;
  } else if (now - rx.next_mark_at >= limits_.stalled_after) {
    rx.mark = rx.next_mark;
    rx.mark_at = rx.next_mark_at;
    rx.next_mark = total;
    rx.next_mark_at = now;
  }
  if (rx.taken && total > *rx.taken) rx.progress = now;
  rx.taken = total;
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
      if (kept == 0 || (kept < limits_.lanes && bytes + w.held <= limits_.stalled_bytes)) {
        ++kept;
        bytes += w.held;
        continue;
      }
      cut(w);
      ++cuts;
    }
  }
  std::set<std::uint64_t> senders;
  for (const auto& [key, waits] : waits_) senders.insert(key.from);
  for (std::uint64_t from : senders) cuts += cut_sender(from, now);
  return cuts + cut_relay(now);
}

}  // namespace quillet::tools::relay
