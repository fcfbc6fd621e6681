// What the controller side says to the console page, as interfaces: the
// console bridge implements them, tests record them. None of them waits:
// what doesn't fit the page's budget is refused at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quillet/base/bytes.hpp"
#include "quillet/link/console/session_event.hpp"
#include "quillet/link/relay/server_link.hpp"
#include "quillet/proto/codes.hpp"
#include "quillet/proto/file_msg.hpp"

namespace quillet::link::files {
struct PeerOffer;
}  // namespace quillet::link::files

namespace quillet::link::console {

// One session's way to its page. False means refused (over budget, or the
// page gone); the session decides what a refusal means for it.
class ConsoleChannel {
 public:
  virtual ~ConsoleChannel() = default;
  // One media packet, header and payload.
  [[nodiscard]] virtual bool send_media(Bytes packet) = 0;
  // One session event.
  [[nodiscard]] virtual bool send_event(SessionEvent event) = 0;
};

// The console connection's view of the relay link, called from the link's
// task.
class ConsoleObserver {
 public:
  virtual ~ConsoleObserver() = default;
  virtual void server_state(const relay::ServerStatus& status) = 0;
  // A host that a connect found offline has registered again.
  virtual void host_online(std::uint32_t code) = 0;
};

class ConsoleSink;
// The program's requests to the page, by number; see requests.hpp.
class ConsoleRequests;
// A change of the local clipboard: a text, or the paths of copied files.
using LocalChange = std::variant<std::string, std::vector<std::string>>;

// One session's access to the local clipboard, for clipboard sync. Letting
// it go takes what it put on the clipboard for the session off again.
class ClipboardAccess {
 public:
  virtual ~ClipboardAccess() = default;
  // A change the session hasn't seen yet; never waits.
  [[nodiscard]] virtual std::optional<LocalChange> poll() = 0;
  // Puts the host's text on the local clipboard; returns at once.
  virtual void put_text(std::string text) = 0;
  // Puts the host's offered files on the local clipboard; the host hears
  // that they are ready from there.
  virtual void put_files(const files::PeerOffer& offer) = 0;
};

}  // namespace quillet::link::console
