// sorvel-skin-art OUTDIR: draws the skin's pictures, so that the repository
// holds no binary art: the still picture behind the panels, the sound
// button's two faces, the progress bar and the zone tick.
#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <string>

namespace {

bool save(cairo_surface_t* s, const std::string& dir, const char* name) {
  const std::string path = dir + "/" + name;
  const bool ok = cairo_surface_write_to_png(s, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(s);
  if (!ok) std::fprintf(stderr, "sorvel-skin-art: can't write %s\n", path.c_str());
  return ok;
}

// A dusk sky over two mountain ridges: the picture the launcher shows when
// no video plays. Tests sample it: the sky at the top is (30, 58, 95) fading
// down, the near ridge is (24, 18, 40).
bool still_picture(const std::string& dir) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 650, 375);
  cairo_t* cr = cairo_create(s);
  cairo_pattern_t* sky = cairo_pattern_create_linear(0, 0, 0, 375);
  cairo_pattern_add_color_stop_rgb(sky, 0, 30 / 255.0, 58 / 255.0, 95 / 255.0);
  cairo_pattern_add_color_stop_rgb(sky, 1, 160 / 255.0, 90 / 255.0, 70 / 255.0);
  cairo_set_source(cr, sky);
  cairo_paint(cr);
  cairo_pattern_destroy(sky);
  cairo_set_source_rgb(cr, 60 / 255.0, 48 / 255.0, 80 / 255.0);
  cairo_move_to(cr, 0, 260);
  for (int x = 0; x <= 650; x += 10) cairo_line_to(cr, x, 230 - 40 * std::sin(x / 90.0));
  cairo_line_to(cr, 650, 375);
  cairo_line_to(cr, 0, 375);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 24 / 255.0, 18 / 255.0, 40 / 255.0);
  cairo_move_to(cr, 0, 300);
  for (int x = 0; x <= 650; x += 10) cairo_line_to(cr, x, 290 - 25 * std::cos(x / 60.0));
  cairo_line_to(cr, 650, 375);
  cairo_line_to(cr, 0, 375);
  cairo_fill(cr);
  cairo_destroy(cr);
  return save(s, dir, "single_bg.png");
}

// A loudspeaker, with waves when the sound is on or a cross when it is off.
bool speaker(const std::string& dir, bool on) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 20, 20);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgba(cr, 1, 1, 1, 0.9);
  cairo_move_to(cr, 2, 7);
  cairo_line_to(cr, 6, 7);
  cairo_line_to(cr, 11, 3);
  cairo_line_to(cr, 11, 17);
  cairo_line_to(cr, 6, 13);
  cairo_line_to(cr, 2, 13);
  cairo_close_path(cr);
  cairo_fill(cr);
  cairo_set_line_width(cr, 1.6);
  if (on) {
    cairo_arc(cr, 11, 10, 4, -0.9, 0.9);
    cairo_stroke(cr);
    cairo_arc(cr, 11, 10, 7, -0.9, 0.9);
    cairo_stroke(cr);
  } else {
    cairo_move_to(cr, 13, 7);
    cairo_line_to(cr, 18, 13);
    cairo_move_to(cr, 18, 7);
    cairo_line_to(cr, 13, 13);
    cairo_stroke(cr);
  }
  cairo_destroy(cr);
  return save(s, dir, on ? "sound_on.png" : "sound_off.png");
}

bool bar(const std::string& dir, const char* name, double r, double g, double b, double a) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 400, 10);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgba(cr, r, g, b, a);
  cairo_paint(cr);
  cairo_destroy(cr);
  return save(s, dir, name);
}

bool tick(const std::string& dir) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 16, 16);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgb(cr, 1, 0xd3 / 255.0, 0x25 / 255.0);
  cairo_arc(cr, 8, 8, 8, 0, 2 * M_PI);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 0x70 / 255.0, 0x4a / 255.0, 0x1d / 255.0);
  cairo_set_line_width(cr, 2);
  cairo_move_to(cr, 4, 8);
  cairo_line_to(cr, 7, 11);
  cairo_line_to(cr, 12, 5);
  cairo_stroke(cr);
  cairo_destroy(cr);
  return save(s, dir, "zone_mark.png");
}

// The selected zone card's corner: a brown triangle with a light tick.
bool corner(const std::string& dir) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 22, 22);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgb(cr, 0x70 / 255.0, 0x4a / 255.0, 0x1d / 255.0);
  cairo_move_to(cr, 0, 0);
  cairo_line_to(cr, 22, 0);
  cairo_line_to(cr, 22, 22);
  cairo_close_path(cr);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 1, 0xf4 / 255.0, 0xd6 / 255.0);
  cairo_set_line_width(cr, 1.6);
  cairo_move_to(cr, 11, 6);
  cairo_line_to(cr, 14, 9);
  cairo_line_to(cr, 19, 3);
  cairo_stroke(cr);
  cairo_destroy(cr);
  return save(s, dir, "zone_corner.png");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: sorvel-skin-art OUTDIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  const bool ok = still_picture(dir) && speaker(dir, true) && speaker(dir, false) &&
                  bar(dir, "progress_bg.png", 1, 1, 1, 0.25) && bar(dir, "progress_fg.png", 1, 0xd3 / 255.0, 0x25 / 255.0, 1) &&
                  tick(dir) && corner(dir);
  return ok ? 0 : 1;
}
