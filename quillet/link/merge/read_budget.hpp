// The bytes a session's stream readers may hold of frames that are not yet
// authenticated. A reader reserves a frame's announced length before reading
// its body and keeps the lease until the merger takes the frame or the
// stream ends; a reader waiting for room reads nothing, so QUIC flow control
// holds the sender back. Waiters are served in arrival order, so a large
// frame is not starved by small ones.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "quillet/base/asio.hpp"

namespace quillet::link::merge {

class ReadBudget;

// Reserved bytes, returned when the lease goes.
class ReadLease {
 public:
  ReadLease() = default;
  ReadLease(std::shared_ptr<ReadBudget> budget, std::uint64_t bytes) : budget_(std::move(budget)), bytes_(bytes) {}
  ReadLease(ReadLease&& other) noexcept : budget_(std::move(other.budget_)), bytes_(other.bytes_) {}
  ReadLease& operator=(ReadLease&& other) noexcept;
  ReadLease(const ReadLease&) = delete;
  ReadLease& operator=(const ReadLease&) = delete;
  ~ReadLease() { release(); }

  void release();
  [[nodiscard]] std::uint64_t bytes() const { return budget_ ? bytes_ : 0; }

 private:
  std::shared_ptr<ReadBudget> budget_;
  std::uint64_t bytes_ = 0;
};

class ReadBudget : public std::enable_shared_from_this<ReadBudget> {
 public:
  ReadBudget(base::Executor ex, std::uint64_t total) : ex_(std::move(ex)), total_(total), available_(total) {}
  [[nodiscard]] static std::shared_ptr<ReadBudget> create(base::Executor ex, std::uint64_t total) {
    return std::make_shared<ReadBudget>(std::move(ex), total);
  }

  // Waits until `bytes` (at most the whole budget) are free and reserves
  // them. Cancel-safe: a cancelled wait holds nothing.
  base::Awaitable<ReadLease> reserve(std::uint64_t bytes);
  [[nodiscard]] std::uint64_t available() const;
  [[nodiscard]] std::uint64_t total() const { return total_; }

 private:
  friend class ReadLease;
  struct Waiter {
    explicit Waiter(base::Executor ex, std::uint64_t n) : bytes(n), wake(ex, 1) {}
    std::uint64_t bytes;
    bool granted = false;  // guarded by the budget's mutex
    base::Notifier wake;
  };
  void give_back(std::uint64_t bytes);
  // Grants waiting reservations in order while they fit; wakes them outside the lock.
  void grant_waiters(std::unique_lock<std::mutex>& lock);

  base::Executor ex_;
  const std::uint64_t total_;
  mutable std::mutex mutex_;
  std::uint64_t available_;                      // guarded by mutex_
  std::deque<std::shared_ptr<Waiter>> waiters_;  // guarded by mutex_
};

}  // namespace quillet::link::merge
