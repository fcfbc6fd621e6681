// A relay server that a test scripts, behind the host's connection
// interface: the test sends server messages, ends the control stream or
// closes the connection, and reads the requests the host wrote. Nothing in
// it waits on its own, so the host's deadlines run on the test's clock.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillet/base/channel.hpp"
#include "quillet/base/watch.hpp"
#include "quillet/link/host/gate.hpp"
#include "quillet/link/host/server_connection.hpp"
#include "quillet/link/host/status.hpp"
#include "quillet/link/quic/types.hpp"
#include "quillet/proto/frame.hpp"

namespace quillet::link::host::testing {

class ScriptedConnection final : public ServerConnection, public std::enable_shared_from_this<ScriptedConnection> {
 public:
  explicit ScriptedConnection(base::Executor ex)
      : ex_(ex), closed_(base::watch<std::optional<base::Error>>(ex, std::nullopt).first) {
    auto [tx, rx] = base::unbounded_channel<Bytes>(ex);
    to_host_ = std::move(tx);
    from_server_ = std::move(rx);
  }

  // --- the server's side ---
  void send(const proto::ServerMsg& msg) {
    Bytes frame;
    proto::encode_frame(frame, msg);
    (void)to_host_.try_send(std::move(frame));
  }
  // Ends the control stream after what was sent.
  void end_stream() { to_host_ = {}; }
  // Closes the connection as the server (an application close with `reason`).
  void server_close(std::string reason) {
    finish(base::Error::typed(quic::ConnectionLost{.by_peer = true, .application = true, .reason = reason},
                              fmt::format("the peer closed the connection: {}", reason)));
  }
  void drop(std::string text) { finish(base::Error::typed(quic::ConnectionLost{}, std::move(text))); }
  // Requests the host wrote, oldest first; taken by the call.
  std::vector<proto::ServerRequest> take_requests() { return std::exchange(requests_, {}); }
  [[nodiscard]] bool control_finished() const { return finished_; }
  // The reason the host closed with, once it did.
  [[nodiscard]] const std::optional<std::string>& host_close_reason() const { return host_reason_; }
  [[nodiscard]] bool is_closed() const { return closed_.borrow().has_value(); }

  // --- the host's side ---
  base::Awaitable<base::Result<std::size_t>> read_control(std::span<std::uint8_t> out) override {
    auto self = shared_from_this();
    if (pos_ == pending_.size()) {
      auto frame = co_await from_server_.recv();
      if (!frame) co_return std::size_t{0};
      pending_ = std::move(*frame);
      pos_ = 0;
    }
    const std::size_t n = std::min(out.size(), pending_.size() - pos_);
    std::copy_n(pending_.begin() + static_cast<std::ptrdiff_t>(pos_), n, out.begin());
    pos_ += n;
    co_return n;
  }
  base::Awaitable<base::Result<void>> write_request(const proto::ServerRequest& request) override {
    if (is_closed()) co_return base::fail("the connection is gone");
    if (finished_) co_return base::fail("the control stream is finished");
    requests_.push_back(request);
    co_return base::Result<void>{};
  }
  void finish_control() override { finished_ = true; }
  base::Awaitable<base::Error> closed() override {
    auto self = shared_from_this();
    auto rx = closed_.subscribe(ex_);
    for (;;) {
      if (auto e = rx.borrow_and_mark()) co_return *e;
      if (!co_await rx.changed()) co_return base::Error("the connection is gone");
    }
  }
  base::Awaitable<std::optional<base::Error>> close_error() override { co_return closed_.borrow(); }
  void close(std::uint64_t code, std::string_view reason) override {
    if (is_closed()) return;
    host_reason_ = std::string(reason);
    finish(base::Error::typed(quic::ConnectionLost{.application = true, .code = code, .reason = std::string(reason)},
                              "the connection was closed"));
  }
  std::shared_ptr<lanes::LaneRouter> make_router(base::Executor ex, base::Clock& clock) override {
    return std::make_shared<lanes::LaneRouter>(ex, clock);
  }
  quic::Connection quic_connection() const override { return {}; }
  base::Result<std::shared_ptr<direct::DirectHost>> make_direct_host(base::Executor, base::Clock&) override {
    return base::fail("a scripted server has no QUIC endpoint");
  }

 private:
  void finish(base::Error e) {
    if (is_closed()) return;
    closed_.send(std::move(e));
    to_host_ = {};
  }

  base::Executor ex_;
  base::Sender<Bytes> to_host_;
  base::Receiver<Bytes> from_server_;
  Bytes pending_;
  std::size_t pos_ = 0;
  std::vector<proto::ServerRequest> requests_;
  bool finished_ = false;
  std::optional<std::string> host_reason_;
  base::WatchSender<std::optional<base::Error>> closed_;
};

// Hands out the scripted outcomes in turn; once they run out, every attempt
// fails at once as unreachable. Keeps each registration request it got.
class ScriptedConnector final : public ServerConnector {
 public:
  using Outcome = base::Result<std::shared_ptr<ScriptedConnection>>;

  explicit ScriptedConnector(const base::Clock& clock = base::system_clock()) : clock_(clock) {}

  void push(Outcome o) { outcomes_.push_back(std::move(o)); }
  // When each attempt began.
  [[nodiscard]] const std::vector<base::TimePoint>& attempts() const { return attempts_; }
  [[nodiscard]] const std::vector<proto::ServerRequest::Register>& registrations() const { return registrations_; }

  base::Awaitable<base::Result<std::shared_ptr<ServerConnection>>> connect(proto::ServerRequest registration) override {
    registrations_.push_back(std::get<proto::ServerRequest::Register>(registration.value));
    attempts_.push_back(clock_.now());
    if (outcomes_.empty()) co_return base::fail("nobody answers");
    auto o = std::move(outcomes_.front());
    outcomes_.pop_front();
    if (!o) co_return std::unexpected(std::move(o).error());
    co_return std::shared_ptr<ServerConnection>(std::move(*o));
  }

 private:
  std::deque<Outcome> outcomes_;
  std::vector<proto::ServerRequest::Register> registrations_;
  std::vector<base::TimePoint> attempts_;
  const base::Clock& clock_;
};

// The program's side of the gate as far as the host link sees it: records
// what it is asked and shows the code in the status.
struct Announced {
  std::uint32_t code;
  proto::RelaySecret secret;
  bool changed;
};

class RecordingGate final : public GateHooks {
 public:
  explicit RecordingGate(std::shared_ptr<StatusCell> status) : status_(std::move(status)) {}
  void save(const HostGate&) override {}
  base::Awaitable<void> on_registered(std::uint32_t code, proto::RelaySecret secret, bool changed) override {
    registrations.push_back({code, secret, changed});
    status_->modify([&](HostStatus& s) { s.code = code; });
    co_return;
  }
  base::Awaitable<void> save_control_code(std::optional<ControlCode> value) override {
    saved.push_back(std::move(value));
    co_return;
  }
  std::optional<ControlCode> load_saved_code() override {
    ++loads;
    return loaded;
  }

  std::vector<Announced> registrations;  // on_registered calls
  std::vector<std::optional<ControlCode>> saved;
  std::optional<ControlCode> loaded;
  int loads = 0;

 private:
  std::shared_ptr<StatusCell> status_;
};

}  // namespace quillet::link::host::testing
