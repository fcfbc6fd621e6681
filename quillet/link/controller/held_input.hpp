// Input typed right after files were offered waits for the host to confirm
// the offer, so that a paste it triggers finds the files there: the held
// commands go to the session's queue, in order, once the offer is confirmed
// or withdrawn, or after a second at most.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "quillet/base/asio.hpp"
#include "quillet/base/clock.hpp"
#include "quillet/proto/controller_msg.hpp"

namespace quillet::link::files {
class Files;
}  // namespace quillet::link::files

namespace quillet::link::controller {

class CommandQueue;

inline constexpr base::Duration kHoldLimit = std::chrono::seconds(1);

// A session's held input: none while input goes straight to the queue.
struct HeldInput {
  std::mutex mutex;
  std::optional<std::deque<proto::ControllerMsg>> held;  // guarded by mutex
};

// Keeps `input` back when input is held already, or starts holding it when
// our offer awaits the host's confirmation; true when the input is held, and
// then `start` is set when the caller must run send_files_then_input.
[[nodiscard]] bool hold_input(HeldInput& held, const files::Files* files, proto::ControllerMsg& input, bool& start);

// Waits for the offer's confirmation (at most kHoldLimit), then moves the
// held commands into the queue one by one until none is left; a refused push
// drops the rest. Holding ends with it.
[[nodiscard]] base::Awaitable<void> send_files_then_input(std::shared_ptr<files::Files> files,
                                                          std::shared_ptr<HeldInput> held,
                                                          std::shared_ptr<CommandQueue> commands, base::Clock& clock);

}  // namespace quillet::link::controller
