// Which encoder transforms this machine has for each codec: the VA-API
// encoders of its render nodes, then the software encoders the user asked
// for in QUILLET_SOFTWARE_ENCODERS. Worked out once per process.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "quillet/app/host/encoder/libav_transform.hpp"
#include "quillet/base/error.hpp"

namespace quillet::encoder {

// What one render node's driver can encode.
struct RenderNodeEncoder {
  proto::Codec codec = proto::Codec::H264;
  bool normal = false;     // the full entry point
  bool low_power = false;  // the low-power one
  bool vbr = false;        // variable bitrate offered
  friend bool operator==(const RenderNodeEncoder&, const RenderNodeEncoder&) = default;
};

struct RenderNode {
  std::string path;
  std::string vendor;
  std::vector<RenderNodeEncoder> encoders;
};

// The probe of the machine's render nodes; tests fake it.
struct RenderNodeProbe {
  std::function<std::vector<std::string>()> list;  // paths, in any order
  std::function<base::Result<RenderNode>(const std::string& path)> open;
};

// The nodes that open, in number order ("renderD128" before "renderD129").
[[nodiscard]] std::vector<RenderNode> probe_render_nodes(const RenderNodeProbe& probe);

// The codecs a QUILLET_SOFTWARE_ENCODERS value names ("h265,av1"), in order,
// each once; unknown words are warned about and left out.
[[nodiscard]] std::vector<proto::Codec> parse_software_encoders(std::string_view text);

class EncoderCatalog {
 public:
  EncoderCatalog(std::vector<RenderNode> nodes, std::vector<proto::Codec> software)
      : nodes_(std::move(nodes)), software_(std::move(software)) {}

  // The sources of a codec, best first: VA-API by node, then software.
  [[nodiscard]] std::vector<LibavSourceSpec> sources(proto::Codec codec) const;
  // H264 (the software encoder always codes it), then every codec with a source.
  [[nodiscard]] std::vector<proto::Codec> codecs() const;
  [[nodiscard]] const std::vector<RenderNode>& nodes() const { return nodes_; }

 private:
  std::vector<RenderNode> nodes_;
  std::vector<proto::Codec> software_;
};

// The catalog of this machine and environment, made on first use.
[[nodiscard]] const EncoderCatalog& system_encoder_catalog();

}  // namespace quillet::encoder
