// Counting semaphore for tasks; a permit returns itself when dropped.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>

#include "quillet/base/asio.hpp"

namespace quillet::base {

class Semaphore {
  struct State {
    State(Executor ex, std::size_t p) : permits(p), wake(ex, 1) {}
    std::mutex mutex;
    std::size_t permits;  // guarded by mutex
    Notifier wake;        // wakes one waiter, which passes it on while permits remain
    void release(std::size_t n) {
      {
        std::lock_guard lock(mutex);
        permits += n;
      }
      wake.try_send(boost::system::error_code{});
    }
  };

 public:
  class Permit {
   public:
    Permit() = default;
    explicit Permit(std::shared_ptr<State> s) : state_(std::move(s)) {}
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&& other) noexcept {
      Permit gone(std::move(*this));
      state_ = std::move(other.state_);
      return *this;
    }
    ~Permit() {
      if (state_) state_->release(1);
    }
    [[nodiscard]] bool valid() const { return state_ != nullptr; }

   private:
    std::shared_ptr<State> state_;
  };

  Semaphore(Executor ex, std::size_t permits) : state_(std::make_shared<State>(ex, permits)) {}

  [[nodiscard]] Permit try_acquire() {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->permits == 0) return Permit{};
      --state_->permits;
    }
    pass_on();
    return Permit(state_);
  }

  // Waits for a permit. Cancel-safe: a cancelled wait takes none.
  Awaitable<Permit> acquire() {
    for (;;) {
      co_await throw_if_cancelled();
      if (auto p = try_acquire(); p.valid()) co_return p;
      co_await wait_for(state_->wake);
    }
  }

  void add_permits(std::size_t n) { state_->release(n); }
  [[nodiscard]] std::size_t available() const {
    std::lock_guard lock(state_->mutex);
    return state_->permits;
  }

 private:
  void pass_on() {
    bool more;
    {
      std::lock_guard lock(state_->mutex);
      more = state_->permits > 0;
    }
    if (more) state_->wake.try_send(boost::system::error_code{});
  }
  std::shared_ptr<State> state_;
};

}  // namespace quillet::base
