/*
 * Adapts the input module's per-session thread to the InputSender interface, so that batches,
 * releases and the stop pass through a ThreadSender to the sender that start_input_thread got for
 * that session id.
 */
#include "quillet/app/host/session/input_threads.hpp"

#include "quillet/app/host/input/injector.hpp"
#include "quillet/app/host/input/input_thread.hpp"
#include "quillet/platform/linux/x11/root_screen.hpp"

namespace quillet::host {
namespace {

class ThreadSender final : public InputSender {
 public:
  explicit ThreadSender(std::unique_ptr<input::InputSender> sender) : sender_(std::move(sender)) {}
  void send(std::vector<proto::InputEvent> batch, std::vector<DisplayInfo> displays) override {
    sender_->send_input(std::move(batch), std::move(displays));
  }
  void release_held() override { sender_->queue_input(input::ReleaseHeld{}); }
  void stop() override { sender_->stop(); }

 private:
  std::unique_ptr<input::InputSender> sender_;
};

}  // namespace

// A null injector selects the process's own. Another sink is kept as a raw pointer and handed to
// each thread started here, so it must outlive their use of it.
SystemInputThreads::SystemInputThreads(input::RecordSink* injector)
    : injector_(injector != nullptr ? injector : &input::Injector::process()) {}

base::Result<std::shared_ptr<InputSender>> SystemInputThreads::start_input_thread(std::uint64_t session_id) {
  auto sender = input::start_input_thread(
      session_id, input::InputThreadParts{.injector = injector_, .screen = [] { return platform::x11::root_window_screen(); }});
  if (!sender) return std::unexpected(std::move(sender).error());
  return std::make_shared<ThreadSender>(std::move(*sender));
}

}  // namespace quillet::host
