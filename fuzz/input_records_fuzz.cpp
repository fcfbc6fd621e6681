// A controller's input events, as the host turns them into records and the
// X backend into actions, without a server: key names, numbers and text are
// outside input. Every record must carry the marker, held keys must all be
// let go by a release, and positions must stay in range.
#include <vector>

#include "fuzz/fuzz.hpp"
#include "quillet/app/host/input/input_records.hpp"
#include "quillet/platform/linux/x11/xtest_keys.hpp"
#include "quillet/proto/input_event.hpp"

using namespace quillet;

namespace {

struct Screen final : input::VirtualScreen {
  input::ScreenRect read() override { return {-1920, 0, 5760, 1080}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto events = proto::decode<std::vector<proto::InputEvent>>(fuzz::bytes(data, size));
  if (!events) return 0;
  Screen screen;
  input::InputState state;
  platform::x11::WheelRest wheel;
  const proto::DisplayInfo display{0, "", -1920, 0, 1920, 1080, true};
  const input::ScreenRect root{0, 0, 5760, 1080};
  for (const auto& e : *events) {
    input::build_input_records(state, e, display, screen);
    for (const auto& r : state.records) {
      if (r.extra_info != input::kInjectedMarker) fuzz::fail("a record without the marker");
    }
    for (const auto& a : platform::x11::translate_records(state.records, root, wheel)) {
      if (const auto* m = std::get_if<platform::x11::XMotion>(&a); m && (m->x < 0 || m->x >= 5760 || m->y < 0 || m->y >= 1080)) {
        fuzz::fail("an absolute move off the root window");
      }
    }
    state.records.clear();
  }
  input::release_held_keys(state);
  if (!state.held_keys.empty() || !state.held_buttons.empty()) fuzz::fail("something still held after a release");
  return 0;
}
