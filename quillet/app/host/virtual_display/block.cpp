/*
 * Runs a thread that keeps the local keyboard and mouse grabbed until the blocker is destroyed.
 * The thread grabs, waits a turn for local input, reports it through the callback, and opens a new
 * block when the wait fails. The destructor sets the stop flag, wakes a pausing thread and joins
 * it, so whatever the callback and the opener use must stay valid until then.
 */
#include "quillet/app/host/virtual_display/block.hpp"

#include <map>
#include <system_error>

#include "quillet/base/log.hpp"
#include "quillet/base/thread_name.hpp"

namespace quillet::host::virtual_display {
namespace {

const base::log::Target kLog{"quillet_lib::host::virtual_display::block"};
// Of the failed openings in a row, the first and every this many are logged.
constexpr unsigned kReopenFailuresPerLog = 20;

}  // namespace

base::Result<std::unique_ptr<InputBlocker>> InputBlocker::start(std::unique_ptr<InputBlock> block,
                                                                InputBlockOpener reopen,
                                                                std::function<void()> local_input, base::Clock& clock) {
  std::unique_ptr<InputBlocker> blocker(new InputBlocker(clock));
  try {
    // The thread holds a plain pointer to the blocker, which stays valid because the destructor
    // joins before the object goes.
    blocker->thread_ = std::thread([b = blocker.get(), block = std::move(block), reopen = std::move(reopen),
                                    local_input = std::move(local_input)]() mutable {
      base::set_thread_name("quillet-privacy-input");
      b->run(std::move(block), reopen, local_input);
    });
  } catch (const std::system_error& e) {
    auto error = base::Error::os(e.code().value(), "starting a thread");
    QLOG_WARN(kLog, "can't block the local input: {:#}", error);
    return base::fail(std::move(error));
  }
  QLOG_INFO(kLog, "blocking the local keyboard and mouse");
  return blocker;
}

InputBlocker::~InputBlocker() {
  if (!thread_.joinable()) return;
  {
    // The flag is atomic, but without the lock the notify could fall between pause's check and its
    // sleep and be lost.
    std::lock_guard lock(mutex_);
    stop_.store(true, std::memory_order_release);
  }
  stopped_.notify_all();
  thread_.join();
  QLOG_INFO(kLog, "the local keyboard and mouse work again");
}

void InputBlocker::pause(base::Duration d) {
  std::unique_lock lock(mutex_);
  (void)stopped_.wait_for(lock, d, [&] { return stop_.load(std::memory_order_acquire); });
}

void InputBlocker::run(std::unique_ptr<InputBlock> block, const InputBlockOpener& reopen,
                       const std::function<void()>& local_input) {
  // A device that stays held by another client is named once, not every turn.
  std::map<std::string, std::string> told;
  unsigned failures = 0;  // openings in a row
  while (!stop_.load(std::memory_order_acquire)) {
    if (!block) {
      auto opened = reopen();
      if (!opened) {
        ++failures;
        // Logs failures 1, 20, 40 and so on.
        if (failures == 1 || failures % kReopenFailuresPerLog == 0) {
          QLOG_WARN(kLog, "can't block the local input: {:#}", opened.error());
        }
        pause(kBlockReopenRetry);
        continue;
      }
      block = std::move(*opened);
      failures = 0;
      told.clear();
      QLOG_INFO(kLog, "blocking the local keyboard and mouse");
    }
    std::map<std::string, std::string> failing;
    for (auto& f : block->grab()) {
      auto it = told.find(f.device);
      if (it == told.end() || it->second != f.error) {
        QLOG_WARN(kLog, "can't block the local input ({}): {}", f.device, f.error);
      }
      failing.emplace(std::move(f.device), std::move(f.error));
    }
    // Replaced rather than merged, so a device that recovers and later fails again is logged
    // again.
    told = std::move(failing);
    // The destructor's notify wakes pause, not this wait, so a stop is noticed only once the wait
    // returns.
    auto local = block->wait(kBlockTurn);
    if (!local) {
      QLOG_WARN(kLog, "can't block the local input: {:#}", local.error());
      // Its grabs went with the server; a restarted server gets new ones.
      block.reset();
      // Without an opener the thread ends here; the destructor still joins it.
      if (!reopen) return;
      pause(kBlockReopenDelay);
      continue;
    }
    // Runs on this thread, so a slow callback delays the next grab and the stop.
    if (*local && local_input) local_input();
  }
  if (block) block->ungrab();
}

}  // namespace quillet::host::virtual_display
