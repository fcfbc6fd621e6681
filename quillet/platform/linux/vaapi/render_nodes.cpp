/*
 * Finds the DRM render nodes and asks each one's VA-API driver which H.264 and H.265 encoders it
 * has. render_node_paths() lists the candidates, and probe_render_node() takes one path through
 * opening, driver start and queries, with encoder_for() judging one profile at a time. Fd and
 * Display release what was acquired on each way out, including the early error returns.
 */
#include "quillet/platform/linux/vaapi/render_nodes.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <va/va.h>
#include <va/va_drm.h>

#include <algorithm>
#include <filesystem>
#include <memory>

namespace quillet::platform::vaapi {
namespace {

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Has to be declared after the Fd it was made from: locals are destroyed in reverse order, so
// vaTerminate() runs while the descriptor is still open.
struct Display {
  VADisplay display = nullptr;
  bool initialised = false;
  ~Display() {
    if (initialised) vaTerminate(display);
  }
};

// What one profile's encode entry points offer.
std::optional<NodeEncoder> encoder_for(VADisplay display, const std::vector<VAProfile>& profiles, VAProfile profile,
                                       bool hevc) {
  if (std::ranges::find(profiles, profile) == profiles.end()) return std::nullopt;
  // libva fills an array of the caller's and doesn't take its size, so it needs room for the
  // maximum the driver names. At least one element is kept even if that is 0 or less.
  std::vector<VAEntrypoint> points(static_cast<std::size_t>(std::max(vaMaxNumEntrypoints(display), 1)));
  int count = 0;
  if (vaQueryConfigEntrypoints(display, profile, points.data(), &count) != VA_STATUS_SUCCESS) return std::nullopt;
  points.resize(static_cast<std::size_t>(std::max(count, 0)));
  NodeEncoder e{.hevc = hevc};
  e.normal = std::ranges::find(points, VAEntrypointEncSlice) != points.end();
  e.low_power = std::ranges::find(points, VAEntrypointEncSliceLP) != points.end();
  // A driver may list a profile only for decoding; without an encode entry point it is no encoder.
  if (!e.normal && !e.low_power) return std::nullopt;
  VAConfigAttrib rc{.type = VAConfigAttribRateControl, .value = 0};
  // Rate control is asked of one entry point only, the full one where there is one. With both
  // present, vbr therefore says nothing about the low-power one. A failed query leaves it false.
  if (vaGetConfigAttributes(display, profile, e.normal ? VAEntrypointEncSlice : VAEntrypointEncSliceLP, &rc, 1) ==
          VA_STATUS_SUCCESS &&
      rc.value != VA_ATTRIB_NOT_SUPPORTED) {
    e.vbr = (rc.value & VA_RC_VBR) != 0;
  }
  return e;
}

void quiet(void*, const char*) {}

}  // namespace

std::vector<std::string> render_node_paths() {
  std::vector<std::string> paths;
  std::error_code ec;
  // With ec given, a missing directory yields an empty range instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
    const std::string name = entry.path().filename().string();
    // The directory also holds the card nodes, which are passed over.
    if (name.starts_with("renderD")) paths.push_back(entry.path().string());
  }
  return paths;
}

base::Result<NodeFacts> probe_render_node(const std::string& path) {
  Fd fd{::open(path.c_str(), O_RDWR | O_CLOEXEC)};
  if (fd.fd < 0) return base::fail(base::Error::last_os("open").context(path));
  Display d{vaGetDisplayDRM(fd.fd)};
  if (d.display == nullptr) return base::fail("vaGetDisplayDRM found no driver for {}", path);
  // libva reports on stderr by default.
  vaSetErrorCallback(d.display, &quiet, nullptr);
  // Both callbacks are set before vaInitialize(), which loads the driver and would otherwise print
  // its messages.
  vaSetInfoCallback(d.display, &quiet, nullptr);
  int major = 0, minor = 0;
  if (VAStatus s = vaInitialize(d.display, &major, &minor); s != VA_STATUS_SUCCESS) {
    return base::fail("vaInitialize: {}", vaErrorStr(s));
  }
  d.initialised = true;
  NodeFacts facts;
  // The vendor string may be null; facts.vendor then stays empty.
  if (const char* vendor = vaQueryVendorString(d.display)) facts.vendor = vendor;
  std::vector<VAProfile> profiles(static_cast<std::size_t>(std::max(vaMaxNumProfiles(d.display), 1)));
  int count = 0;
  if (VAStatus s = vaQueryConfigProfiles(d.display, profiles.data(), &count); s != VA_STATUS_SUCCESS) {
    return base::fail("vaQueryConfigProfiles: {}", vaErrorStr(s));
  }
  profiles.resize(static_cast<std::size_t>(std::max(count, 0)));
  // A profile without an encoder is left out, so a working driver that encodes neither gives an
  // empty list and no error.
  if (auto e = encoder_for(d.display, profiles, VAProfileH264High, false)) facts.encoders.push_back(*e);
  if (auto e = encoder_for(d.display, profiles, VAProfileHEVCMain, true)) facts.encoders.push_back(*e);
  return facts;
}

}  // namespace quillet::platform::vaapi
