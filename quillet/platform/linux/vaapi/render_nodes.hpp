// The machine's DRM render nodes and what their VA-API drivers encode.
#pragma once

#include <string>
#include <vector>

#include "quillet/base/error.hpp"

namespace quillet::platform::vaapi {

struct NodeEncoder {
  bool hevc = false;       // H.265 Main; else H.264
  bool normal = false;     // the full encode entry point
  bool low_power = false;  // the low-power one
  bool vbr = false;        // variable bitrate offered
};

struct NodeFacts {
  std::string vendor;
  std::vector<NodeEncoder> encoders;  // H.264 then H.265, those the driver has
};

// /dev/dri/renderD*, in directory order; none without /dev/dri.
[[nodiscard]] std::vector<std::string> render_node_paths();

// Opens the node, starts its VA-API driver and asks it; the node is closed
// again before returning.
[[nodiscard]] base::Result<NodeFacts> probe_render_node(const std::string& path);

}  // namespace quillet::platform::vaapi
