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
    bool closed = false;  // guarded by mutex
    Notifier wake;        // wakes one waiter, which passes it on while permits remain
    void release(std::size_t n) {
      {
        std::lock_guard lock(mutex);
        permits += n;
      }
      wake.try_send(boost::system::error_code{});
    }
    bool try_take() {
      {
        std::lock_guard lock(mutex);
        if (permits == 0 || closed) return false;
        --permits;
      }
      pass_on();
      return true;
    }
    bool is_closed() {
      std::lock_guard lock(mutex);
      return closed;
    }
    void pass_on() {
      bool more;
      {
        std::lock_guard lock(mutex);
        more = permits > 0 || closed;
      }
      if (more) wake.try_send(boost::system::error_code{});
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

  [[nodiscard]] Permit try_acquire() { return state_->try_take() ? Permit(state_) : Permit{}; }

  // Waits for a permit; an empty one once the semaphore is closed.
  // Cancel-safe: a cancelled wait takes none, and passes on a wake-up it was
  // given, so another waiter gets the permit. The wait holds the
  // semaphore's state, not this object.
  Awaitable<Permit> acquire() {
    auto state = state_;
    for (;;) {
      try {
        co_await throw_if_cancelled();
      } catch (...) {
        state->pass_on();
        throw;
      }
      if (state->try_take()) co_return Permit(state);
      if (state->is_closed()) {
        state->pass_on();
        co_return Permit{};
      }
      co_await wait_for(state->wake);
    }
  }

  void add_permits(std::size_t n) { state_->release(n); }
  // From now on no permit is given: waiting and later acquires get an empty
  // one. Permits held stay valid.
  void close() {
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
    }
    state_->wake.try_send(boost::system::error_code{});
  }
  [[nodiscard]] std::size_t available() const {
    std::lock_guard lock(state_->mutex);
    return state_->permits;
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quillet::base
