// Until the host shares its clipboard: nothing changes locally and the
// controller's text goes nowhere.
#pragma once

#include "quillet/app/host/session/neighbours.hpp"

namespace quillet::host::standin {

class NoClipboard final : public Clipboard {
 public:
  std::uint64_t sequence() override { return 0; }
  ClipboardChange watch_clipboard(std::uint64_t&) override { return {}; }
  base::Result<void> apply_controller_text(std::uint64_t, const std::string&) override { return {}; }
  void withdraw_offer(std::uint64_t) override {}
};

}  // namespace quillet::host::standin
