/*
 * Checks adjust_hello with a table of cases built on one common hello. Each case has one function
 * that alters the input and another that alters a second, fresh hello into the expected result.
 * The two are compared as wholes, not just in the field under test.
 */
#include "quillet/link/controller/hello_rules.hpp"

#include <gtest/gtest.h>

namespace quillet::link::controller {
namespace {

using proto::Codec;
using proto::HostHello;
using proto::Platform;
using proto::SystemAction;

// Needs no adjustment as it stands, which the "as sent" case relies on. The current display, 2,
// isn't in shown, so a list filled from it can't be mistaken for the original.
HostHello hello() {
  HostHello h;
  h.hostname = "studio";
  h.current_display = 2;
  h.shown = {0, 1};
  h.max_streams = 2;
  h.codecs = {Codec::H264, Codec::AV1};
  h.platform = Platform::Mac;
  h.actions = {SystemAction::Home};
  return h;
}

TEST(AdjustHello, FillsWhatOlderHostsLeaveOutAndDropsWhatNewerOnesAdd) {
  struct Case {
    const char* name;
    void (*change)(HostHello&);
    void (*expect)(HostHello&);
  };
  // The codec row puts the unknown value between two known ones, so that their order is checked
  // too.
  const Case cases[] = {
      {"as sent", [](HostHello&) {}, [](HostHello&) {}},
      {"no shown list", [](HostHello& h) { h.shown.clear(); }, [](HostHello& h) { h.shown = {2}; }},
      {"maxStreams 0", [](HostHello& h) { h.max_streams = 0; }, [](HostHello& h) { h.max_streams = 1; }},
      {"maxStreams 4", [](HostHello& h) { h.max_streams = 4; }, [](HostHello& h) { h.max_streams = 4; }},
      {"maxStreams 9", [](HostHello& h) { h.max_streams = 9; }, [](HostHello& h) { h.max_streams = 4; }},
      {"an unknown codec", [](HostHello& h) { h.codecs = {Codec::H264, Codec{7}, Codec::AV1}; },
       [](HostHello& h) { h.codecs = {Codec::H264, Codec::AV1}; }},
      {"an unknown platform", [](HostHello& h) { h.platform = Platform{9}; },
       [](HostHello& h) { h.platform = Platform::Linux; }},
      {"unknown actions", [](HostHello& h) { h.actions = {SystemAction{40}, SystemAction::Back, SystemAction{41}}; },
       [](HostHello& h) { h.actions = {SystemAction::Back}; }},
  };
  for (const auto& c : cases) {
    HostHello in = hello();
    c.change(in);
    HostHello expected = hello();
    c.expect(expected);
    EXPECT_EQ(adjust_hello(in), expected) << c.name;
  }
}

}  // namespace
}  // namespace quillet::link::controller
