// Every text frame the program sends a console page: one compact JSON object
// tagged by "type", members in a fixed order, written straight into one
// string. A text that isn't UTF-8 makes the message unwritable: a browser
// fails the whole socket on such a frame.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "quillet/link/console/session_event.hpp"
#include "quillet/link/relay/server_state.hpp"
#include "quillet/proto/json_write.hpp"

namespace quillet::link::console {

using ServerState = relay::ServerState;

// A call's answer: a generic value (its objects written with sorted members)
// or the Problem that stopped it.
using ReplyResult = std::variant<nlohmann::json, proto::Problem>;

struct ConsoleMessage {
  struct Reply {
    std::uint32_t id = 0;
    ReplyResult result;
  };
  struct Server {
    ServerState state;
  };
  struct Event {
    std::uint32_t ch = 0;
    SessionEvent event;
  };
  struct HostOnline {
    std::uint32_t code = 0;
  };
  struct FileList {
    std::uint32_t req = 0;
    proto::FilePath path;
  };
  struct FileRead {
    std::uint32_t req = 0;
    proto::FilePath path;
    std::uint64_t offset = 0;
    std::uint32_t len = 0;
  };
  std::variant<Reply, Server, Event, HostOnline, FileList, FileRead> value;
};

void write_session_event(proto::JsonWriter& w, const SessionEvent& e);
// Appends the message to `out`; false (with `out` spoiled) when a text in it
// isn't UTF-8.
[[nodiscard]] bool write_console_message(std::string& out, const ConsoleMessage& m);
// The "event" message without building one.
[[nodiscard]] bool write_event_message(std::string& out, std::uint32_t ch, const SessionEvent& e);
// The whole text, or none when it can't be written.
[[nodiscard]] std::optional<std::string> console_message_text(const ConsoleMessage& m);
// An event alone, as it stands inside its message (for tools and tests).
[[nodiscard]] std::optional<std::string> session_event_text(const SessionEvent& e);

}  // namespace quillet::link::console
