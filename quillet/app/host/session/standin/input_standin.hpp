// Until the host injects input: the controller's input goes nowhere.
#pragma once

#include "quillet/app/host/session/neighbours.hpp"

namespace quillet::host::standin {

class DiscardingInput final : public InputThreads {
 public:
  base::Result<std::shared_ptr<InputSender>> start_input_thread(std::uint64_t) override {
    struct Discard final : InputSender {
      void send(std::vector<proto::InputEvent>, std::vector<DisplayInfo>) override {}
      void release_held() override {}
      void stop() override {}
    };
    return std::make_shared<Discard>();
  }
};

}  // namespace quillet::host::standin
