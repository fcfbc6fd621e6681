/*
 * Decodes a picture on first request and converts it to a cairo surface when painting needs one.
 * Surface and Size both go through Get, and results are kept under the name as given, failures
 * included, so a missing file is not read again. Returned pointers are borrowed and last until the
 * cache is destroyed.
 */
#include "sorvel/skin/image_cache.hpp"

#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdint>

#include "sorvel/skin/skin_source.hpp"

namespace sorvel::skin {

ImageCache::~ImageCache() {
  for (auto& [name, image] : images_) {
    if (image != nullptr) g_object_unref(image);
  }
  for (auto& [name, surface] : surfaces_) {
    if (surface != nullptr) cairo_surface_destroy(surface);
  }
}

cairo_surface_t* ImageCache::Surface(std::string_view file) {
  if (const auto it = surfaces_.find(file); it != surfaces_.end()) return it->second;
  cairo_surface_t* surface = nullptr;
  if (GdkPixbuf* image = Get(file)) {
    const int w = gdk_pixbuf_get_width(image);
    const int h = gdk_pixbuf_get_height(image);
    const int channels = gdk_pixbuf_get_n_channels(image);
    const int stride = gdk_pixbuf_get_rowstride(image);
    const guchar* src = gdk_pixbuf_read_pixels(image);
    surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_surface_flush(surface);
    unsigned char* dst = cairo_image_surface_get_data(surface);
    const int dst_stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < h; ++y) {
      // Rows are stepped by each library's own stride, since either may pad them beyond the pixel
      // data.
      auto* row = reinterpret_cast<std::uint32_t*>(dst + y * dst_stride);
      for (int x = 0; x < w; ++x) {
        const guchar* p = src + y * stride + x * channels;
        const unsigned a = channels == 4 ? p[3] : 255;
        // Cairo expects colour already multiplied by alpha. Adding 127 rounds to nearest: 200 at
        // alpha 128 gives 25727 / 255 = 100.
        const auto pre = [a](unsigned v) { return (v * a + 127) / 255; };
        row[x] = (a << 24) | (pre(p[0]) << 16) | (pre(p[1]) << 8) | pre(p[2]);
      }
    }
    // Tells cairo that the pixels were written directly; it pairs with the flush before the first
    // write.
    cairo_surface_mark_dirty(surface);
  }
  surfaces_.emplace(std::string(file), surface);
  return surface;
}

GdkPixbuf* ImageCache::Get(std::string_view file) {
  if (file.empty()) return nullptr;
  if (const auto it = images_.find(file); it != images_.end()) return it->second;
  GdkPixbuf* image = nullptr;
  if (const auto bytes = source_.Read(resolve_skin_path(kLayoutFolder, file))) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes->data()), bytes->size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      image = gdk_pixbuf_loader_get_pixbuf(loader);
      // The loader owns the pixbuf, so the cache needs its own reference before the loader is
      // released below.
      if (image != nullptr) g_object_ref(image);
    } else {
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
  }
  images_.emplace(std::string(file), image);
  return image;
}

std::optional<std::pair<int, int>> ImageCache::Size(std::string_view file) {
  GdkPixbuf* image = Get(file);
  if (image == nullptr) return std::nullopt;
  return std::pair{gdk_pixbuf_get_width(image), gdk_pixbuf_get_height(image)};
}

}  // namespace sorvel::skin
