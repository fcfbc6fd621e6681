/*
 * Tests that a group names its threads, stops and joins them on request or on destruction, and
 * starts nothing after a stop. The long workers wait on a predicate that is always false, so only
 * their stop token can end them.
 */
#include "sorvel/base/workers.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

namespace sorvel::base {
namespace {

TEST(WorkerGroup, NamesItsThreadsAndStopsAndJoinsThem) {
  std::promise<std::string> name;
  std::atomic<int> stopped{0};
  {
    WorkerGroup group;
    group.start("RunStartup", [&](std::stop_token) {
      // A Linux thread name is at most 15 characters and a null.
      char buf[16] = {};
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      name.set_value(buf);
    });
    for (int i = 0; i < 3; ++i) {
      group.start("DownloadGame", [&](std::stop_token st) {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        cv.wait(lock, st, [] { return false; });  // only a stop ends it
        stopped.fetch_add(1);
      });
    }
    EXPECT_EQ(name.get_future().get(), "RunStartup");
    // The three download workers still wait, whether or not the first has returned.
    EXPECT_FALSE(group.idle());
    group.stop_and_join();
    EXPECT_EQ(stopped.load(), 3);
    EXPECT_TRUE(group.idle());

    // A stopped group starts nothing more.
    bool ran = false;
    group.start("late", [&](std::stop_token) { ran = true; });
    group.stop_and_join();
    EXPECT_FALSE(ran);
  }
}

TEST(WorkerGroup, TheDestructorStopsWhatStillRuns) {
  std::atomic<bool> stopped{false};
  {
    WorkerGroup group;
    group.start("watchdog", [&](std::stop_token st) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      cv.wait(lock, st, [] { return false; });
      stopped = true;
    });
  }
  // The destructor has joined the worker, so its store is visible here.
  EXPECT_TRUE(stopped.load());
}

}  // namespace
}  // namespace sorvel::base
