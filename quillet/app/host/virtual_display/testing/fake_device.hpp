// A display server made by hand for the virtual display's tests: local
// monitors the test lays out, our monitor placed right of them when
// defined, the covers as a list of names, properties in a map, and
// failures on demand. Every call is written to `calls`. The server can go
// away and come back empty, as a restarted one.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quillet/app/host/virtual_display/device.hpp"

namespace quillet::host::virtual_display::testing {

struct FakeServer {
  std::mutex mutex;
  DisplayView view;  // the local monitors and outputs
  std::optional<Mode> ours;
  std::vector<std::string> covered;
  std::map<std::string, PropertyValue> properties;
  std::vector<std::string> calls;
  // Failures: of the next n calls of each.
  int fail_define = 0;
  int fail_delete = 0;
  int fail_cover = 0;
  int fail_look = 0;
  bool lacks_randr = false;
  // Our monitor is defined but not listed (it "doesn't show up").
  bool unlisted = false;
  // Ended: every device fails and none opens. A restart makes an empty
  // server that the earlier devices don't reach.
  bool gone = false;
  int generation = 0;

  void end() {
    std::lock_guard lock(mutex);
    gone = true;
  }
  void restart() {
    std::lock_guard lock(mutex);
    gone = false;
    ++generation;
    ours.reset();
    covered.clear();
    properties.clear();
  }

  static ViewMonitor local(std::string name, std::int32_t x, std::uint32_t w, std::uint32_t h) {
    return ViewMonitor{.name = std::move(name), .x = x, .width = w, .height = h};
  }
};

class FakeDevice final : public VirtualDisplayDevice {
 public:
  explicit FakeDevice(std::shared_ptr<FakeServer> server)
      : s_(std::move(server)), generation_([this] {
          std::lock_guard lock(s_->mutex);
          return s_->generation;
        }()) {}

  bool lost() const override {
    std::lock_guard lock(s_->mutex);
    return lost_locked();
  }
  base::Result<bool> monitor_defined() override {
    std::lock_guard lock(s_->mutex);
    if (lost_locked()) return base::fail("the X server is gone");
    if (s_->lacks_randr) return base::fail("the X server lacks RandR 1.5");
    if (take(s_->fail_look)) return base::fail("the X server is gone");
    return s_->ours.has_value();
  }
  base::Result<void> define_monitor(Mode mode) override {
    std::lock_guard lock(s_->mutex);
    s_->calls.push_back(fmt::format("define {}x{}", mode.width, mode.height));
    if (take(s_->fail_define)) return base::fail("there is no room");
    s_->ours = mode;
    return {};
  }
  base::Result<void> delete_monitor() override {
    std::lock_guard lock(s_->mutex);
    s_->calls.push_back("delete");
    if (take(s_->fail_delete)) return base::fail("BadValue");
    s_->covered.clear();
    s_->ours.reset();
    return {};
  }
  base::Result<void> resize_monitor(Mode mode) override {
    std::lock_guard lock(s_->mutex);
    s_->calls.push_back(fmt::format("resize {}x{}", mode.width, mode.height));
    if (!s_->ours) return base::fail("the virtual display isn't defined");
    s_->ours = mode;
    return {};
  }
  base::Result<DisplayView> read_view() override {
    std::lock_guard lock(s_->mutex);
    DisplayView view = s_->view;
    if (s_->ours && !s_->unlisted) {
      std::int32_t right = 0;
      for (const auto& m : view.monitors) right = std::max<std::int32_t>(right, m.x + static_cast<std::int32_t>(m.width));
      view.monitors.push_back(ViewMonitor{.name = std::string(kVirtualMonitorName), .x = right,
                                          .width = s_->ours->width, .height = s_->ours->height});
    }
    return view;
  }
  base::Result<void> cover(const std::vector<ViewMonitor>& monitors) override {
    std::lock_guard lock(s_->mutex);
    s_->calls.push_back("cover");
    if (take(s_->fail_cover)) return base::fail("BadAlloc");
    s_->covered.clear();
    for (const auto& m : monitors) s_->covered.push_back(m.name.value_or("?"));
    return {};
  }
  void uncover() override {
    std::lock_guard lock(s_->mutex);
    s_->calls.push_back("uncover");
    s_->covered.clear();
  }
  base::Result<std::optional<PropertyValue>> read_property(std::string_view name) override {
    std::lock_guard lock(s_->mutex);
    auto it = s_->properties.find(std::string(name));
    if (it == s_->properties.end()) return std::optional<PropertyValue>{};
    return std::optional<PropertyValue>(it->second);
  }
  base::Result<void> write_cardinals(std::string_view name, const std::vector<unsigned long>& items) override {
    std::lock_guard lock(s_->mutex);
    s_->properties[std::string(name)] = PropertyValue{"CARDINAL", 32, items};
    return {};
  }
  base::Result<void> delete_property(std::string_view name) override {
    std::lock_guard lock(s_->mutex);
    s_->properties.erase(std::string(name));
    return {};
  }

 private:
  // The server ended, or was restarted since this device opened it; under
  // the server's mutex.
  bool lost_locked() const { return s_->gone || s_->generation != generation_; }
  static bool take(int& n) {
    if (n == 0) return false;
    if (n > 0) --n;
    return true;
  }
  std::shared_ptr<FakeServer> s_;
  int generation_;
};

}  // namespace quillet::host::virtual_display::testing
