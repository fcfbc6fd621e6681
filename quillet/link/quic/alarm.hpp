// A connection's timer on the endpoint's clock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "quillet/base/clock.hpp"
#include "quillet/base/task.hpp"

namespace quillet::link::quic::detail {

using Strand = boost::asio::strand<boost::asio::any_io_executor>;

// One deadline at a time; once it has passed, the callback runs on the
// strand. On the system clock an asio timer does the waiting; on any other
// (a test's manual clock) a task sleeping on that clock.
class Alarm {
 public:
  Alarm(const Strand& strand, base::Clock& clock);
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;
  ~Alarm() { cancel(); }

  // What runs when a deadline passes; set before the first `set`.
  void on_fire(std::function<void()> fire) { shared_->fire = std::move(fire); }
  // From now on only `at` counts.
  void set(base::TimePoint at);
  void cancel();

 private:
  struct Shared {
    std::uint64_t generation = 0;  // a wait of an older one fires nothing
    std::function<void()> fire;
  };
  Strand strand_;
  base::Clock& clock_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::optional<boost::asio::steady_timer> timer_;  // on the system clock
  base::TaskHandle sleeper_;                         // on any other
};

}  // namespace quillet::link::quic::detail
