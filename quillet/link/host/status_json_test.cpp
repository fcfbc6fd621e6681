// The host status's JSON form: exact bytes written, and the reader's
// leniency and strictness, as tables.
#include <gtest/gtest.h>

#include "quillet/link/host/status_json.hpp"

namespace quillet::link::host {
namespace {

// Every optional that is unset is written as null rather than left out, while the server's reason
// is absent here. The comparison is by bytes, so key order and spacing are part of what is tested.
constexpr std::string_view kDefault =
    R"({"server":{"state":"connecting"},"code":null,"controllers":[],"pairing":null,)"
    R"("pairing_locked":false,"paired":0,"lock_on_end":null,"prevent_sleep":null})";

// Doubled braces are fmt's escape for literal ones. The list goes in as raw text, so a row can
// pass a malformed controller to the reader.
std::string with_controllers(std::string_view list) {
  return fmt::format(R"({{"server":{{"state":"connected"}},"controllers":[{}]}})", list);
}
std::string with_ip(std::string_view ip) {
  return with_controllers(fmt::format(R"({{"session_id":1,"peer":{{"name":"n","ip":"{}"}}}})", ip));
}

TEST(HostStatusJsonTest, WritesTheDefaultAndAMinimalReadExactly) {
  EXPECT_EQ(host_status_json(HostStatus{}), kDefault);
  // Just the two required keys, in the opposite order to the writer's. Writing the result back
  // shows the values that the absent keys took.
  auto minimal = read_host_status(R"({"controllers":[],"server":{"state":"connected"}})");
  ASSERT_TRUE(minimal) << minimal.error().chain_text();
  EXPECT_EQ(host_status_json(*minimal),
            R"({"server":{"state":"connected"},"code":null,"controllers":[],"pairing":null,)"
            R"("pairing_locked":false,"paired":0,"lock_on_end":null,"prevent_sleep":null})");

  HostStatus full;
  full.server = {ServerState::Kind::disconnected, proto::Problem::from_json({{"kind", "certMismatch"}})};
  full.code = 1234;
  full.controllers.push_back({18446744073709551615u, {"desk\n\x1f\"", proto::IpAddr{proto::IpAddr::V4{{127, 0, 0, 1}}}},
                              "123-456"});
  full.pairing = "ABCD";
  full.pairing_locked = true;
  full.paired = 3;
  full.lock_on_end = true;
  full.prevent_sleep = false;
  const std::string text = host_status_json(full);
  EXPECT_EQ(text,
            R"({"server":{"state":"disconnected","reason":{"kind":"certMismatch"}},"code":1234,"controllers":[)"
            R"({"session_id":18446744073709551615,"peer":{"name":"desk\n\u001f\"","ip":"127.0.0.1"},)"
            R"("safety":"123-456"}],"pairing":"ABCD","pairing_locked":true,"paired":3,"lock_on_end":true,)"
            R"("prevent_sleep":false})");
  // Reading the writer's own output must give an equal value, so the escapes and the largest id
  // have to survive both directions.
  auto back = read_host_status(text);
  ASSERT_TRUE(back) << back.error().chain_text();
  EXPECT_EQ(*back, full);
}

TEST(HostStatusJsonTest, ReadsLenientlyAndRefusesWhatIsWrong) {
  struct Case {
    std::string text;
    bool ok;
    std::string_view error = {};  // a part of the message
  };
  // Unknown keys are skipped at each level, but a repeated known key is refused. Null passes for
  // an optional such as code, not for pairing_locked. The code 4294967296 is 2^32, one more than
  // 32 unsigned bits hold. A disconnected server needs its reason, while a connected one may carry
  // a reason that isn't needed.
  const Case cases[] = {
      {R"({"server":{"state":"connected"}})", false, "controllers"},
      {R"({"controllers":[],"server":{"state":"connected"},"paired":-1})", false, "paired"},
      {R"({"controllers":[],"server":{"state":"connected"},"paired":1.5})", false, "paired"},
      {R"({"controllers":[],"server":{"state":"connected"},"paired":"1"})", false, "paired"},
      {R"({"controllers":[],"server":{"state":"connected"},"code":4294967296})", false, "code"},
      {R"({"controllers":[],"server":{"state":"connected"},"pairing_locked":null})", false, "pairing_locked"},
      {R"({"controllers":[],"server":{"state":"Connected"}})", false, "server"},
      {R"({"controllers":[],"server":{"state":"disconnected"}})", false, "server"},
      {R"({"controllers":[],"server":{"reason":{"kind":"kicked"},"state":"disconnected"}})", true},
      {R"({"controllers":[],"server":{"state":"connected","reason":{"kind":"kicked"}}})", true},
      {R"({"controllers":[],"server":{"state":"connected"},"code":null,"extra":{"a":[null]}})", true},
      {with_controllers(R"({"session_id":1,"peer":{"name":"n","ip":"::1","x":[]},"safety":null,"y":null})"), true},
      {with_controllers(R"({"session_id":-1,"peer":{"name":"n","ip":"::1"}})"), false, "session_id"},
      {with_controllers(R"({"session_id":1,"peer":{"name":"n","ip":"::1","ip":"::2"}})"), false, "peer"},
      {R"({"controllers":[],"server":{"state":"connected"},"server":{"state":"connected"}})", false, "server"},
      {R"({"controllers":[],"server":{"state":"connected")", false, "line 1"},
      {"[]", false, "HostStatus"},
      {with_ip("192.0.2.7:80"), false, "invalid IP address syntax"},
      {with_ip("[::1]"), false, "invalid IP address syntax"},
      {with_ip("fe80::1%eth0"), false, "invalid IP address syntax"},
      {with_ip("01.2.3.4"), false, "invalid IP address syntax"},
      {with_ip(" ::1"), false, "invalid IP address syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = read_host_status(c.text);
    EXPECT_EQ(r.has_value(), c.ok);
    // Just a fragment is looked for, anywhere in the error chain, so the wording may change as
    // long as the field or cause is still named.
    if (!r) {
      EXPECT_NE(r.error().chain_text().find(c.error), std::string::npos) << r.error().chain_text();
    }
  }
}

TEST(HostStatusJsonTest, IpAddressesAreWrittenInTheirStandardForm) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"::ffff:192.0.2.7", "::ffff:192.0.2.7"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"::1:2", "::1:2"},
      {"::0.1.0.2", "::1:2"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
      {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},
      {"::", "::"},
      {"0.0.0.0", "0.0.0.0"},
  };
  for (const auto& [in, out] : cases) {
    auto ip = parse_ip(in);
    ASSERT_TRUE(ip) << in;
    EXPECT_EQ(ip_json_text(*ip), out) << in;
  }
}

}  // namespace
}  // namespace quillet::link::host
