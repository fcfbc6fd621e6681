// The virtual display on an X server: a RandR monitor without outputs over
// screen area right of the local monitors, privacy mode's black covers, and
// the records kept as root-window properties. See
// app/host/virtual_display/device.hpp for what each operation means.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "quillet/app/host/virtual_display/device.hpp"
#include "quillet/platform/linux/x11/connection.hpp"

namespace quillet::platform::x11 {

class CoverWindows;

class RandrVirtualDisplay final : public host::virtual_display::VirtualDisplayDevice {
 public:
  using Mode = host::virtual_display::Mode;
  using DisplayView = host::virtual_display::DisplayView;
  using ViewMonitor = host::virtual_display::ViewMonitor;
  using PropertyValue = host::virtual_display::PropertyValue;

  // `display` like ":1"; empty for $DISPLAY. Fails with "the X server lacks
  // RandR 1.5" where monitors can't be defined.
  [[nodiscard]] static Result<std::unique_ptr<RandrVirtualDisplay>> open(std::string_view display);
  ~RandrVirtualDisplay() override;

  [[nodiscard]] bool lost() const override { return c_.lost(); }
  [[nodiscard]] Result<bool> monitor_defined() override;
  [[nodiscard]] Result<void> define_monitor(Mode mode) override;
  [[nodiscard]] Result<void> delete_monitor() override;
  [[nodiscard]] Result<void> resize_monitor(Mode mode) override;
  [[nodiscard]] Result<DisplayView> read_view() override;
  [[nodiscard]] Result<void> cover(const std::vector<ViewMonitor>& monitors) override;
  void uncover() override;
  [[nodiscard]] Result<std::optional<PropertyValue>> read_property(std::string_view name) override;
  [[nodiscard]] Result<void> write_cardinals(std::string_view name, const std::vector<unsigned long>& items) override;
  [[nodiscard]] Result<void> delete_property(std::string_view name) override;

 private:
  RandrVirtualDisplay(Connection c, std::string display);
  // Defines the monitor at (x, 0), growing the screen when it must.
  [[nodiscard]] Result<void> place(Mode mode, int x, const DisplayView& view);

  Connection c_;
  std::string display_;
  std::unique_ptr<CoverWindows> covers_;
};

// A property as XGetWindowProperty gave it: `items` items of `format`
// bits at `data`, and `after` bytes more that weren't read (a property
// longer than ours gets an extra item, so that it never reads as ours).
[[nodiscard]] host::virtual_display::PropertyValue property_value(std::string type, int format, unsigned long items,
                                                                  const unsigned char* data, unsigned long after);

// Whether `display` can be reached and speaks RandR 1.5.
enum class RandrSupport { Unreachable, Lacking, Present };
[[nodiscard]] RandrSupport randr_15_support(std::string_view display);
[[nodiscard]] inline bool randr_15_available(std::string_view display) {
  return randr_15_support(display) == RandrSupport::Present;
}

}  // namespace quillet::platform::x11
