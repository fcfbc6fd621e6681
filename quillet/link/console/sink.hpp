// The outgoing side of one console connection: every text and binary frame
// for the page goes through its ConsoleSink, a bounded queue (1024 frames)
// under a byte budget (32 MiB) that only the bridge's writer empties.
// Producers never wait: a frame that finds the queue or budget full is
// dropped and the overflow signal raised, which ends the connection (a page
// that stopped reading must not hold the sessions back). Copies of a sink
// share its queue, budget, signal and last server state; the queue closes for
// the writer once every copy is gone.
//
// A SinkChannel is one session's way to its page: a sink copy and the
// channel number the page chose for the session.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "quillet/base/channel.hpp"
#include "quillet/link/console/console.hpp"
#include "quillet/link/console/messages.hpp"

namespace quillet::link::console {

inline constexpr std::size_t kSinkQueueFrames = 1024;
inline constexpr std::uint64_t kSinkBudgetBytes = 33'554'432;

struct OutgoingFrame {
  enum class Kind : std::uint8_t { Text, Binary, Ping };
  Kind kind = Kind::Ping;
  std::string text;  // Text
  Bytes binary;      // Binary

  [[nodiscard]] static OutgoingFrame of_text(std::string t) { return {Kind::Text, std::move(t), {}}; }
  [[nodiscard]] static OutgoingFrame of_binary(Bytes b) { return {Kind::Binary, {}, std::move(b)}; }
  [[nodiscard]] static OutgoingFrame ping() { return {}; }
  // Budget units: the payload's length, at least 1, at most 4294967295.
  [[nodiscard]] std::uint64_t cost() const;
};

// Units taken from a sink's budget, given back when this goes.
class BudgetReservation {
 public:
  struct Budget {
    std::atomic<std::uint64_t> available{kSinkBudgetBytes};
  };
  BudgetReservation() = default;
  BudgetReservation(std::shared_ptr<Budget> budget, std::uint64_t units)
      : budget_(std::move(budget)), units_(units) {}
  BudgetReservation(BudgetReservation&& o) noexcept
      : budget_(std::move(o.budget_)), units_(std::exchange(o.units_, 0)) {}
  BudgetReservation& operator=(BudgetReservation&& o) noexcept {
    if (this != &o) {
      release();
      budget_ = std::move(o.budget_);
      units_ = std::exchange(o.units_, 0);
    }
    return *this;
  }
  ~BudgetReservation() { release(); }
  void release();
  [[nodiscard]] std::uint64_t units() const { return units_; }

 private:
  std::shared_ptr<Budget> budget_;
  std::uint64_t units_ = 0;
};

struct QueuedFrame {
  OutgoingFrame frame;
  BudgetReservation reservation;  // released once written, or with the frame
};

using ServerStateObserver = std::function<void(const ServerState&)>;

struct ConsoleSinkParts;
// The sink and, for the bridge, the queue's receiving end and the overflow
// signal (a remembered wake-up).
[[nodiscard]] ConsoleSinkParts make_console_sink(base::Executor ex, ServerStateObserver observer = {});

class ConsoleSink {
 public:
  // Queues the frame when budget and queue have room; never waits.
  [[nodiscard]] bool try_queue(OutgoingFrame frame);
  // The message as JSON text, queued; false when it can't be written or queued.
  [[nodiscard]] bool send(const ConsoleMessage& m);
  // Queues text already written.
  [[nodiscard]] bool send_text(std::string text);
  // A call's answer; nothing without an id.
  bool reply(std::optional<std::uint32_t> id, ReplyResult result);
  bool host_online(std::uint32_t code);
  // Tells the observer, then sends the state unless it equals the last one
  // sent (which starts as connecting).
  void set_server_state(const ServerState& state);

  // For tests and diagnostics.
  [[nodiscard]] std::uint64_t budget_available() const;

 private:
  struct Shared;
  explicit ConsoleSink(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}
  friend ConsoleSinkParts make_console_sink(base::Executor ex, ServerStateObserver observer);

  std::shared_ptr<Shared> shared_;
};

struct ConsoleSinkParts {
  ConsoleSink sink;
  base::Receiver<QueuedFrame> queue;
  std::shared_ptr<base::Notifier> overflow;
};

class SinkChannel final : public ConsoleChannel {
 public:
  SinkChannel(ConsoleSink sink, std::uint32_t ch) : sink_(std::move(sink)), ch_(ch) {}
  // The packet moved 4 bytes up in its own buffer behind the channel number:
  // no copy when the buffer has the room.
  bool send_media(Bytes packet) override;
  bool send_event(SessionEvent event) override;
  [[nodiscard]] std::uint32_t channel() const { return ch_; }

 private:
  ConsoleSink sink_;
  std::uint32_t ch_;
};

}  // namespace quillet::link::console
