/*
 * Each ready stream sits in the queue of its priority and in a lookup from id to priority and
 * bytes sent this turn, and the two change together. The greatest priority's queue comes first,
 * and its head writes next until sent() has counted a full turn.
 */
#include "quillet/link/quic/scheduler.hpp"

#include <algorithm>

namespace quillet::link::quic {

void StreamScheduler::mark_ready(std::int64_t id, int priority) {
  if (auto it = priority_of_.find(id); it != priority_of_.end()) {
    if (it->second.priority == priority) return;
    remove(id);
  }
  // After a change of priority the stream joins the back of its new queue with a fresh turn.
  priority_of_.emplace(id, Place{priority});
  queues_[priority].push_back(id);
}

void StreamScheduler::remove(std::int64_t id) {
  auto it = priority_of_.find(id);
  if (it == priority_of_.end()) return;
  auto q = queues_.find(it->second.priority);
  std::erase(q->second, id);
  // An emptied queue must go, since front() reads the first queue's head unchecked.
  if (q->second.empty()) queues_.erase(q);
  priority_of_.erase(it);
}

void StreamScheduler::rotate(std::int64_t id) {
  auto it = priority_of_.find(id);
  if (it == priority_of_.end()) return;
  it->second.turn = 0;
  auto& q = queues_[it->second.priority];
  std::erase(q, id);
  q.push_back(id);
}

void StreamScheduler::sent(std::int64_t id, std::size_t bytes) {
  auto it = priority_of_.find(id);
  if (it == priority_of_.end()) return;
  it->second.turn += bytes;
  if (it->second.turn >= kTurnBytes) rotate(id);
}

std::optional<std::int64_t> StreamScheduler::front() const {
  if (queues_.empty()) return std::nullopt;
  return queues_.begin()->second.front();
}

std::optional<std::int64_t> StreamScheduler::first_not(
    const std::function<bool(std::int64_t)>& skip) const {
  for (const auto& [priority, q] : queues_)
    for (std::int64_t id : q)
      if (!skip(id)) return id;
  return std::nullopt;
}

}  // namespace quillet::link::quic
