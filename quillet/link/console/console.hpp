// What the controller side says to the console page, as interfaces: the
// console bridge implements them, tests record them. None of them waits:
// what doesn't fit the page's budget is refused at once.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "quillet/base/bytes.hpp"
#include "quillet/link/console/session_event.hpp"
#include "quillet/link/relay/server_link.hpp"
#include "quillet/proto/codes.hpp"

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
// The page's answers to the program's own requests, by request number; an
// answer nobody waits for is dropped.
class ConsoleRequests {
 public:
  virtual ~ConsoleRequests() = default;
  // The bytes read (a view into the page's frame), or the error.
  virtual void complete(std::uint32_t req, const std::variant<ByteView, proto::FileError>& answer) = 0;
};
// Access to the local clipboard, for clipboard sync.
class ClipboardAccess {
 public:
  virtual ~ClipboardAccess() = default;
  // Puts the host's text on the local clipboard.
  virtual void put_text(std::string text) = 0;
};

}  // namespace quillet::link::console
