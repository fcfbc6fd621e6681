// sorvel-skin-layout [RESOURCES_DIR]: lays out the launcher's window from the
// built-in skin (or a resources folder) and prints each named control as
// "name left top width height visible", so tests and scripts click by name.
#include <cstdio>

#include "sorvel/skin/embedded_skin.hpp"
#include "sorvel/skin/skin_source.hpp"

using namespace sorvel::skin;

int main(int argc, char** argv) {
  std::unique_ptr<SkinSource> source;
  if (argc > 1) {
    source = std::make_unique<DiskSkin>(std::string(argv[1]) + "/");
  } else {
    auto zip = MemoryZip::Open(embedded_skin_zip());
    if (!zip) {
      std::fprintf(stderr, "sorvel-skin-layout: %s\n", zip.error().chain_text().c_str());
      return 1;
    }
    source = std::make_unique<ZipSkin>(std::move(*zip));
  }
  auto skin = LoadSkin(*source, placeholder_custom_controls());
  if (!skin) {
    std::fprintf(stderr, "sorvel-skin-layout: %s\n", skin.error().chain_text().c_str());
    return 1;
  }
  skin->tree->ForEach([](Control& c) {
    if (c.name().empty()) return;
    const Rect& r = c.rect();
    std::printf("%s %d %d %d %d %d\n", c.name().c_str(), r.left, r.top, r.width(), r.height(), c.shown() ? 1 : 0);
  });
  return 0;
}
