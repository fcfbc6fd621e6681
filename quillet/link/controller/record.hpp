// What one console connection owns of the controller side: the relay link
// and its driver, the sessions the page opened, and the console state the
// dispatcher works on; how they are made, and how they go.
//
// Lock order: a ConsoleState's remote files, then the sessions map, then the
// locks of one entry at a time. The relay link's locks and the sessions lock
// are never held together nor across a wait.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillet/base/bytes.hpp"
#include "quillet/base/channel.hpp"
#include "quillet/base/clock.hpp"
#include "quillet/base/error.hpp"
#include "quillet/base/secret.hpp"
#include "quillet/base/task.hpp"
#include "quillet/link/console/console.hpp"
#include "quillet/link/direct/candidates.hpp"
#include "quillet/link/relay/server_link.hpp"

namespace quillet::link::paths {
class AckSlots;
}  // namespace quillet::link::paths
namespace quillet::link::files {
class Files;
}  // namespace quillet::link::files

namespace quillet::link::controller {

// The session's parts that other modules define: the command queue, the
// acknowledgement datagrams, file transfer, held input and the host's file
// offer.
class CommandQueue;
struct HeldInput;
struct RemoteOffer;
class RemoteFileReader;
// What connect hands to the session start; see connect.hpp.
struct StartingSession;
class ControllerShared;

// The video frames of one stream handed to the page and not yet
// acknowledged, oldest first, each with its arrival time in process
// microseconds.
struct StreamAcks {
  std::deque<std::pair<std::uint32_t, std::uint64_t>> unacked;
  std::uint32_t last_seq = 0;
};
struct AckTable {
  std::mutex mutex;
  std::array<StreamAcks, 4> streams;  // guarded by mutex
};

// One established session as the console connection sees it. Every part is
// shared with the session's task: removing the entry doesn't stop the
// session, aborting `task` does.
struct SessionEntry {
  std::shared_ptr<CommandQueue> commands;
  base::Sender<Bytes> bulk_tx;  // bounded, 4 frames
  base::AbortHandle task;
  std::shared_ptr<AckTable> acks;
  std::shared_ptr<paths::AckSlots> ack_slots;
  base::Sender<Bytes> mic_tx;  // bounded, 16 packets
  std::shared_ptr<std::atomic<bool>> mic_enabled = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<link::files::Files> files;
  std::shared_ptr<HeldInput> held_input;
  std::shared_ptr<RemoteOffer> remote_offer;
  std::shared_ptr<std::atomic<bool>> clipboard_sync;  // none: no clipboard access
};

// The controller's configuration: the relay server, with the name and
// operating system that hosts are told, and what gathering our direct-path
// candidates asks of the system (without an interface enumerator only the
// observed and routed addresses are offered).
struct ControllerConfig {
  relay::RelayServer server;
  direct::CandidateSystem candidates;
};

// The console identity: the X25519 private key, then its public key.
using Identity = base::SecretArray<64>;

// Starts an established session's tasks and enters it in the sessions map;
// gives the session's id.
using SessionStart =
    std::function<base::Result<std::uint32_t>(const std::shared_ptr<ControllerShared>&, StartingSession&)>;

// Session ids hashed with a key drawn per map, so that ids a peer could
// guess don't pick the buckets.
struct SessionIdHash {
  std::uint64_t key = 0;
  [[nodiscard]] std::size_t operator()(std::uint32_t id) const noexcept;
};

class ControllerShared {
 public:
  struct Parts {
    base::Executor runtime;
    std::shared_ptr<const ControllerConfig> config;
    std::shared_ptr<console::ConsoleObserver> console;
    Identity identity;
    SessionStart start_session;
    base::Clock* clock = &base::system_clock();
  };
  // The relay link's hooks report to `console`.
  explicit ControllerShared(Parts parts);
  ControllerShared(const ControllerShared&) = delete;
  ControllerShared& operator=(const ControllerShared&) = delete;

  const base::Executor runtime;
  const std::shared_ptr<const ControllerConfig> config;
  const std::shared_ptr<console::ConsoleObserver> console;
  const Identity identity;
  // The relay link slot, with its waiting connects and request counter.
  const std::shared_ptr<relay::ControllerLink> relay_link;
  const SessionStart start_session;
  base::Clock& clock;

  // The next session's id: 1, 2, 3 … within the console connection.
  [[nodiscard]] std::uint32_t next_session_id() { return last_session_.fetch_add(1) + 1; }

  void insert_session(std::uint32_t sid, SessionEntry entry);
  // Makes the entry under the sessions lock and inserts it: a session task
  // that `make` starts removes its entry under the same lock, so never
  // before it is in.
  void insert_session_with(std::uint32_t sid, const std::function<SessionEntry()>& make);
  [[nodiscard]] std::optional<SessionEntry> find_session(std::uint32_t sid) const;
  // Removing one that is gone does nothing.
  std::optional<SessionEntry> remove_session(std::uint32_t sid);
  // Every entry, the map left empty.
  [[nodiscard]] std::vector<SessionEntry> drain_sessions();
  [[nodiscard]] std::size_t session_count() const;

 private:
  mutable std::mutex sessions_mutex_;
  std::unordered_map<std::uint32_t, SessionEntry, SessionIdHash> sessions_;  // guarded by sessions_mutex_
  std::atomic<std::uint32_t> last_session_{0};
};

// What a console connection holds of its controller; shared with its
// connect tasks. The last release aborts every session, then the driver,
// and waits for neither.
class ControllerHandle {
 public:
  ControllerHandle(std::shared_ptr<ControllerShared> shared, base::AbortHandle driver)
      : shared_(std::move(shared)), driver_(std::move(driver)) {}
  ControllerHandle(const ControllerHandle&) = delete;
  ControllerHandle& operator=(const ControllerHandle&) = delete;
  ~ControllerHandle();

  [[nodiscard]] const std::shared_ptr<ControllerShared>& shared() const { return shared_; }

 private:
  std::shared_ptr<ControllerShared> shared_;
  base::AbortHandle driver_;
};

// One console connection's state as the dispatcher sees it. Dropping it
// aborts the connection's tasks; the last of them to let go of the handle
// tears the controller down.
struct ConsoleState {
  explicit ConsoleState(base::Executor ex) : tasks(std::move(ex)) {}

  nlohmann::json app_info;
  std::shared_ptr<ControllerHandle> controller_handle;
  std::shared_ptr<console::ConsoleRequests> requests;
  struct RemoteFiles {
    std::mutex mutex;
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::shared_ptr<RemoteFileReader>> open;  // guarded by mutex
  } remote_files;
  std::shared_ptr<console::ConsoleSink> sink;
  // Connects, remote listings and remote reads; declared after what they
  // use, so they are aborted first.
  base::TaskGroup tasks;
  std::function<std::shared_ptr<console::ClipboardAccess>()> clipboard_hook;
};

// What the application hands over when a console connection starts.
struct ConsoleStart {
  nlohmann::json app_info;
  std::shared_ptr<const ControllerConfig> config;
  std::shared_ptr<console::ConsoleObserver> observer;
  Identity identity;
  std::shared_ptr<console::ConsoleRequests> requests;
  std::shared_ptr<console::ConsoleSink> sink;
  std::function<std::shared_ptr<console::ClipboardAccess>()> clipboard_hook;
  SessionStart start_session;
};

// Makes the shared record, starts the driver that keeps the relay link up,
// and makes the handle and the console state around them. `ctx`'s clock and
// random source outlive the driver.
[[nodiscard]] std::unique_ptr<ConsoleState> start_console(base::Executor runtime, ConsoleStart start,
                                                          relay::ConnectContext ctx = {});

// Ends a session's task 150 ms from now: time for the send loop to deliver
// what was queued last. Nothing waits for it. `clock` outlives the wait.
inline constexpr base::Duration kDelayedAbort = std::chrono::milliseconds(150);
void delayed_abort(base::Executor runtime, base::AbortHandle task, base::Clock& clock = base::system_clock());

}  // namespace quillet::link::controller
