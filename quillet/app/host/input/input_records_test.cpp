// What each input event becomes, as tables: positions mapped onto the
// virtual screen, the key table, held keys and buttons, text, wheel.
#include "quillet/app/host/input/input_records.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

namespace quillet::input {
namespace {

using proto::DisplayInfo;
using proto::InputEvent;
namespace mf = mouse_flags;
namespace kf = key_flags;

// Hands back whatever rectangle the test last put in `rect` and counts the calls, which shows
// whether the virtual screen is asked for again at each move or remembered.
struct FixedScreen final : VirtualScreen {
  ScreenRect rect;
  int reads = 0;
  ScreenRect read() override {
    ++reads;
    return rect;
  }
};

InputRecord mouse(std::int32_t dx, std::int32_t dy, std::uint32_t data, std::uint32_t flags) {
  return InputRecord{MouseRecord{dx, dy, data, flags}};
}
InputRecord key(std::uint16_t vk, std::uint16_t scan, std::uint32_t flags) {
  return InputRecord{KeyboardRecord{vk, scan, flags}};
}

// Covers columns 1920 to 3839, so its last column is also the last column of `kTwoWide`.
const DisplayInfo kRight{1, "R", 1920, 0, 1920, 1080, false};
const ScreenRect kTwoWide{0, 0, 3840, 1080};

class Records : public ::testing::Test {
 protected:
  // Taking `records` with `std::exchange` leaves the list empty for the next event, while the held
  // keys and buttons stay in `state`. A later `ReleaseAll` therefore still sees what earlier calls
  // pressed.
  std::vector<InputRecord> build(const InputEvent& e, const DisplayInfo& display = kRight) {
    build_input_records(state, e, display, screen);
    return std::exchange(state.records, {});
  }
  // Runs the events in order over the one shared state and joins their records, so an expected
  // list shows the order of records but not which event each came from.
  std::vector<InputRecord> build(const std::vector<InputEvent>& events) {
    std::vector<InputRecord> all;
    for (const auto& e : events) {
      auto r = build(e);
      all.insert(all.end(), r.begin(), r.end());
    }
    return all;
  }
  InputState state;
  // Filled in by a lambda because a type with virtual functions is no aggregate and can't take its
  // rectangle in braces.
  FixedScreen screen = [] {
    FixedScreen s;
    s.rect = kTwoWide;
    return s;
  }();
};

TEST_F(Records, AbsoluteMovesLandOnTheDisplayWithinTheVirtualScreen) {
  const auto nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    float x, y;
    DisplayInfo display;
    ScreenRect screen;
    std::int32_t nx, ny;
  };
  // The second row worked through: px = 0 × 1919 + 1920 = 1920, and 1920 × 65535 / 3839 =
  // 32776.04, hence 32776. For the left display px is -1920, and taking off the virtual screen's
  // own left edge of -1920 gives 0. On the 1 x 1 display the span is 1 − 1 = 0, so 0.7 still means
  // pixel 0. A virtual screen one pixel wide would make the divisor 0, and the expected answer is
  // 0.
  const std::vector<Case> cases = {
      {"far corner of the right display", 1, 1, kRight, kTwoWide, 65535, 65535},
      {"its origin", 0, 0, kRight, kTwoWide, 32776, 0},
      {"beyond the edges clamp", 1.5F, -0.2F, kRight, kTwoWide, 65535, 0},
      {"not a number is the edge", nan, nan, kRight, kTwoWide, 0, 0},
      // px = 0.25 × 1919 + 1920 = 2399.75 → 40965.8; py = 539.5 → 32767.5, away from zero
      {"inside, halves away from zero", 0.25F, 0.5F, kRight, kTwoWide, 40966, 32768},
      {"a display left of the origin", 0, 0, DisplayInfo{0, "L", -1920, 0, 1920, 1080, false},
       ScreenRect{-1920, 0, 3840, 1080}, 0, 0},
      {"the 1 x 1 default entry", 0.7F, 0.7F, DisplayInfo{0, "", 0, 0, 1, 1, true}, kTwoWide, 0, 0},
      {"a 1-pixel virtual screen", 1, 1, DisplayInfo{0, "", 0, 0, 1, 1, true}, ScreenRect{0, 0, 1, 1}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    screen.rect = c.screen;
    // Windows maps absolute coordinates onto the primary monitor alone unless the virtual desk
    // flag goes with them, so each row expects all three flags together.
    EXPECT_EQ(build(InputEvent{InputEvent::MouseMove{c.x, c.y, 0}}, c.display),
              std::vector{mouse(c.nx, c.ny, 0, mf::kMove | mf::kVirtualDesk | mf::kAbsolute)});
  }
  EXPECT_EQ(screen.reads, static_cast<int>(cases.size())) << "the virtual screen is read at every move";
}

// For a width of 3840, pixel 1920 becomes 32776, and 32776 × 3839 / 65535 = 1919.998 rounds back
// to 1920. Width 2 is the smallest with a non-zero divisor. At 65535 neighbouring pixels are still
// a little more than one unit apart, so no two share a value.
TEST_F(Records, EveryPixelOfAWideScreenSurvivesTheRoundTripThroughTheUnitRange) {
  // What the backend does with the unit range: px = round(n × (w − 1) / 65535).
  for (const std::int32_t width : {2, 1920, 3840, 7680, 65535}) {
    const ScreenRect rect{0, 0, width, 1};
    for (std::int32_t px = 0; px < width; ++px) {
      // A one-pixel display at px: the pixel exactly, whatever a float holds.
      const DisplayInfo at{0, "", px, 0, 1, 1, true};
      const auto n = normalise_position(0, 0, at, rect);
      const auto back = std::lround(static_cast<double>(n.x) * (width - 1) / 65535.0);
      // An assertion that ends the test, so one wrong width reports its first bad pixel instead of
      // thousands of them.
      ASSERT_EQ(back, px) << "width " << width;
    }
  }
}

TEST_F(Records, RelativeMovesButtonsAndWheel) {
  using B = proto::MouseButton;
  struct Case {
    const char* name;
    InputEvent event;
    std::vector<InputRecord> records;
  };
  // A wheel step is signed but the record's data field is not, so -120 is expected as its two's
  // complement, 4294967176. A wheel event gives one record per axis that moved, hence two, one or
  // none. An unknown button number and a touch give an empty list rather than an error.
  const std::vector<Case> cases = {
      {"relative", InputEvent{InputEvent::MouseDelta{10, -7}}, {mouse(10, -7, 0, mf::kMove)}},
      {"left down", InputEvent{InputEvent::MouseButton{B::Left, true}}, {mouse(0, 0, 0, mf::kLeftDown)}},
      {"right up", InputEvent{InputEvent::MouseButton{B::Right, false}}, {mouse(0, 0, 0, mf::kRightUp)}},
      {"middle down", InputEvent{InputEvent::MouseButton{B::Middle, true}}, {mouse(0, 0, 0, mf::kMiddleDown)}},
      {"back down", InputEvent{InputEvent::MouseButton{B::Back, true}}, {mouse(0, 0, kXButton1, mf::kXDown)}},
      {"forward up", InputEvent{InputEvent::MouseButton{B::Forward, false}}, {mouse(0, 0, kXButton2, mf::kXUp)}},
      {"a newer controller's button", InputEvent{InputEvent::MouseButton{static_cast<B>(9), true}}, {}},
      {"wheel down a notch", InputEvent{InputEvent::Wheel{0, -120}},
       {mouse(0, 0, static_cast<std::uint32_t>(-120), mf::kWheel)}},
      {"both axes, vertical first", InputEvent{InputEvent::Wheel{30, 60}},
       {mouse(0, 0, 60, mf::kWheel), mouse(0, 0, 30, mf::kHWheel)}},
      {"no wheel", InputEvent{InputEvent::Wheel{0, 0}}, {}},
      {"touch", InputEvent{InputEvent::Touch{1, proto::TouchPhase::Down, 0.5F, 0.5F}}, {}},
  };
  // The rows share one state, so buttons pressed by earlier rows stay held. No row depends on
  // that, because a button's records are the same whether or not it is held.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(build(c.event), c.records);
  }
}

// Buttons and keys differ here: a button-up with no press before it is still sent, while a key-up
// without its press gives no record.
TEST_F(Records, AButtonUpGoesOutEvenWhenNotHeldAndReleaseAllLetsGoOfWhatIsHeld) {
  EXPECT_EQ(build(InputEvent{InputEvent::MouseButton{proto::MouseButton::Left, false}}),
            std::vector{mouse(0, 0, 0, mf::kLeftUp)});
  // The records are thrown away; only the two held keys and the held button left in `state` matter
  // for the release.
  build({InputEvent{InputEvent::Key{"ControlLeft", true}}, InputEvent{InputEvent::Key{"ShiftLeft", true}},
         InputEvent{InputEvent::MouseButton{proto::MouseButton::Left, true}}});
  auto released = build(InputEvent{InputEvent::ReleaseAll{}});
  // Collected into a set so that the test doesn't fix the order in which held keys are released.
  const std::set<std::pair<std::uint16_t, std::uint32_t>> keys_up = [&] {
    std::set<std::pair<std::uint16_t, std::uint32_t>> out;
    for (const auto& r : released) {
      if (const auto* k = std::get_if<KeyboardRecord>(&r.value)) out.insert({k->scan, k->flags});
    }
    return out;
  }();
  // 0xA is the scan code flag 0x8 with the key-up flag 0x2; 0x1D and 0x2A are the left Control and
  // left Shift.
  EXPECT_EQ(keys_up, (std::set<std::pair<std::uint16_t, std::uint32_t>>{{0x1D, 0xA}, {0x2A, 0xA}}));
  // Counts the list itself, since a key released twice would vanish in the set above.
  EXPECT_EQ(released.size(), 3u);
  // The button comes after the keys.
  EXPECT_EQ(released.back(), mouse(0, 0, 0, mf::kLeftUp));
  EXPECT_TRUE(state.held_keys.empty());
  EXPECT_TRUE(state.held_buttons.empty());
  EXPECT_TRUE(build(InputEvent{InputEvent::ReleaseAll{}}).empty()) << "a second ReleaseAll has nothing to release";
}

TEST_F(Records, KeysByTheirCodeNames) {
  struct Case {
    const char* name;
    std::vector<InputEvent> events;
    std::vector<InputRecord> records;
  };
  auto down = [](const char* code) { return InputEvent{InputEvent::Key{code, true}}; };
  auto up = [](const char* code) { return InputEvent{InputEvent::Key{code, false}}; };
  // The flags add up from 0x8 for a scan code, 0x1 for an extended key and 0x2 for key-up, so 0x9
  // is an extended press and 0xB its release. In the repeat row the first up lets go of the key
  // and the second finds nothing held, which leaves three records for four events. `OSLeft` can be
  // released as `MetaLeft` because both names give the same code.
  const std::vector<Case> cases = {
      {"a plain scan code", {down("KeyA"), up("KeyA")}, {key(0, 0x1E, 0x8), key(0, 0x1E, 0xA)}},
      {"an extended one", {down("ArrowUp"), up("ArrowUp")}, {key(0, 0x48, 0x9), key(0, 0x48, 0xB)}},
      {"Pause as a virtual key", {down("Pause"), up("Pause")}, {key(0x13, 0, 0), key(0x13, 0, kf::kKeyUp)}},
      {"OSLeft is MetaLeft", {down("OSLeft"), up("MetaLeft")}, {key(0, 0x5B, 0x9), key(0, 0x5B, 0xB)}},
      {"repeats each go out", {down("KeyQ"), down("KeyQ"), up("KeyQ"), up("KeyQ")},
       {key(0, 0x10, 0x8), key(0, 0x10, 0x8), key(0, 0x10, 0xA)}},
      {"an up never pressed", {up("KeyZ")}, {}},
      {"not in the table", {down("Fn"), down("NumpadParenLeft"), down("Lang3"), down("keya")}, {}},
      {"lengths outside 2 to 18", {down("A"), down(""), down("MediaTrackPreviousX")}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(build(c.events), c.records);
    EXPECT_TRUE(build(InputEvent{InputEvent::ReleaseAll{}}).empty()) << "every key was let go";
    // Each row starts with nothing held, so a row that fails to let go of a key can't upset the
    // next one.
    state = {};
  }
}

TEST_F(Records, TheTableHoldsItsNamesOnceAndTwoPairsShareACode) {
  std::set<std::string_view> names;
  std::set<KeyCode> codes;
  for (const auto& k : key_table()) {
    names.insert(k.name);
    codes.insert(k.key);
    EXPECT_EQ(lookup_key(k.name), k.key) << k.name;
  }
  EXPECT_EQ(names.size(), 149u);
  // Two fewer than the names: `OSLeft` repeats the code of `MetaLeft`, and `OSRight` that of
  // `MetaRight`.
  EXPECT_EQ(codes.size(), 147u);
}

TEST_F(Records, TextIsTypedAsUnicodeUnitsAndTouchesNoHeldKey) {
  auto records = build(InputEvent{InputEvent::Text{"h\xC3\xA9\xF0\x9F\x98\x80"}});  // "hé😀"
  // Each UTF-16 unit is a press (0x4) followed by its release (0x6). The emoji is U+1F600, beyond
  // 16 bits: taking off 0x10000 leaves 0xF600, whose upper ten bits 0x3D give 0xD83D and lower ten
  // bits 0x200 give 0xDE00. It therefore takes four records where `h` takes two.
  EXPECT_EQ(records, (std::vector{key(0, 'h', 0x4), key(0, 'h', 0x6), key(0, 0xE9, 0x4), key(0, 0xE9, 0x6),
                                  key(0, 0xD83D, 0x4), key(0, 0xD83D, 0x6), key(0, 0xDE00, 0x4),
                                  key(0, 0xDE00, 0x6)}));
  EXPECT_TRUE(state.held_keys.empty());
  // 0xFF occurs nowhere in UTF-8, and 0xC3 opens a two-byte character whose second byte is absent
  // because the text ends.
  EXPECT_EQ(build(InputEvent{InputEvent::Text{"a\xFF\xC3"}}), (std::vector{key(0, 'a', 0x4), key(0, 'a', 0x6)}))
      << "bytes that are no character are skipped";
}

TEST_F(Records, EveryRecordCarriesTheMarker) {
  auto all = build({InputEvent{InputEvent::MouseMove{0.5F, 0.5F, 0}}, InputEvent{InputEvent::MouseDelta{1, 1}},
                    InputEvent{InputEvent::MouseButton{proto::MouseButton::Back, true}},
                    InputEvent{InputEvent::Wheel{120, 120}}, InputEvent{InputEvent::Key{"Pause", true}},
                    InputEvent{InputEvent::Key{"KeyA", true}}, InputEvent{InputEvent::Text{"x"}},
                    InputEvent{InputEvent::ReleaseAll{}}});
  // One each for the move, the delta, the button, `Pause` and `KeyA`, two for the wheel's axes,
  // two for the typed `x`, and three for releasing `Pause`, `KeyA` and the button.
  EXPECT_EQ(all.size(), 12u);
  for (const auto& r : all) EXPECT_EQ(r.extra_info, kInjectedMarker);
}

}  // namespace
}  // namespace quillet::input
