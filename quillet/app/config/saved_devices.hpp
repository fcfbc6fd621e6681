// The console's "My devices" as [[device]] tables. Each device's code is
// protected for the account that saved it; several accounts may share one
// config.toml, and saving one account's list keeps the devices of the
// others, which it can't read.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillet/app/secrets/protected_secrets.hpp"
#include "quillet/base/error.hpp"
#include "quillet/proto/controller_msg.hpp"
#include "quillet/toml/document.hpp"

namespace quillet::config {

class Store;

using proto::Codec;
using proto::QualitySettings;

// The console shows at most this many devices; config.toml keeps at most
// this many tables, and reading looks at no more.
inline constexpr std::size_t kMaxConsoleDevices = 50;
inline constexpr std::size_t kMaxStoredDevices = 200;
inline constexpr std::size_t kMaxDeviceText = 200;       // characters of name, alias, os
inline constexpr std::size_t kMaxStoredCodeBytes = 1024;  // the code as stored

struct Device {
  std::string code;  // six digits; in the file possibly the protected text
  std::optional<std::string> alias;
  std::string name;
  std::string os;
  std::optional<std::array<std::uint8_t, 16>> resume;
  std::optional<std::string> host_key;
  std::int64_t last_used = 0;  // milliseconds since 1970; 0: never or not known
  std::optional<QualitySettings> quality;
  std::optional<std::string> mouse;  // "desktop" or "game"
  bool swap_ctrl_command = false;
  friend bool operator==(const Device&, const Device&) = default;
};

// Six ASCII digits, the first not 0.
[[nodiscard]] bool is_valid_control_code(std::string_view code);

// One [[device]] table as stored (the code still protected); nothing when
// its code is missing, not a string, empty or too long.
[[nodiscard]] std::optional<Device> parse_device(const toml::Node& table);
// The devices of the top-level [[device]] array, in file order, at most 200.
[[nodiscard]] std::vector<Device> parse_device_tables(const toml::Document& doc);

// The device with its code opened for this account (a plain valid code stays
// as it is); nothing when it belongs to another account or computer, or is
// damaged.
[[nodiscard]] std::optional<Device> decrypt_device_code(Device device,
                                                        secrets::DataProtection& dp = secrets::account_data_protection());

// Most recently used first; equal times keep their order.
void sort_devices_by_last_used(std::vector<Device>& list);
// What the console shows: valid codes only, most recent first, one device per
// code, at most 50, texts trimmed and cut, unknown forms dropped.
[[nodiscard]] std::vector<Device> device_list(std::vector<Device> list);

// What the console shows at start: the stored devices this account can
// open, normalised. A missing or unreadable file gives none; an invalid one
// none with a warning.
[[nodiscard]] std::vector<Device> load_saved_devices(
    Store& store, secrets::DataProtection& dp = secrets::account_data_protection());
[[nodiscard]] std::vector<Device> load_saved_devices();

// Writes the list as the [[device]] tables (at most 200), codes as given.
[[nodiscard]] base::Result<> save_devices(Store& store, std::span<const Device> list);
[[nodiscard]] base::Result<> save_devices(std::span<const Device> list);

namespace devices {

// The list to save for the console's list: normalised, codes protected for
// this account, followed by the stored devices of other accounts; at most
// 200. Blocking: it reads config.toml (without the config lock).
[[nodiscard]] base::Result<std::vector<Device>> prepare_saved(
    std::vector<Device> console_list, Store& store,
    secrets::DataProtection& dp = secrets::account_data_protection());
[[nodiscard]] base::Result<std::vector<Device>> prepare_saved(std::vector<Device> console_list);

}  // namespace devices
}  // namespace quillet::config
