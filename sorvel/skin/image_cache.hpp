// The skin's pictures, decoded once (gdk-pixbuf) from the skin's source.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

typedef struct _GdkPixbuf GdkPixbuf;
typedef struct _cairo_surface cairo_surface_t;

namespace sorvel::skin {

class SkinSource;

class ImageCache {
 public:
  explicit ImageCache(const SkinSource& source) : source_(source) {}
  ~ImageCache();
  ImageCache(const ImageCache&) = delete;
  ImageCache& operator=(const ImageCache&) = delete;

  // A picture named as the layout names it (relative to the layout folder);
  // null when missing or undecodable. The cache owns it.
  [[nodiscard]] GdkPixbuf* Get(std::string_view file);
  [[nodiscard]] std::optional<std::pair<int, int>> Size(std::string_view file);
  // The same picture as a cairo surface (premultiplied ARGB), for painting.
  [[nodiscard]] cairo_surface_t* Surface(std::string_view file);

 private:
  const SkinSource& source_;
  std::map<std::string, GdkPixbuf*, std::less<>> images_;          // null for a failed load
  std::map<std::string, cairo_surface_t*, std::less<>> surfaces_;  // null for a failed load
};

}  // namespace sorvel::skin
