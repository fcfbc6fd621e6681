// The events of one controller session that reach its console page, in the
// order the page knows them; each is written as an object tagged by "type".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quillet/proto/file_msg.hpp"
#include "quillet/proto/host_msg.hpp"
#include "quillet/proto/problem.hpp"

namespace quillet::link::console {

// The figures of one statistics tick.
struct StatsFigures {
  float fps = 0;
  float kbps = 0;
  std::optional<float> rtt_ms;     // null while no round trip is measured
  // Empty means there is no figure, which isn't the same as 0, in comparisons too.
  std::optional<float> jitter_ms;
  float stall_pct = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint64_t frames = 0;
  bool direct = false;
  // Floats are compared exactly, so a tiny difference makes two ticks unequal, and a NaN never
  // equals itself.
  friend bool operator==(const StatsFigures&, const StatsFigures&) = default;
};

struct SessionEvent {
  struct Hello {
    proto::HostHello hello;
    friend bool operator==(const Hello&, const Hello&) = default;
  };
  struct Encoder {
    proto::EncoderInfo info;
    friend bool operator==(const Encoder&, const Encoder&) = default;
  };
  // The lists compare element by element, so the same displays in another order make a different
  // event.
  struct Displays {
    std::vector<proto::DisplayInfo> displays;
    std::uint8_t current = 0;
    std::vector<std::uint8_t> shown;
    friend bool operator==(const Displays&, const Displays&) = default;
  };
  using Stats = StatsFigures;
  // Inside SessionEvent the plain name Notice means this struct; the protocol's type needs its
  // proto:: prefix.
  struct Notice {
    proto::Notice notice;
    friend bool operator==(const Notice&, const Notice&) = default;
  };
  struct Clipboard {
    std::string text;
    friend bool operator==(const Clipboard&, const Clipboard&) = default;
  };
  struct ClipboardFiles {
    std::uint32_t clip = 0;
    std::vector<proto::FileEntry> items;
    friend bool operator==(const ClipboardFiles&, const ClipboardFiles&) = default;
  };
  // Hides proto::FileError in the same way, which is why the error code below is written in full.
  struct FileError {
    std::string name;
    proto::FileError error = proto::FileError::NotFound;
    friend bool operator==(const FileError&, const FileError&) = default;
  };
  struct Mic {
    proto::MicState state = proto::MicState::Unsupported;
    // An empty text and no text are different values.
    std::optional<std::string> detail;
    friend bool operator==(const Mic&, const Mic&) = default;
  };
  struct Privacy {
    proto::PrivacyState state = proto::PrivacyState::Unavailable;
    std::optional<std::string> detail;
    friend bool operator==(const Privacy&, const Privacy&) = default;
  };
  struct Closed {
    proto::Problem reason;
    bool retry = false;
    friend bool operator==(const Closed&, const Closed&) = default;
  };

  // Default construction picks the first alternative, Hello. Stats is just an alias, so a visitor
  // meets StatsFigures.
  std::variant<Hello, Encoder, Displays, Stats, Notice, Clipboard, ClipboardFiles, FileError, Mic, Privacy, Closed>
      value;
  // Equal means the same alternative with equal contents. This rests on the == of each struct
  // above, so a new alternative without one would leave events uncomparable.
  friend bool operator==(const SessionEvent&, const SessionEvent&) = default;
};

// The event's "type" ("hello", "stats" …).
[[nodiscard]] std::string_view event_type(const SessionEvent& e);

}  // namespace quillet::link::console
