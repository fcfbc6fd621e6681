// A tray icon as a StatusNotifierItem on the session bus, with its menu as
// com.canonical.dbusmenu, on GLib's D-Bus. The item owns
// "org.kde.StatusNotifierItem-<pid>-<n>", exports /StatusNotifierItem and
// /MenuBar, and registers with the StatusNotifierWatcher whenever one
// appears; without one it waits. Every call is handled on the main context
// that was the thread's default when the item was made, and the item's own
// methods are called there too.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillet/base/error.hpp"

namespace quillet::platform::sni {

struct MenuEntry {
  std::string id;  // what a click reports
  std::string label;
  bool enabled = true;
  bool visible = true;
};

// A tray host reports activations only: a second one within the double-click
// time counts as a double click.
enum class Activation : std::uint8_t { Left, Double, Middle };

struct ItemOptions {
  std::string address;  // empty: the session bus
  std::string id = "quillet";
  std::string title = "SorvelDesk";
  std::chrono::milliseconds double_click{400};
  std::function<void(Activation)> on_activate;
  std::function<void(std::string_view id)> on_menu;
};

class StatusNotifierItem {
 public:
  // Fails with "no session bus" when there is none to connect to.
  [[nodiscard]] static base::Result<std::unique_ptr<StatusNotifierItem>> create(ItemOptions options);
  ~StatusNotifierItem();
  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

  // The first line is the tooltip's title, the others its text.
  void set_tooltip(std::string_view text);
  // 8-bit RGBA rows; sent as ARGB32 in network byte order.
  void set_icon(int width, int height, std::span<const std::uint8_t> rgba);
  void set_menu(std::vector<MenuEntry> entries);

  // A StatusNotifierWatcher is on the bus.
  [[nodiscard]] bool watched() const;
  [[nodiscard]] const std::string& bus_name() const;

  struct State;

 private:
  explicit StatusNotifierItem(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// RGBA pixels as ARGB32 in network byte order.
[[nodiscard]] std::vector<std::uint8_t> argb_from_rgba(std::span<const std::uint8_t> rgba);

}  // namespace quillet::platform::sni
