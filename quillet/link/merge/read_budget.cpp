/*
 * Hands out byte leases from a fixed total. A reservation takes its bytes at once or queues a
 * waiter; releasing a lease returns the bytes and then grants waiters from the front of the queue.
 * The free count and the queue change together under one mutex.
 */
#include "quillet/link/merge/read_budget.hpp"

#include <algorithm>
#include <vector>

namespace quillet::link::merge {

ReadLease& ReadLease::operator=(ReadLease&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::move(other.budget_);
    bytes_ = other.bytes_;
  }
  return *this;
}

void ReadLease::release() {
  // Moving the pointer out leaves budget_ null, so a second release, or one on a moved-from lease,
  // returns nothing.
  if (auto b = std::move(budget_)) b->give_back(bytes_);
}

std::uint64_t ReadBudget::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

void ReadBudget::grant_waiters(std::unique_lock<std::mutex>& lock) {
  std::vector<std::shared_ptr<Waiter>> woken;
  // Stops at the first waiter that does not fit: with 50 bytes free and 40, 30 and 5 queued, only
  // the 40 is granted.
  while (!waiters_.empty() && waiters_.front()->bytes <= available_) {
    auto w = std::move(waiters_.front());
    waiters_.pop_front();
    available_ -= w->bytes;
    w->granted = true;
    woken.push_back(std::move(w));
  }
  lock.unlock();
  for (auto& w : woken) w->wake.try_send(boost::system::error_code{});
}

void ReadBudget::give_back(std::uint64_t bytes) {
  std::unique_lock lock(mutex_);
  available_ += bytes;
  grant_waiters(lock);
}

base::Awaitable<ReadLease> ReadBudget::reserve(std::uint64_t bytes) {
  // A request above the total could never be granted and would block everyone queued behind it.
  bytes = std::min(bytes, total_);
  auto self = shared_from_this();
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty() && available_ >= bytes) {
      available_ -= bytes;
      co_return ReadLease(self, bytes);
    }
    waiter = std::make_shared<Waiter>(ex_, bytes);
    waiters_.push_back(waiter);
  }
  try {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (waiter->granted) co_return ReadLease(self, bytes);
      }
      co_await base::wait_for(waiter->wake);
    }
  } catch (...) {
    std::unique_lock lock(mutex_);
    // The grant can come before the cancelled wait gets here; its bytes are already deducted and
    // no lease exists to return them.
    if (waiter->granted) {
      available_ += bytes;
    } else {
      std::erase(waiters_, waiter);
    }
    // Leaving the head of the line may let the next waiters through.
    grant_waiters(lock);
    throw;
  }
}

}  // namespace quillet::link::merge
