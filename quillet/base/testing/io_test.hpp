// A test fixture with an io_context that tests drive by hand, and a manual
// clock that outlives it.
#pragma once

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "quillet/base/asio.hpp"
#include "quillet/base/clock.hpp"

namespace quillet::base::testing {

class IoTest : public ::testing::Test {
 protected:
  Executor ex() { return io.get_executor(); }
  // Runs what is ready, without waiting.
  void settle() {
    io.restart();
    io.poll();
  }
  ManualClock clock;  // outlives io, whose pending tasks may still sleep on it
  boost::asio::io_context io;
};

}  // namespace quillet::base::testing
