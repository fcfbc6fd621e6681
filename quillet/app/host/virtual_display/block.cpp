#include "quillet/app/host/virtual_display/block.hpp"

#include <map>
#include <system_error>

#include "quillet/base/log.hpp"
#include "quillet/base/thread_name.hpp"

namespace quillet::host::virtual_display {
namespace {

const base::log::Target kLog{"quillet_lib::host::virtual_display::block"};

}  // namespace

base::Result<std::unique_ptr<InputBlocker>> InputBlocker::start(std::unique_ptr<InputBlock> block,
                                                                std::function<void()> local_input) {
  std::unique_ptr<InputBlocker> blocker(new InputBlocker());
  try {
    blocker->thread_ = std::thread([b = blocker.get(), block = std::move(block), local_input = std::move(local_input)]() mutable {
      base::set_thread_name("quillet-privacy-input");
      b->run(std::move(block), std::move(local_input));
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
  stop_.store(true, std::memory_order_release);
  thread_.join();
  QLOG_INFO(kLog, "the local keyboard and mouse work again");
}

void InputBlocker::run(std::unique_ptr<InputBlock> block, std::function<void()> local_input) {
  // A device that stays held by another client is named once, not every turn.
  std::map<std::string, std::string> told;
  while (!stop_.load(std::memory_order_acquire)) {
    std::map<std::string, std::string> failing;
    for (auto& f : block->grab()) {
      auto it = told.find(f.device);
      if (it == told.end() || it->second != f.error) {
        QLOG_WARN(kLog, "can't block the local input ({}): {}", f.device, f.error);
      }
      failing.emplace(std::move(f.device), std::move(f.error));
    }
    told = std::move(failing);
    auto local = block->wait(kBlockTurn);
    if (!local) {
      QLOG_WARN(kLog, "can't block the local input: {:#}", local.error());
      break;
    }
    if (*local && local_input) local_input();
  }
  block->ungrab();
}

}  // namespace quillet::host::virtual_display
