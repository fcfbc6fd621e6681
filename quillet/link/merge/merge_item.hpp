// What flows through a merger: where a stream came from, what its reader
// hands over, and what the merger yields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quillet/base/bytes.hpp"
#include "quillet/base/clock.hpp"
#include "quillet/base/error.hpp"
#include "quillet/link/merge/read_budget.hpp"
#include "quillet/proto/codes.hpp"

namespace quillet::link::merge {

using proto::LaneSource;

// Where one stream of a lane came from: the relay or a direct connection for
// ordered lanes; for video, each frame's own stream, numbered from one
// process-wide counter.
struct MergeSource {
  enum class Kind : std::uint8_t { Relay, Direct, Stream };
  Kind kind = Kind::Relay;
  bool direct = false;      // Stream only
  std::uint64_t number = 0;  // Stream only

  [[nodiscard]] static MergeSource relay() { return {Kind::Relay, false, 0}; }
  [[nodiscard]] static MergeSource direct_path() { return {Kind::Direct, true, 0}; }
  [[nodiscard]] static MergeSource stream(bool direct, std::uint64_t number) { return {Kind::Stream, direct, number}; }

  [[nodiscard]] LaneSource path() const {
    return kind == Kind::Direct || (kind == Kind::Stream && direct) ? LaneSource::Direct : LaneSource::Relay;
  }
  friend bool operator==(const MergeSource&, const MergeSource&) = default;
};

[[nodiscard]] std::string to_string(const MergeSource& s);

// A reader's report: one complete sealed frame body, or the end of its stream.
struct MergeItem {
  struct Frame {
    Bytes body;                // sealed: ciphertext, tag, counter
    std::uint64_t arrival_us;  // process time when its length prefix was read
    base::Duration lag{};      // video: how long this stream was silent while others delivered
    ReadLease lease;           // the session's read budget it holds until taken
  };
  struct End {
    std::optional<base::Error> error;  // none: a clean end
    bool reader_failed = false;        // the reader itself broke, not the stream
  };
  MergeSource source;
  std::variant<Frame, End> value;
};

// What the lane's consumer gets.
struct MergeOutput {
  struct Frame {
    Bytes plaintext;
    std::uint64_t timestamp_us;
    LaneSource source;
  };
  // Video: a frame dropped because what it depends on was not delivered.
  struct Undecodable {
    std::uint64_t timestamp_us;
    std::uint32_t frame_id;
  };
  // Video: a missing frame is given up for now.
  struct Lost {
    std::uint32_t decoded;  // the id of the last frame handed out, 0 if none
  };
  // Video: a gap has lasted one second.
  struct Stalled {};
  // No more frames will come.
  struct End {};
  std::variant<Frame, Undecodable, Lost, Stalled, End> value;
};

}  // namespace quillet::link::merge
