/*
 * Derives the tray's tooltip and its two pictures from the host, update and service status. The
 * text is assembled from status_text for the first line and tray_tooltip for the code line. The
 * picture is decoded from the embedded PNG on first use, and dim_icon computes its grey copy from
 * that result. Both pictures live in function-local statics, which C++ initializes once even when
 * several threads ask together.
 */
#include "quillet/app/shell/tray_presentation.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <fmt/format.h>

#include "quillet/app/shell/tray_icon_png.hpp"
#include "quillet/base/log.hpp"
#include "quillet/proto/codes.hpp"

namespace quillet::shell {
namespace {

using config::UiLanguage;
using Kind = link::host::ServerState::Kind;

const base::log::Target kTrayLog{"quillet_lib"};

std::string status_text(const link::host::HostStatus& host, const std::optional<ServiceLink>& service, bool zh) {
  // While the pipe is down the service's state decides the text, before the host's server state is
  // looked at. A running service without a pipe reads "Host", though tray_icon_dimmed dims the
  // picture.
  if (service && !service->connected) {
    if (service->running) return zh ? "被控端" : "Host";
    return zh ? "被控端服务未运行" : "Host service not running";
  }
  switch (host.server.kind) {
    case Kind::connected: {
      const std::size_t n = host.controllers.size();
      // Controllers are counted only when there is a control code; otherwise the plain text is
      // used. One controller has its own string for the English singular.
      if (!host.code || n == 0) return zh ? "被控端" : "Host";
      if (n == 1) return zh ? "正在被 1 个控制端控制" : "Being controlled by 1 controller";
      return zh ? fmt::format("正在被 {} 个控制端控制", n) : fmt::format("Being controlled by {} controllers", n);
    }
    case Kind::connecting:
      return zh ? "正在连接服务器…" : "Connecting to server…";
    case Kind::disconnected:
      break;
  }
  return zh ? "未连接服务器" : "Not connected to server";
}

TrayImage decode_tray_png() {
  const auto png = tray_icon_png();
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  GError* error = nullptr;
  TrayImage image;
  // The chain stops at the first failure, so error is set at most once. A failed write closes the
  // loader itself, which is why close may be skipped then.
  if (loader != nullptr && gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error) &&
      gdk_pixbuf_loader_close(loader, &error)) {
    // The pixbuf belongs to the loader, so its pixels must be copied out before the loader is
    // released below.
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pixbuf != nullptr && gdk_pixbuf_get_has_alpha(pixbuf) && gdk_pixbuf_get_n_channels(pixbuf) == 4 &&
        gdk_pixbuf_get_bits_per_sample(pixbuf) == 8) {
      image.width = gdk_pixbuf_get_width(pixbuf);
      image.height = gdk_pixbuf_get_height(pixbuf);
      const int stride = gdk_pixbuf_get_rowstride(pixbuf);
      const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
      const auto row = static_cast<std::size_t>(image.width) * 4;
      image.rgba.reserve(row * static_cast<std::size_t>(image.height));
      // Rows in a pixbuf may be padded, so they are copied one by one: a 64 px row gives 256
      // bytes, while the next one starts a whole stride further on.
      for (int y = 0; y < image.height; ++y) {
        const guint8* start = pixels + static_cast<std::ptrdiff_t>(y) * stride;
        image.rgba.insert(image.rgba.end(), start, start + row);
      }
    }
  }
  if (error != nullptr) {
    QLOG_WARN(kTrayLog, "can't read the tray picture: {}", error->message);
    g_error_free(error);
  } else if (image.rgba.empty()) {
    QLOG_WARN(kTrayLog, "can't read the tray picture: not 8-bit RGBA");
  }
  if (loader != nullptr) g_object_unref(loader);
  return image;
}

}  // namespace

std::string tray_tooltip(std::uint32_t code, UiLanguage language) {
  return fmt::format("{}{}", language == UiLanguage::Zh ? "控制码 " : "Control code ", proto::format_code(code));
}

std::string tray_tooltip_text(const link::host::HostStatus& host, const UpdateStatus& update,
                              const std::optional<ServiceLink>& service, UiLanguage language) {
  const bool zh = language == UiLanguage::Zh;
  std::string text = fmt::format("{} \u00b7 {}", kTrayTitle, status_text(host, service, zh));
  // The code is shown only while the server connection is up, even if the status still holds one.
  if (host.server.kind == Kind::connected && host.code) text += "\n" + tray_tooltip(*host.code, language);
  if (const auto* available = std::get_if<update_state::Available>(&update.state); available && update.enabled) {
    text += (zh ? "\n有新版本 v" : "\nUpdate available: v") + available->release.version;
  }
  return text;
}

bool tray_icon_dimmed(const link::host::HostStatus& host, const std::optional<ServiceLink>& service) {
  return host.server.kind != Kind::connected || (service && !service->connected);
}

std::array<std::uint8_t, 4> dim_pixel(std::array<std::uint8_t, 4> rgba) {
  // The weights add up to 100, so the grey stays within 0 to 255, and the scaling below maps it to
  // 40 to 231, which fits a byte. White gives 25500, then 255, 191 and 231; an alpha of 255
  // becomes 216.
  const unsigned s = 30u * rgba[0] + 59u * rgba[1] + 11u * rgba[2];
  unsigned g = s / 100;
  g = 3 * g / 4;
  g += 40;
  const auto grey = static_cast<std::uint8_t>(g);
  return {grey, grey, grey, static_cast<std::uint8_t>(rgba[3] * 85u / 100)};
}

const TrayImage& tray_icon_image() {
  static const TrayImage image = decode_tray_png();
  return image;
}

const TrayImage& dim_icon() {
  static const TrayImage dimmed = [] {
    // Works on a copy, so the normal picture keeps its colours. An empty picture skips the loop
    // and stays empty.
    TrayImage d = tray_icon_image();
    for (std::size_t i = 0; i + 4 <= d.rgba.size(); i += 4) {
      const auto p = dim_pixel({d.rgba[i], d.rgba[i + 1], d.rgba[i + 2], d.rgba[i + 3]});
      std::copy(p.begin(), p.end(), d.rgba.begin() + static_cast<std::ptrdiff_t>(i));
    }
    return d;
  }();
  return dimmed;
}

}  // namespace quillet::shell
