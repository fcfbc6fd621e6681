// The controller's input thread as the desktop session sees it: each
// session's "quillet-inject" feeding the process's one injector, with
// absolute moves mapped onto the X server's root window.
#pragma once

#include "quillet/app/host/input/injection_backend.hpp"
#include "quillet/app/host/session/neighbours.hpp"

namespace quillet::host {

class SystemInputThreads final : public InputThreads {
 public:
  // The process's injector unless told otherwise.
  explicit SystemInputThreads(input::RecordSink* injector = nullptr);
  [[nodiscard]] base::Result<std::shared_ptr<InputSender>> start_input_thread(std::uint64_t session_id) override;

 private:
  input::RecordSink* injector_;
};

}  // namespace quillet::host
