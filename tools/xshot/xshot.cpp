// xshot [--window-class CLASS] OUT.png|OUT.ppm
// Grabs the first mapped window whose WM_CLASS class is CLASS (else the root
// window) from the X server in DISPLAY, as PNG or as binary PPM (P6), which
// tests read without a library. Prints "x y width height" of what it took.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cairo.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Searches depth first, testing a window before its children, and returns the first match or 0. A
// window of the right class that isn't viewable doesn't end the search: its children and then its
// siblings are still tried.
Window find_by_class(Display* d, Window w, const std::string& wanted) {
  XClassHint hint{};
  if (XGetClassHint(d, w, &hint) != 0) {
    // Compared before the frees below, since res_class points to memory that Xlib allocated and
    // the caller must release.
    const bool match = hint.res_class != nullptr && wanted == hint.res_class;
    if (hint.res_name != nullptr) XFree(hint.res_name);
    if (hint.res_class != nullptr) XFree(hint.res_class);
    XWindowAttributes attrs{};
    // IsViewable also requires every ancestor to be mapped, so a mapped window inside an unmapped
    // parent is passed over.
    if (match && XGetWindowAttributes(d, w, &attrs) != 0 && attrs.map_state == IsViewable) return w;
  }
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned n = 0;
  if (XQueryTree(d, w, &root, &parent, &children, &n) == 0) return 0;
  Window found = 0;
  // The loop stops at the first hit, and the list is freed only after the recursion has finished
  // with it.
  for (unsigned i = 0; i < n && found == 0; ++i) found = find_by_class(d, children[i], wanted);
  if (children != nullptr) XFree(children);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  std::string wanted;
  std::string out;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--window-class") == 0 && i + 1 < argc) {
      wanted = argv[++i];
    } else {
      out = argv[i];
    }
  }
  // Wrong usage exits with 2, failures at run time with 1.
  if (out.empty()) {
    std::fprintf(stderr, "usage: xshot [--window-class CLASS] OUT.png|OUT.ppm\n");
    return 2;
  }
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    std::fprintf(stderr, "xshot: can't open the display\n");
    return 1;
  }
  const Window root = DefaultRootWindow(d);
  // Stays the root window when no class was given.
  Window target = root;
  if (!wanted.empty()) {
    target = find_by_class(d, root, wanted);
    if (target == 0) {
      std::fprintf(stderr, "xshot: no mapped window of class %s\n", wanted.c_str());
      XCloseDisplay(d);
      return 1;
    }
  }
  XWindowAttributes attrs{};
  XGetWindowAttributes(d, target, &attrs);
  int x = 0, y = 0;
  Window child = 0;
  // Turns the target's own origin, inside its border, into root coordinates, which the grab below
  // needs and the final line prints. For the root itself this gives 0, 0.
  XTranslateCoordinates(d, target, root, 0, 0, &x, &y, &child);
  // From the root, so that what covers the window shows as on the screen.
  XImage* image = XGetImage(d, root, x, y, static_cast<unsigned>(attrs.width), static_cast<unsigned>(attrs.height),
                            AllPlanes, ZPixmap);
  if (image == nullptr) {
    std::fprintf(stderr, "xshot: can't read the window's pixels\n");
    XCloseDisplay(d);
    return 1;
  }
  const int w = image->width, h = image->height;
  bool ok = false;
  // Any other ending, or a name that is just ".ppm", takes the PNG branch.
  if (out.size() > 4 && out.ends_with(".ppm")) {
    if (FILE* f = std::fopen(out.c_str(), "wb")) {
      std::fprintf(f, "P6\n%d %d\n255\n", w, h);
      for (int row = 0; row < h; ++row) {
        for (int col = 0; col < w; ++col) {
          const unsigned long p = XGetPixel(image, col, row);
          // The pixel is taken as 0xRRGGBB: 0x336699 is written as the bytes 0x33, 0x66, 0x99.
          const unsigned char rgb[3] = {static_cast<unsigned char>((p >> 16) & 0xFF),
                                        static_cast<unsigned char>((p >> 8) & 0xFF),
                                        static_cast<unsigned char>(p & 0xFF)};
          std::fwrite(rgb, 1, 3, f);
        }
      }
      // fclose writes out what is still buffered, so its result counts towards success; if fopen
      // failed, ok is still false.
      ok = std::fclose(f) == 0;
    }
  } else {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
    // Cairo wants a flush before its pixels are touched directly, and mark_dirty after, so that it
    // sees the change.
    cairo_surface_flush(s);
    unsigned char* data = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s);
    for (int row = 0; row < h; ++row) {
      // Rows are found by cairo's stride, which it chooses itself, not by w * 4.
      auto* line = reinterpret_cast<std::uint32_t*>(data + row * stride);
      // RGB24 keeps a pixel in a native-endian 32-bit word with the top byte unused, so the masked
      // value fits as it is.
      for (int col = 0; col < w; ++col) line[col] = static_cast<std::uint32_t>(XGetPixel(image, col, row) & 0xFFFFFF);
    }
    cairo_surface_mark_dirty(s);
    ok = cairo_surface_write_to_png(s, out.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(s);
  }
  XDestroyImage(image);
  XCloseDisplay(d);
  if (!ok) {
    std::fprintf(stderr, "xshot: can't write %s\n", out.c_str());
    return 1;
  }
  // Printed only once the file is written, so output on stdout means that the picture exists.
  std::printf("%d %d %d %d\n", x, y, w, h);
  return 0;
}
