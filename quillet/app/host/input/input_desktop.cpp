#include "quillet/app/host/input/input_desktop.hpp"

#include "quillet/base/log.hpp"

namespace quillet::input {
namespace {

const base::log::Target kDesktopLog{"quillet_lib::host::input"};

std::string shown(const std::optional<std::string>& name) { return name ? fmt::format("\"{}\"", *name) : "(no name)"; }

// An X server has one desktop, its display: a screen locker takes the
// keyboard and pointer with a grab on that same display and gets XTest's
// input through it, so there is never another desktop to move to.
class XDisplayDesktop final : public InputDesktops {
 public:
  std::optional<Handle> open_input_desktop() override { return kDisplay; }
  Handle thread_desktop() override { return kDisplay; }
  std::optional<std::string> name(Handle) override { return "X display"; }
  base::Result<void> set_thread_desktop(Handle) override { return {}; }
  void close(Handle) override {}

 private:
  static constexpr Handle kDisplay = 1;
};

}  // namespace

void switch_to_input_desktop(InputDesktops& desktops, DesktopSlot& slot) {
  const auto input = desktops.open_input_desktop();
  if (!input) return;
  const auto current = desktops.thread_desktop();
  const auto input_name = desktops.name(*input);
  const auto current_name = desktops.name(current);
  if (input_name && current_name && *input_name == *current_name) {
    desktops.close(*input);
    return;
  }
  if (auto set = desktops.set_thread_desktop(*input); !set) {
    QLOG_DEBUG(kDesktopLog, "can't switch to the input desktop {}: {}", shown(input_name), set.error());
    desktops.close(*input);
    return;
  }
  QLOG_DEBUG(kDesktopLog, "switched to the input desktop {}", shown(input_name));
  if (auto old = std::exchange(slot.attached, *input)) desktops.close(*old);
}

void switch_to_input_desktop() {
  static XDisplayDesktop desktops;
  thread_local DesktopSlot slot;
  switch_to_input_desktop(desktops, slot);
}

}  // namespace quillet::input
