// What the controller side says to the console page, as interfaces: the
// console bridge implements them, tests record them. None of them waits:
// what doesn't fit the page's budget is refused at once.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "quillet/base/bytes.hpp"
#include "quillet/link/relay/server_link.hpp"

namespace quillet::link::console {

// One session's way to its page. False means refused (over budget, or the
// page gone); the session decides what a refusal means for it.
class ConsoleChannel {
 public:
  virtual ~ConsoleChannel() = default;
  // One media packet, header and payload.
  [[nodiscard]] virtual bool send_media(Bytes packet) = 0;
  // One session event, as the page reads it.
  [[nodiscard]] virtual bool send_event(nlohmann::json event) = 0;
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

// The rest of a console connection that the controller holds on to; their
// operations belong to the console bridge.
class ConsoleSink {
 public:
  virtual ~ConsoleSink() = default;
};
class ConsoleRequests {
 public:
  virtual ~ConsoleRequests() = default;
};
// Access to the local clipboard, for clipboard sync.
class ClipboardAccess {
 public:
  virtual ~ClipboardAccess() = default;
  // Puts the host's text on the local clipboard.
  virtual void put_text(std::string text) = 0;
};

}  // namespace quillet::link::console
