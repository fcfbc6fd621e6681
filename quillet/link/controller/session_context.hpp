// What a controller session's activities share, made when the session
// starts: each activity takes what it needs from here, so that the session
// driver hands every one the same thing.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "quillet/base/clock.hpp"
#include "quillet/link/console/console.hpp"
#include "quillet/link/controller/command_queue.hpp"
#include "quillet/link/controller/record.hpp"
#include "quillet/link/controller/session_stats.hpp"
#include "quillet/link/files/files.hpp"
#include "quillet/link/merge/merge_stats.hpp"
#include "quillet/link/paths/ack_slots.hpp"
#include "quillet/link/paths/datagram.hpp"
#include "quillet/link/paths/session_shared.hpp"

namespace quillet::link::controller {

struct SessionContext {
  std::uint32_t sid = 0;
  base::Clock* clock = &base::system_clock();
  std::shared_ptr<console::ConsoleChannel> console;
  std::shared_ptr<paths::SessionShared> session;
  std::shared_ptr<paths::DatagramSealer> sealer;  // control datagrams
  std::shared_ptr<paths::AckSlots> ack_slots;
  std::shared_ptr<AckTable> acks;
  std::shared_ptr<CommandQueue> commands;
  std::vector<std::shared_ptr<merge::MergeStats>> video_stats;  // in lane order
  // The session's file transfer; none in tests that don't need one.
  std::shared_ptr<link::files::Files> files;
  // Made by the driver when it starts.
  std::shared_ptr<SessionStats> stats;
  // Whether the last video frame came over the direct path.
  std::shared_ptr<std::atomic<bool>> direct = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace quillet::link::controller
