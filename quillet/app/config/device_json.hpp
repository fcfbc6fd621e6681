// The JSON form of saved devices towards the console: every member always
// written, in a fixed order; on reading only "code" is required.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillet/app/config/saved_devices.hpp"
#include "quillet/base/error.hpp"

namespace quillet::config {

using Json = nlohmann::ordered_json;

// The console's device list is small; anything this large is not one.
inline constexpr std::size_t kMaxDeviceJson = 4 * 1024 * 1024;

// "h264", "h265", "av1", or the number of a codec without a name.
[[nodiscard]] Json codec_to_json(Codec c);
// One of the three names exactly, or a number (a newer peer's codec keeps it).
[[nodiscard]] base::Result<Codec> codec_from_json(const Json& j);

[[nodiscard]] Json quality_to_json(const QualitySettings& q);
// "fps", "bitrateKbps", "maxShort", "adaptive" and "codec" required,
// "drawCursor" false when missing; other members skipped.
[[nodiscard]] base::Result<QualitySettings> quality_from_json(const Json& j);

[[nodiscard]] Json device_to_json(const Device& d);
[[nodiscard]] Json devices_to_json(std::span<const Device> list);
[[nodiscard]] base::Result<Device> device_from_json(const Json& j);
// A JSON array of devices; one bad device, or a member given twice, fails
// the whole list.
[[nodiscard]] base::Result<std::vector<Device>> devices_from_json(const Json& j);
[[nodiscard]] base::Result<std::vector<Device>> devices_from_json_text(std::string_view text);

}  // namespace quillet::config
