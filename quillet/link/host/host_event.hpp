// What the desktop session learns from a controller's messages: one
// HostEvent per delivered message, on one bounded channel per message lane.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quillet/link/files/files.hpp"
#include "quillet/proto/controller_msg.hpp"

namespace quillet::link::host {

// Capacities of the event channels: a full one holds back only its own lane.
inline constexpr std::size_t kControlEvents = 64;
inline constexpr std::size_t kBulkEvents = 2;
// Longer clipboard texts are ignored.
inline constexpr std::size_t kClipboardLimit = 1'048'576;
// A view has at most this many video streams.
inline constexpr std::size_t kViewStreams = 4;

struct HostEvent {
  // Never empty.
  struct Input {
    std::vector<proto::InputEvent> events;
    friend bool operator==(const Input&, const Input&) = default;
  };
  struct Settings {
    proto::QualitySettings settings;
    friend bool operator==(const Settings&, const Settings&) = default;
  };
  // A keyframe for `stream`, or for every stream when none is named (the
  // host's own path switch); a controller's request always names one.
  struct Keyframe {
    std::uint32_t after = 0;
    std::optional<std::uint8_t> stream;
    friend bool operator==(const Keyframe&, const Keyframe&) = default;
  };
  struct View {
    std::vector<proto::StreamView> streams;
    friend bool operator==(const View&, const View&) = default;
  };
  struct Clipboard {
    std::string text;
    friend bool operator==(const Clipboard&, const Clipboard&) = default;
  };
  struct Audio {
    bool enabled = false;
    friend bool operator==(const Audio&, const Audio&) = default;
  };
  struct Mic {
    bool enabled = false;
    friend bool operator==(const Mic&, const Mic&) = default;
  };
  struct Privacy {
    bool on = false;
    friend bool operator==(const Privacy&, const Privacy&) = default;
  };
  // The controller offered the files copied on its side.
  struct FilesOffer {
    files::PeerOffer offer;
    friend bool operator==(const FilesOffer&, const FilesOffer&) = default;
  };
  std::variant<Input, Settings, Keyframe, View, Clipboard, Audio, Mic, Privacy, FilesOffer> value;
  friend bool operator==(const HostEvent&, const HostEvent&) = default;
};

// The event a message becomes, with its limits applied; nothing for a
// message that delivers none (a direct offer, a file message, an oversized
// clipboard text, input of nothing but events this version doesn't know).
[[nodiscard]] std::optional<HostEvent> host_event_from_controller_msg(proto::ControllerMsg msg);

}  // namespace quillet::link::host
