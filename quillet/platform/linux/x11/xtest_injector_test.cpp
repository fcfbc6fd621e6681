// The XTest backend on an Xvfb of the test's own, read back by a window that
// records its input: positions, buttons, the wheel, keys, text on spare
// keycodes, the keymap given back when idle, and a server that isn't there.
#include <gtest/gtest.h>

#include "quillet/platform/linux/x11/xtest_injector.hpp"

#include <X11/Xlib.h>

#include <string>
#include <thread>

#include "quillet/app/host/input/injector.hpp"
#include "quillet/base/testing/log_capture.hpp"
#include "quillet/platform/linux/x11/connection.hpp"
#include "quillet/platform/linux/x11/testing/event_recorder.hpp"
#include "quillet/platform/linux/x11/testing/xvfb.hpp"

namespace quillet::platform::x11 {
namespace {

using namespace std::chrono_literals;
using input::InputRecord;
using input::KeyboardRecord;
using input::MouseRecord;
using testing::EventRecorder;
using testing::RecordedEvent;
using testing::Xvfb;
namespace mf = input::mouse_flags;
namespace kf = input::key_flags;
using Kind = RecordedEvent::Kind;

// `data` shares one field for two meanings, the wheel's signed delta or the number of an X button,
// so its sense depends on the flags passed with it.
InputRecord mouse(std::int32_t dx, std::int32_t dy, std::uint32_t data, std::uint32_t flags) {
  return InputRecord{MouseRecord{dx, dy, data, flags}};
}
// A Unicode record carries its UTF-16 unit in the scan field with no virtual key; the flag is what
// keeps the translation from reading it as a scan code.
InputRecord unicode(std::uint16_t unit, bool down) {
  return InputRecord{KeyboardRecord{0, unit, kf::kUnicode | (down ? 0 : kf::kKeyUp)}};
}
// The root given here has to match the screen of the server under test, since the backend scales
// the 0..65535 position back by the real root's size.
InputRecord move_to(int x, int y) {
  // A one-pixel display at (x, y) on the 3840 × 1080 root.
  const auto n = input::normalise_position(0, 0, proto::DisplayInfo{0, "", x, y, 1, 1, true},
                                           input::ScreenRect{0, 0, 3840, 1080});
  return mouse(n.x, n.y, 0, mf::kMove | mf::kAbsolute | mf::kVirtualDesk);
}

// The UTF-16 records of typing `text`.
std::vector<InputRecord> typing(std::u16string_view text) {
  // Works per UTF-16 unit, not per character: a letter gives two records, a surrogate pair four,
  // in the order down, up, down, up.
  std::vector<InputRecord> out;
  for (char16_t u : text) {
    out.push_back(unicode(u, true));
    out.push_back(unicode(u, false));
  }
  return out;
}

// Reads the server's current mapping as a flat list that two calls can compare with ==, to tell
// whether spare keycodes are bound or given back.
std::vector<unsigned long> keymap(Display* d) {
  int min = 0, max = 0, per = 0;
  XDisplayKeycodes(d, &min, &max);
  // The reply is one array with `per` keysyms for each keycode; with four per keycode, the third
  // keycode's first two levels sit at indices 8 and 9.
  KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &per);
  std::vector<unsigned long> out(map, map + static_cast<std::ptrdiff_t>(max - min + 1) * per);
  // Xlib allocated the array, so it is released with XFree, after the copy above has been taken.
  XFree(map);
  // Trailing NoSymbols of a keycode don't count: compare the first two levels.
  std::vector<unsigned long> levels;
  for (int k = 0; k <= max - min; ++k) {
    levels.push_back(out[static_cast<std::size_t>(k * per)]);
    levels.push_back(per > 1 ? out[static_cast<std::size_t>(k * per + 1)] : 0);
  }
  return levels;
}

// Gives each test a fresh server, so pointer position, wheel remainders and keymap bindings can't
// leak from one test into the next.
class XTestInjection : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = Xvfb::start();
    // A machine without Xvfb skips these tests; once a server runs, failing to open the recorder
    // is a real failure.
    if (!started) GTEST_SKIP() << "no X server for this test: " << started.error().chain_text();
    server = std::move(*started);
    auto opened = EventRecorder::open(server->display_name());
    ASSERT_TRUE(opened) << opened.error().chain_text();
    recorder = std::move(*opened);
    backend = xtest_injection_backend(server->display_name());
  }

  // The next `n` events, or as many as came within a generous bound.
  std::vector<RecordedEvent> events(std::size_t n, Kind only) {
    // Events of other kinds are taken from the recorder and dropped, so a later call can't ask for
    // them. The result may be shorter than `n` after ten seconds, which is why callers check its
    // size or contents.
    std::vector<RecordedEvent> out;
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (out.size() < n && std::chrono::steady_clock::now() < give_up) {
      // Two layers come back: an error fails the test, while an empty optional only means that
      // nothing came within 200 ms and the loop tries again.
      auto e = recorder->next(200ms);
      EXPECT_TRUE(e);
      if (e && *e && (*e)->kind == only) out.push_back(**e);
    }
    return out;
  }
  std::vector<RecordedEvent> events(std::size_t n) {
    std::vector<RecordedEvent> out;
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (out.size() < n && std::chrono::steady_clock::now() < give_up) {
      auto e = recorder->next(200ms);
      EXPECT_TRUE(e);
      if (e && *e) out.push_back(**e);
    }
    return out;
  }
  // The text typed by the next key presses.
  std::string typed(std::size_t presses) {
    // A press and its release are two events, hence twice the count; only the press adds text, so
    // a character isn't counted double.
    std::string out;
    for (const auto& e : events(presses * 2, Kind::key)) {
      EXPECT_TRUE(e.injected);
      if (e.down) out += e.text;
    }
    return out;
  }

  // Members are destroyed in reverse order, so the backend and the recorder go before the server
  // they are connected to. Keep `server` first.
  std::unique_ptr<Xvfb> server;
  std::unique_ptr<EventRecorder> recorder;
  std::unique_ptr<input::InjectionBackend> backend;
};

TEST_F(XTestInjection, EveryXOfARowSurvivesTheAbsoluteRoundTripAndRelativeMovesLandExactly) {
  // Covers all 3840 columns in a single list, since a rounding error in the scaling to 0..65535
  // and back could show at just a few of them.
  std::vector<InputRecord> row;
  for (int x = 0; x < 3840; ++x) row.push_back(move_to(x, 700));
  backend->inject(row);
  const auto moved = events(3840, Kind::motion);
  ASSERT_EQ(moved.size(), 3840u);
  for (int x = 0; x < 3840; ++x) {
    // ASSERT stops at the first wrong pixel; EXPECT could report thousands of lines for one
    // scaling mistake.
    ASSERT_EQ(std::pair(moved[x].x, moved[x].y), std::pair(x, 700));
    ASSERT_TRUE(moved[x].injected);
  }
  // The absolute move sets a known start, so the relative one must end at 100 + 10 = 110 and 100 -
  // 7 = 93.
  backend->inject(std::vector{move_to(100, 100), mouse(10, -7, 0, mf::kMove)});
  const auto relative = events(2, Kind::motion);
  ASSERT_EQ(relative.size(), 2u);
  EXPECT_EQ(std::pair(relative[1].x, relative[1].y), std::pair(110, 93));
}

TEST_F(XTestInjection, ButtonsAndTheWheelInWholeClicks) {
  // `data` matters only for the X buttons, where it says which of the two side buttons is meant.
  const auto click = [](std::uint32_t down, std::uint32_t up, std::uint32_t data = 0) {
    return std::vector{mouse(0, 0, data, down), mouse(0, 0, data, up)};
  };
  std::vector<InputRecord> records;
  for (const auto& pair : {click(mf::kLeftDown, mf::kLeftUp), click(mf::kMiddleDown, mf::kMiddleUp),
                           click(mf::kRightDown, mf::kRightUp), click(mf::kXDown, mf::kXUp, input::kXButton1),
                           click(mf::kXDown, mf::kXUp, input::kXButton2)}) {
    records.insert(records.end(), pair.begin(), pair.end());
  }
  backend->inject(records);
  // Half a notch twice is one; two notches back; one notch right.
  backend->inject(std::vector{mouse(0, 0, 60, mf::kWheel)});
  // The first list left a remainder of 60 and no click. Here 60 more makes 120, one click of
  // button 4; -240 is two clicks of button 5; 120 on the other axis is one of button 7.
  backend->inject(std::vector{mouse(0, 0, 60, mf::kWheel), mouse(0, 0, static_cast<std::uint32_t>(-240), mf::kWheel),
                              mouse(0, 0, 120, mf::kHWheel)});
  std::vector<std::pair<unsigned, bool>> seen;
  // Five buttons pressed and released make 10 events, and four wheel clicks make the other 8.
  for (const auto& e : events(18, Kind::button)) {
    EXPECT_TRUE(e.injected);
    seen.emplace_back(e.button, e.down);
  }
  EXPECT_EQ(seen, (std::vector<std::pair<unsigned, bool>>{{1, true}, {1, false}, {2, true}, {2, false}, {3, true},
                                                          {3, false}, {8, true}, {8, false}, {9, true}, {9, false},
                                                          {4, true}, {4, false}, {5, true}, {5, false}, {5, true},
                                                          {5, false}, {7, true}, {7, false}}));
}

TEST_F(XTestInjection, KeysLandOnTheirEvdevKeycodes) {
  struct Case {
    const char* code;
    const char* keysym;
  };
  const std::vector<Case> cases = {{"KeyA", "a"},          {"ShiftLeft", "Shift_L"},     {"ArrowUp", "Up"},
                                   {"NumpadEnter", "KP_Enter"}, {"MetaLeft", "Super_L"}, {"PrintScreen", "Print"},
                                   {"IntlBackslash", "less"}, {"Pause", "Pause"}};
  // Building records needs a screen to ask, but key events carry no position, so an empty
  // rectangle will do.
  struct NoScreen final : input::VirtualScreen {
    input::ScreenRect read() override { return {}; }
  } screen;
  input::InputState state;
  for (const auto& c : cases) {
    for (const bool down : {true, false}) {
      build_input_records(state, proto::InputEvent{proto::InputEvent::Key{c.code, down}}, {}, screen);
      // Takes the records out and leaves an empty list behind; otherwise every round would inject
      // the earlier keys again.
      backend->inject(std::exchange(state.records, {}));
    }
  }
  const auto keys = events(cases.size() * 2, Kind::key);
  ASSERT_EQ(keys.size(), cases.size() * 2);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].code);
    EXPECT_EQ(keys[i * 2].keysym, cases[i].keysym);
    EXPECT_TRUE(keys[i * 2].down);
    EXPECT_FALSE(keys[i * 2 + 1].down);
    EXPECT_TRUE(keys[i * 2].injected);
  }
}

TEST_F(XTestInjection, TextIsTypedOnSpareKeycodesAndTheKeymapIsGivenBackWhenIdle) {
  // A connection apart from the backend's, so the keymap is read as the server holds it.
  auto c = Connection::open(server->display_name());
  ASSERT_TRUE(c);
  const auto before = keymap(c->display());

  // "hé中😀\r", the emoji as one surrogate pair; a lone half types nothing.
  auto records = typing(u"h\u00e9\u4e2d\U0001F600\r");
  // The lone high half goes in behind the down and up of "h". The "é" that follows cancels it, so
  // five characters are still expected.
  auto lone = typing(u"\xD83D");
  records.insert(records.begin() + 2, lone.begin(), lone.end());
  ASSERT_EQ(backend->idle_after(), std::nullopt);
  backend->inject(records);
  EXPECT_EQ(typed(5), "h\u00e9\u4e2d\U0001F600\r");
  EXPECT_EQ(backend->idle_after(), std::chrono::milliseconds(2000)) << "bindings to give back";

  // More distinct characters than spare keycodes (Xvfb has about 20), for a
  // reader that keeps up: each one read before the next is typed.
  std::string expected, got;
  // Code points from U+4E00 on take three UTF-8 bytes, built by hand below: 0x4E00 gives E4 B8 80.
  for (char32_t ch = 0x4E00; ch < 0x4E00 + 100; ++ch) {
    backend->inject(typing(std::u16string(1, static_cast<char16_t>(ch))));
    expected += static_cast<char>(0xE0 | (ch >> 12));
    expected += static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
    expected += static_cast<char>(0x80 | (ch & 0x3F));
    // Waiting for the press to be read matters once keycodes are reused: a reader looks the keysym
    // up after the event, and a rebinding in between would change what it sees.
    got += typed(1);
  }
  EXPECT_EQ(got, expected);
  EXPECT_NE(keymap(c->display()), before);

  // Called directly, so this test needs no clock; the two-second wait has a test of its own below.
  backend->idle();
  EXPECT_EQ(keymap(c->display()), before);
  EXPECT_EQ(backend->idle_after(), std::nullopt);
}

TEST_F(XTestInjection, TheInjectorGivesTheKeymapBackTwoSecondsAfterItsLastList) {
  auto c = Connection::open(server->display_name());
  ASSERT_TRUE(c);
  const auto before = keymap(c->display());
  // Time moves only when the test advances it, which lets the two seconds be checked to the
  // millisecond.
  base::ManualClock clock;
  auto [tx, rx] = base::unbounded_channel<std::vector<InputRecord>>(base::plain_thread_executor());
  std::jthread injector([&, rx = std::move(rx)]() mutable { input::run_injector(std::move(rx), *backend, clock); });
  ASSERT_EQ(tx.try_send(typing(u"xyz")), base::TrySend::sent);
  EXPECT_EQ(typed(3), "xyz");
  // The injector must be asleep on the clock before time is advanced, or the step could pass
  // before its two seconds begin.
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (clock.sleepers() == 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  clock.advance(1999ms);
  XSync(c->display(), False);
  EXPECT_NE(keymap(c->display()), before) << "still bound before the two seconds";
  // The bindings are given back on the injector's thread, so the result is polled for instead of
  // read once.
  clock.advance(1ms);
  while (keymap(c->display()) != before && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  EXPECT_EQ(keymap(c->display()), before);
  // Dropping the sender closes the channel and lets the injector's loop end; the jthread joins
  // when it goes out of scope and would otherwise wait forever.
  tx = {};
}

TEST(XTestInjectionWithoutServer, WarnsOnceAndDropsTheLists) {
  // Capturing starts before the backend exists, so a warning counts whether it comes at creation
  // or at the first list.
  base::testing::LogCapture logs;
  auto backend = xtest_injection_backend(":65012");
  for (int i = 0; i < 3; ++i) backend->inject(std::vector{mouse(1, 1, 0, mf::kMove)});
  EXPECT_EQ(logs.lines_with("can't inject input: can't connect to the X server :65012").size(), 1u);
}

}  // namespace
}  // namespace quillet::platform::x11
