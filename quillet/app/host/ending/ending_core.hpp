// When remote control ends, free of threads and I/O: the module feeds it
// joins, leaves, local use, finished reconnect waits and the process's exit,
// and carries out the action and writes the lines each decision returns.
//
// Remote control lasts while a controller's session is registered. A clean
// last leave ends it at once; a broken link gets a reconnect wait, unless
// somebody at the computer used it less than 30 s before; local use during a
// wait ends it at once. Each wait carries the generation it was started
// with, and only a wait whose generation is still current acts. After the
// exit nothing ends any more (joins still count).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quillet/base/clock.hpp"

namespace quillet::host::ending {

// Local use counts for this long, in whole seconds; a broken link waits as
// long for its controller.
inline constexpr std::chrono::seconds kLocalUseCounts{30};
inline constexpr std::chrono::seconds kReconnectGrace{30};

struct EndAction {
  enum class Kind {
    None,
    GraceWait,       // start a reconnect wait for `generation`
    ReleasePrivacy,  // privacy mode may end, if no controller wants it any more
    EndNow,          // end remote control, on a thread of its own
  };
  Kind kind = Kind::None;
  std::uint64_t generation = 0;  // GraceWait only
  friend bool operator==(const EndAction&, const EndAction&) = default;
};

// An INFO line to write, with the session it concerns when there is one.
struct Line {
  std::string text;
  std::optional<std::uint64_t> session_id;
  friend bool operator==(const Line&, const Line&) = default;
};

struct Decision {
  EndAction action;
  std::vector<Line> lines;
  bool lock_screen = false;  // the exit locks the screen on the caller's thread
};

class EndingCore {
 public:
  void joined(std::uint64_t id);
  [[nodiscard]] Decision left(std::uint64_t id, bool graceful, base::TimePoint now);
  [[nodiscard]] Decision local_input(base::TimePoint now);
  // A reconnect wait of generation `g` ran out.
  [[nodiscard]] Decision wait_over(std::uint64_t g);
  [[nodiscard]] Decision exit();

  [[nodiscard]] bool waiting() const { return waiting_; }
  [[nodiscard]] std::uint64_t generation() const { return generation_; }
  [[nodiscard]] std::size_t active() const { return active_.size(); }

 private:
  // Ends what is pending: no wait acts any more, local use is forgotten.
  EndAction end_or_release();

  std::set<std::uint64_t> active_;
  std::optional<base::TimePoint> last_local_input_;
  std::uint64_t generation_ = 0;
  bool waiting_ = false;
  bool exiting_ = false;
};

}  // namespace quillet::host::ending
