// The XTest backend's translation without a server: every key of the table
// on an evdev code, the wheel's remainders, surrogate pairs, control
// characters and keysyms.
#include "quillet/platform/linux/x11/xtest_keys.hpp"

#include <gtest/gtest.h>

#include <linux/input-event-codes.h>

#include <set>

#include "quillet/app/host/input/key_table.hpp"

namespace quillet::platform::x11 {
namespace {

using input::InputRecord;
using input::KeyboardRecord;
using input::MouseRecord;
namespace kf = input::key_flags;
namespace mf = input::mouse_flags;

// Builds the key-down record for a table entry. Virtual keys go without the scan-code flag, which
// sends evdev_code down its other branch.
KeyboardRecord record_of(input::KeyCode k) {
  if (k.kind == input::KeyCode::Kind::virtual_key) return {k.code, 0, 0};
  return {0, k.code, kf::kScanCode | (k.extended ? kf::kExtended : 0)};
}

TEST(XTestKeys, EveryKeyOfTheTableHasItsOwnEvdevCode) {
  // A set, so that two keys that end on the same evdev code show up as a smaller count below.
  std::set<unsigned> codes;
  for (const auto& k : input::key_table()) {
    const auto code = evdev_code(record_of(k.key));
    ASSERT_TRUE(code) << k.name;
    codes.insert(*code);
  }
  // The number follows the key table: adding a key there means changing it here, while a mapping
  // that merges two keys makes it fall short.
  EXPECT_EQ(codes.size(), 147u) << "one code per distinct key";
  struct Case {
    const char* name;
    unsigned code;
  };
  // Spot checks across the ways a code is found: the shared run, single cases, both ends of the
  // F13 to F23 offset, F24 outside it, extended codes, and Pause by virtual key.
  for (const auto& c : std::vector<Case>{{"KeyA", KEY_A},
                                         {"Escape", KEY_ESC},
                                         {"NumpadDecimal", KEY_KPDOT},
                                         {"IntlBackslash", KEY_102ND},
                                         {"F13", KEY_F13},
                                         {"F23", KEY_F23},
                                         {"F24", KEY_F24},
                                         {"NumpadEnter", KEY_KPENTER},
                                         {"ArrowUp", KEY_UP},
                                         {"MetaRight", KEY_RIGHTMETA},
                                         {"PrintScreen", KEY_SYSRQ},
                                         {"Pause", KEY_PAUSE},
                                         {"Lang1", KEY_HANGEUL}}) {
    EXPECT_EQ(evdev_code(record_of(*input::lookup_key(c.name))), c.code) << c.name;
  }
  // 0x54 is the first number after the run that passes straight through, so this guards its upper
  // bound.
  EXPECT_FALSE(evdev_code({0, 0x54, kf::kScanCode})) << "not a key of the table";
  EXPECT_FALSE(evdev_code({0x41, 0, 0})) << "a virtual key other than Pause";
}

TEST(XTestKeys, KeysDownAndUpAtKeycodeEvdevPlusEight) {
  WheelRest wheel;
  const std::vector<InputRecord> records{InputRecord{KeyboardRecord{0, 0x1E, kf::kScanCode}},
                                         InputRecord{KeyboardRecord{0, 0x1E, kf::kScanCode | kf::kKeyUp}}};
  // 0x1E is 30, KEY_A, in evdev too, so the expected keycode is 38 for both press and release.
  EXPECT_EQ(translate_records(records, {}, wheel), (std::vector<XAction>{XKey{KEY_A + 8, true}, XKey{KEY_A + 8, false}}));
}

TEST(XTestKeys, TheWheelClicksPerWholeNotchKeepingTheRestPerAxis) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::int16_t, bool>> deltas;  // delta, horizontal
    std::vector<unsigned> buttons;                       // pressed, in order
  };
  // In "back and forth" the remainder goes 100, 0, -20 and never reaches a click. In "a fine
  // wheel" 1 + 119 makes one, and the -1 after it stays as a remainder.
  const std::vector<Case> cases = {
      {"half and half", {{60, false}, {60, false}}, {4}},
      {"two down", {{-240, false}}, {5, 5}},
      {"right", {{120, true}}, {7}},
      {"left", {{-120, true}}, {6}},
      {"rests apart per axis", {{60, false}, {60, true}, {60, false}}, {4}},
      {"back and forth", {{100, false}, {-100, false}, {-20, false}}, {}},
      {"a fine wheel", {{1, false}, {119, false}, {-1, false}}, {4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made once per case, outside the loop over the deltas: each delta is a list of its own, so
    // the remainder has to survive from call to call.
    WheelRest wheel;
    std::vector<unsigned> pressed;
    for (const auto& [delta, horizontal] : c.deltas) {
      // Sign extension fills the upper half of the 32 bits, as for a real negative delta: -240 is
      // stored as 0xFFFFFF10.
      const std::vector<InputRecord> r{InputRecord{MouseRecord{0, 0, static_cast<std::uint32_t>(std::int32_t{delta}),
                                                               horizontal ? mf::kHWheel : mf::kWheel}}};
      for (const auto& a : translate_records(r, {}, wheel)) {
        const auto& b = std::get<XButton>(a);
        // Each click also gives a release, which is left out so that the expected lists hold one
        // button per click.
        if (b.down) pressed.push_back(b.button);
      }
    }
    EXPECT_EQ(pressed, c.buttons);
  }
}

TEST(XTestKeys, TextBecomesKeysymsWithSurrogatePairsWholeAndLoneHalvesDropped) {
  // Puts all units in one list, since a surrogate pair is joined only within a list. The key-up
  // records are there to show that they type nothing.
  const auto type = [](std::vector<std::uint16_t> units) {
    std::vector<InputRecord> r;
    for (auto u : units) {
      r.push_back(InputRecord{KeyboardRecord{0, u, kf::kUnicode}});
      r.push_back(InputRecord{KeyboardRecord{0, u, kf::kUnicode | kf::kKeyUp}});
    }
    WheelRest wheel;
    std::vector<unsigned long> keysyms;
    for (const auto& a : translate_records(r, {}, wheel)) keysyms.push_back(std::get<XType>(a).keysym);
    return keysyms;
  };
  EXPECT_EQ(type({'h', 0xE9, 0x4E2D, 0xD83D, 0xDE00, '\r', '\t', '\b'}),
            (std::vector<unsigned long>{'h', 0xE9, 0x01004E2D, 0x0101F600, 0xFF0D, 0xFF09, 0xFF08}));
  // The first D83D is cancelled by "a", so the DE00 after it has no partner; DBFF is replaced by
  // the next D83D, which pairs with the last DE00.
  EXPECT_EQ(type({0xD83D, 'a', 0xDE00, 0xDBFF, 0xD83D, 0xDE00}), (std::vector<unsigned long>{'a', 0x0101F600}));
  // Line feed, 0x0A, is among those dropped, although carriage return types Return.
  EXPECT_EQ(type({0x01, 0x1B, 0x0A, 0x1F}), std::vector<unsigned long>{}) << "other control characters type nothing";
}

TEST(XTestKeys, AbsolutePositionsSpanTheRootWindow) {
  WheelRest wheel;
  const auto at = [&](std::int32_t nx, std::int32_t ny, input::ScreenRect root) {
    const std::vector<InputRecord> r{InputRecord{MouseRecord{nx, ny, 0, mf::kMove | mf::kAbsolute | mf::kVirtualDesk}}};
    // at() and get() throw if the record gave no action or another kind, which fails the test.
    return std::get<XMotion>(translate_records(r, root, wheel).at(0));
  };
  EXPECT_EQ(at(0, 0, {0, 0, 3840, 1080}), (XMotion{0, 0}));
  // The far corner must be the last pixel, 3839 and 1079, not the size itself, which would lie
  // outside the root.
  EXPECT_EQ(at(65535, 65535, {0, 0, 3840, 1080}), (XMotion{3839, 1079}));
  // A root one pixel wide has a span of 0, so even the largest position stays at its origin.
  EXPECT_EQ(at(65535, 0, {0, 0, 1, 1}), (XMotion{0, 0}));
}

}  // namespace
}  // namespace quillet::platform::x11
