// What a console page sends in a text frame: one JSON object, an optional
// "id" and a body that is one call (something asked of the connection) or
// one command (for one session), both named by "cmd" (a name, or a number
// counted in the tables' order). The body is tried as a call first, then as
// a command; members neither knows are ignored; a member given twice fails
// the body, a second "id" the whole request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quillet/link/console/values.hpp"
#include "quillet/proto/relay_msg.hpp"

namespace quillet::link::console {

struct Call {
  struct AppInfo {};
  struct Connect {
    std::string code;
    std::uint32_t ch = 0;
    bool clipboard = false;
    std::optional<proto::RelaySecret> resume;
    std::optional<std::string> host_key;
    std::optional<std::string> pairing;
    proto::QualitySettings settings = default_quality();
    bool audio = false;
    std::vector<proto::StreamView> view;
    bool privacy = false;
  };
  struct Ping {};
  struct OfferFiles {
    std::uint32_t sid = 0;
    std::vector<proto::FileEntry> items;
  };
  struct FileListed {
    std::uint32_t req = 0;
    std::vector<proto::FileEntry> entries;
    std::optional<proto::FileError> error;  // wins over the entries
  };
  struct RemoteList {
    std::uint32_t sid = 0;
    std::uint32_t clip = 0;
    proto::FilePath path;
    bool recursive = false;
  };
  struct RemoteRead {
    std::uint32_t sid = 0;
    std::uint32_t clip = 0;
    std::uint32_t file = 0;
    std::uint32_t req = 0;
    proto::FilePath path;
    std::uint64_t size = 0;
    std::optional<std::uint64_t> mtime;
    std::uint64_t offset = 0;
    std::uint32_t len = 0;
  };
  struct RemoteClose {
    std::uint32_t sid = 0;
    std::uint32_t file = 0;
  };
  std::variant<AppInfo, Connect, Ping, OfferFiles, FileListed, RemoteList, RemoteRead, RemoteClose> value;
};

struct Command {
  struct Input {
    std::vector<proto::InputEvent> events;
  };
  struct Settings {
    proto::QualitySettings settings;
  };
  struct Keyframe {
    std::uint8_t stream = 0;
  };
  struct Display {
    std::uint8_t index = 0;
  };
  struct View {
    std::vector<proto::StreamView> streams;
  };
  struct Audio {
    bool enabled = false;
  };
  struct Mic {
    bool enabled = false;
  };
  struct Privacy {
    bool on = false;
  };
  struct Clipboard {
    std::string text;
  };
  struct ClipboardSync {
    bool enabled = false;
  };
  struct ClipboardCleared {};
  struct Ack {
    std::uint32_t seq = 0;
    std::uint8_t stream = 0;
  };
  struct Disconnect {};

  std::uint32_t sid = 0;
  std::variant<Input, Settings, Keyframe, Display, View, Audio, Mic, Privacy, Clipboard, ClipboardSync,
               ClipboardCleared, Ack, Disconnect>
      value;
};

struct Request {
  std::optional<std::uint32_t> id;
  std::variant<Call, Command> body;
};

inline constexpr std::array<std::string_view, 8> kCallNames{"appInfo",    "connect",    "ping",       "offerFiles",
                                                            "fileListed", "remoteList", "remoteRead", "remoteClose"};
inline constexpr std::array<std::string_view, 13> kCommandNames{
    "input",     "settings",      "keyframe",         "display", "view",      "audio", "mic",
    "privacy",   "clipboard",     "clipboardSync",    "clipboardCleared", "ack", "disconnect"};
inline constexpr std::string_view kNoVariant = "data did not match any variant of untagged enum Call";

// The request, or why it can't be read (with where reading stopped).
[[nodiscard]] std::expected<Request, proto::JsonReadError> read_request(std::string_view text);
// After a failed request: the id of an object's "id" or of an array's first
// element; none when there is none or it can't be read.
[[nodiscard]] std::optional<std::uint32_t> read_id(std::string_view text);

}  // namespace quillet::link::console
