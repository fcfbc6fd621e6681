// The desktop's background jobs: each one waited for, and none started once
// the wait has begun.
#include "quillet/app/shell/background_jobs.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace quillet::shell {
namespace {

using namespace std::chrono_literals;

TEST(BackgroundJobs, JoinWaitsForEveryJobAndTakesNoneAfter) {
  std::atomic<int> ended{0};
  BackgroundJobs jobs;
  for (int i = 0; i < 3; ++i) {
    jobs.start([&ended] {
      std::this_thread::sleep_for(50ms);
      ++ended;
    });
  }
  jobs.join();
  EXPECT_EQ(ended, 3);
  jobs.start([&ended] { ++ended; });
  jobs.join();
  EXPECT_EQ(ended, 3) << "a job started after the join would outlive what it uses";
}

}  // namespace
}  // namespace quillet::shell
