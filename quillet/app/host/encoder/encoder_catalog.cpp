/*
 * Combines two inputs, the render nodes that can be opened and the codecs named in an environment
 * variable, into an ordered list of encoder sources per codec. system_encoder_catalog probes and
 * parses once and keeps the result; sources and codecs only read it, and codecs asks sources what
 * is available. A node that fails to open or a word that isn't known is logged and dropped, so
 * neither keeps the catalog from being made.
 */
#include "quillet/app/host/encoder/encoder_catalog.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "quillet/app/host/encoder/hardware_encoder.hpp"
#include "quillet/base/log.hpp"
#include "quillet/platform/linux/vaapi/render_nodes.hpp"

namespace quillet::encoder {
namespace {

namespace log = base::log;
const log::Target kLog{"quillet::encoder"};

// The number after "renderD", or a large one for names without it.
unsigned node_number(std::string_view path) {
  const auto at = path.rfind("renderD");
  // The largest value sorts such names last. from_chars leaves `n` alone when no number follows or
  // it doesn't fit, so those names sort last too.
  unsigned n = ~0u;
  if (at != std::string_view::npos) {
    const char* first = path.data() + at + 7;
    std::from_chars(first, path.data() + path.size(), n);
  }
  return n;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Every codec but H265 gets the H264 name, so a node entry for another codec would need its own
// case here. system_probe makes entries for these two only.
std::string_view vaapi_encoder_name(proto::Codec codec) {
  return codec == proto::Codec::H265 ? "hevc_vaapi" : "h264_vaapi";
}

RenderNodeProbe system_probe() {
  return {
      .list = [] { return platform::vaapi::render_node_paths(); },
      .open = [](const std::string& path) -> base::Result<RenderNode> {
        auto found = QUILLET_TRY(platform::vaapi::probe_render_node(path));
        RenderNode node{.path = path, .vendor = std::move(found.vendor), .encoders = {}};
        for (const auto& e : found.encoders) {
          node.encoders.push_back({.codec = e.hevc ? proto::Codec::H265 : proto::Codec::H264,
                                   .normal = e.normal, .low_power = e.low_power, .vbr = e.vbr});
        }
        return node;
      },
  };
}

}  // namespace

std::vector<RenderNode> probe_render_nodes(const RenderNodeProbe& probe) {
  std::vector<std::string> paths = probe.list();
  // Sorting by number differs from sorting by text, which would put renderD1000 before renderD128.
  // Names without a number keep their listed order at the end.
  std::ranges::stable_sort(paths, {}, [](const std::string& p) { return node_number(p); });
  std::vector<RenderNode> nodes;
  for (const auto& path : paths) {
    auto node = probe.open(path);
    if (!node) {
      QLOG_DEBUG_F(kLog, (log::Fields{log::field("node", path)}), "render node skipped: {}",
                   node.error().chain_text());
      continue;
    }
    nodes.push_back(std::move(*node));
  }
  return nodes;
}

std::vector<proto::Codec> parse_software_encoders(std::string_view text) {
  std::vector<proto::Codec> codecs;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view word = trim(text.substr(0, comma));
    // A trailing comma leaves an empty rest, which ends the loop. "h265, av1,,h265" gives H265,
    // AV1: the blank is trimmed, the empty word skipped and the repeat dropped.
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (word.empty()) continue;
    std::optional<proto::Codec> codec;
    for (proto::Codec c : {proto::Codec::H264, proto::Codec::H265, proto::Codec::AV1}) {
      // The comparison is exact, so a word in different case counts as unknown.
      if (proto::codec_name(c) == word) codec = c;
    }
    if (!codec) {
      QLOG_WARN_F(kLog, (log::Fields{log::field("word", std::string(word))}),
                  "QUILLET_SOFTWARE_ENCODERS names a codec this program doesn't know (h264, h265, av1)");
      continue;
    }
    if (std::ranges::find(codecs, *codec) == codecs.end()) codecs.push_back(*codec);
  }
  return codecs;
}

std::vector<LibavSourceSpec> EncoderCatalog::sources(proto::Codec codec) const {
  std::vector<LibavSourceSpec> list;
  for (const auto& node : nodes_) {
    for (const auto& e : node.encoders) {
      // An entry with neither entry point can't encode. Low power is chosen only when the full
      // entry point is missing, so a driver with both gives low_power = false.
      if (e.codec != codec || (!e.normal && !e.low_power)) continue;
      list.push_back({.encoder = std::string(vaapi_encoder_name(codec)),
                      .codec = codec,
                      .hardware = true,
                      .device = node.path,
                      .vendor = node.vendor,
                      .low_power = !e.normal,
                      .vbr = e.vbr});
    }
  }
  if (std::ranges::find(software_, codec) != software_.end()) list.push_back(software_source(codec));
  return list;
}

std::vector<proto::Codec> EncoderCatalog::codecs() const {
  // H264 is listed without asking sources, so callers must expect sources(H264) to be empty on a
  // machine with no VA-API encoder for it and no software request.
  std::vector<proto::Codec> list{proto::Codec::H264};
  for (proto::Codec c : {proto::Codec::H265, proto::Codec::AV1}) {
    if (!sources(c).empty()) list.push_back(c);
  }
  return list;
}

const EncoderCatalog& system_encoder_catalog() {
  // A local static is initialised once even if several threads arrive together; the others wait
  // for the probe. Later changes to the variable or the nodes aren't noticed.
  static const EncoderCatalog catalog = [] {
    const char* env = std::getenv("QUILLET_SOFTWARE_ENCODERS");
    // getenv returns null for an unset variable, and a string_view must not be built from null.
    EncoderCatalog made(probe_render_nodes(system_probe()), parse_software_encoders(env ? env : ""));
    for (const auto& node : made.nodes()) {
      QLOG_INFO_F(kLog, (log::Fields{log::field("node", node.path), log::field("vendor", node.vendor)}),
                  "VA-API render node");
    }
    return made;
  }();
  return catalog;
}

}  // namespace quillet::encoder
