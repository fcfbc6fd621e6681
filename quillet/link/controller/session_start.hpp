// The last step of a connect: everything a live session consists of, made
// in a fixed order from the handshake's keys and lanes, its tasks started
// and its entry in the sessions table. Nothing here waits; attaching the
// host's Control lane is the one step that can fail, and then nothing of
// the session remains.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "quillet/base/error.hpp"
#include "quillet/link/controller/connect.hpp"
#include "quillet/link/controller/receiver.hpp"
#include "quillet/link/controller/record.hpp"
#include "quillet/link/controller/session_driver.hpp"

namespace quillet::link::controller {

inline constexpr std::size_t kBulkFrames = 4;
inline constexpr std::size_t kMicPackets = 16;
inline constexpr std::size_t kDirectOffers = 4;

// The controller's SessionStart: gives the new session's id.
[[nodiscard]] base::Result<std::uint32_t> start_session(const std::shared_ptr<ControllerShared>& shared,
                                                        StartingSession& starting);

// What the direct-path task needs of the relay link: where the relay sees
// us, the endpoint its connection runs on (direct connections share its
// socket), and the session's id as the relay granted it.
struct DirectStart {
  direct::udp::endpoint observed;
  std::shared_ptr<quic::Endpoint> endpoint;
  std::uint64_t session_id = 0;
};

// A session whose receive side is assembled, ready for the rest.
struct SessionLaunch {
  SessionReceiver receiver;
  std::shared_ptr<paths::SessionShared> session;
  std::shared_ptr<paths::DatagramSealer> sealer;
  LaneOut control;
  LaneOut bulk;
  crypto::SealState audio_seal;
  std::optional<lanes::SessionLanes> lanes;
  // With the lanes' registration, the direct-path task runs.
  std::optional<DirectStart> direct;
  std::shared_ptr<console::ConsoleChannel> console;
  std::optional<std::pair<std::shared_ptr<console::ClipboardAccess>, bool>> clipboard;
  // The session's file-transfer secrets: ours seals what we serve, the
  // host's opens what we fetch.
  crypto::Key32 files_own;
  crypto::Key32 files_peer;
  // The relay's id of the session, for the file lanes' headers.
  std::uint64_t session_id = 0;
  // For the log.
  std::uint32_t control_code = 0;
  std::string host_name;
  std::string safety;
};

// From the session id on: the session's queues and channels, its task, and
// its entry. Gives the id.
[[nodiscard]] std::uint32_t launch_session(const std::shared_ptr<ControllerShared>& shared, SessionLaunch launch);

}  // namespace quillet::link::controller
