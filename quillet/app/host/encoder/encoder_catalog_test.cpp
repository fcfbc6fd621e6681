/*
 * Runs made-up render nodes and software encoder lists through probe_render_nodes,
 * parse_software_encoders and EncoderCatalog, and checks which sources come out for a codec and in
 * what order. The fake probe replaces both listing and opening, so the catalog checks need no GPU.
 * The last test asks the real machine and is skipped where it has no render node.
 */
#include "quillet/app/host/encoder/encoder_catalog.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "quillet/app/host/encoder/hardware_encoder.hpp"
#include "quillet/base/testing/log_capture.hpp"
#include "quillet/platform/linux/vaapi/render_nodes.hpp"

namespace quillet::encoder {
namespace {

using proto::Codec;

// Nodes as a driver would describe them; a missing entry won't open.
RenderNodeProbe fake_probe(std::vector<std::string> listed, std::map<std::string, RenderNode> nodes) {
  // Both lambdas capture by value, so the probe stays usable after the function's parameters are
  // gone.
  return {
      .list = [listed] { return listed; },
      .open = [nodes](const std::string& path) -> base::Result<RenderNode> {
        auto it = nodes.find(path);
        if (it == nodes.end()) return base::fail("vaInitialize: unknown libva error");
        return it->second;
      },
  };
}

TEST(EncoderCatalog, ListsNodesInNumberOrderThenTheSoftwareEncoderAskedFor) {
  const RenderNode intel{.path = "/dev/dri/renderD128",
                         .vendor = "Intel iHD",
                         .encoders = {{.codec = Codec::H264, .normal = true, .low_power = true, .vbr = true},
                                      {.codec = Codec::H265, .normal = false, .low_power = true, .vbr = false}}};
  const RenderNode amd{.path = "/dev/dri/renderD129",
                       .vendor = "Mesa Gallium",
                       .encoders = {{.codec = Codec::H264, .normal = true, .low_power = false, .vbr = false}}};
  // Listed out of order, one more that won't open.
  auto nodes = probe_render_nodes(fake_probe({"/dev/dri/renderD130", "/dev/dri/renderD129", "/dev/dri/renderD128"},
                                             {{amd.path, amd}, {intel.path, intel}}));
  // Three paths are listed, but renderD130 has no entry in the map, so its failure drops that node
  // and leaves the other two, now sorted by number.
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].path, intel.path);
  EXPECT_EQ(nodes[1].path, amd.path);

  // "foo" is no codec and is dropped, so the software list is H.265 and AV1.
  const EncoderCatalog catalog(nodes, parse_software_encoders("h265, av1,foo"));
  auto h264 = catalog.sources(Codec::H264);
  ASSERT_EQ(h264.size(), 2u);  // no software H.264 asked for
  EXPECT_EQ(h264[0].friendly_name(), "h264_vaapi on Intel iHD");
  EXPECT_TRUE(h264[0].hardware);
  EXPECT_FALSE(h264[0].low_power);  // both entry points: the full one
  EXPECT_TRUE(h264[0].vbr);
  EXPECT_EQ(h264[1].device, amd.path);
  EXPECT_FALSE(h264[1].vbr);

  // The AMD node codes no H.265, so the two sources are Intel's and libx265, with the hardware one
  // first.
  auto h265 = catalog.sources(Codec::H265);
  ASSERT_EQ(h265.size(), 2u);
  EXPECT_EQ(h265[0].encoder, "hevc_vaapi");
  EXPECT_TRUE(h265[0].low_power);  // only the low-power entry point
  EXPECT_EQ(h265[1], software_source(Codec::H265));
  EXPECT_EQ(h265[1].friendly_name(), "libx265");

  // Neither node codes AV1, which leaves the software encoder alone.
  auto av1 = catalog.sources(Codec::AV1);
  ASSERT_EQ(av1.size(), 1u);
  EXPECT_EQ(av1[0].encoder, "libaom-av1");
  EXPECT_EQ(catalog.codecs(), (std::vector<Codec>{Codec::H264, Codec::H265, Codec::AV1}));
}

TEST(EncoderCatalog, ReadsTheSoftwareEncoderSwitch) {
  struct Case {
    const char* text;
    std::vector<Codec> codecs;
    std::size_t warnings;
  };
  // Blanks around a name are trimmed, empty items pass without a warning, and a repeated name
  // counts once at its first place: " av1 ,,av1,h264" gives AV1, H264. Names match in lower case,
  // so "H265" warns just as "hevc" does.
  for (const Case& c : {Case{"", {}, 0}, Case{"h265,av1", {Codec::H265, Codec::AV1}, 0},
                        Case{"h265, av1,foo", {Codec::H265, Codec::AV1}, 1}, Case{" av1 ,,av1,h264", {Codec::AV1, Codec::H264}, 0},
                        Case{"H265,hevc", {}, 2}}) {
    SCOPED_TRACE(c.text);
    // The capture is made anew for each case, so warnings from one text don't count towards the
    // next.
    base::testing::LogCapture logs("warn");
    EXPECT_EQ(parse_software_encoders(c.text), c.codecs);
    EXPECT_EQ(logs.lines_with("QUILLET_SOFTWARE_ENCODERS names a codec").size(), c.warnings);
  }
  // Without nodes or the switch, H.264 alone.
  EXPECT_EQ(EncoderCatalog({}, {}).codecs(), std::vector<Codec>{Codec::H264});
  // H.264 comes first even though neither the nodes nor the list name it.
  EXPECT_EQ(EncoderCatalog({}, {Codec::AV1}).codecs(), (std::vector<Codec>{Codec::H264, Codec::AV1}));
}

TEST(EncoderCatalog, ARealRenderNodeAnswers) {
  auto paths = platform::vaapi::render_node_paths();
  if (paths.empty()) GTEST_SKIP() << "this machine has no render node (/dev/dri/renderD*)";
  for (const auto& path : paths) {
    auto facts = platform::vaapi::probe_render_node(path);
    // A node may lack a VA-API driver; one that opens names its vendor.
    if (facts) {
      EXPECT_FALSE(facts->vendor.empty()) << path;
    }
  }
}

}  // namespace
}  // namespace quillet::encoder
