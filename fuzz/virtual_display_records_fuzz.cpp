// The root window's records of the virtual display, which any X client may
// write: privacy mode's is set only as one non-zero CARDINAL, and a grown
// screen's sizes are only ever sizes a screen can have.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz.hpp"
#include "quillet/app/host/virtual_display/device.hpp"
#include "quillet/platform/linux/x11/randr_virtual_display.hpp"

using namespace quillet;
namespace vdisp = quillet::host::virtual_display;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Format, type, whether more followed, then the items' bytes.
  if (size < 3) return 0;
  static const int kFormats[] = {8, 16, 32, 0};
  static const char* const kTypes[] = {"CARDINAL", "INTEGER", "STRING", ""};
  const int format = kFormats[data[0] % 4];
  const std::string type = kTypes[data[1] % 4];
  const unsigned long after = data[2] % 2;
  const std::size_t bytes = size - 3;
  // Xlib's layout: 32-bit items in longs, 16-bit ones in shorts.
  const std::size_t unit = format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1;
  const unsigned long items = format == 0 ? 0 : bytes / unit;
  std::vector<unsigned long> aligned(bytes / sizeof(long) + 1);
  std::memcpy(aligned.data(), data + 3, bytes);
  const auto value = platform::x11::property_value(type, format, items, reinterpret_cast<const unsigned char*>(aligned.data()), after);
  if (value.items.size() != items + after) fuzz::fail("items lost or made up");

  if (vdisp::privacy_property_set(value)) {
    if (type != "CARDINAL" || format != 32 || value.items.size() != 1 || value.items[0] == 0) {
      fuzz::fail("privacy mode's record read from something else");
    }
  }
  if (const auto grown = vdisp::grown_screen_from(value)) {
    for (const std::uint32_t side : {grown->before_width, grown->before_height, grown->width, grown->height}) {
      if (side == 0 || side > 32767) fuzz::fail("a screen size no screen has");
    }
  }
  return 0;
}
