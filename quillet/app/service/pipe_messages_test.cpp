// The host pipe's two messages: the exact lines written, and the command
// reader's table.
#include <gtest/gtest.h>

#include "quillet/app/service/pipe_messages.hpp"

namespace quillet::service {
namespace {

TEST(PipeMessagesTest, WritesTheExactLines) {
  // The text is compared byte for byte, so the order of the members and the nulls for absent
  // values are part of what is tested.
  EXPECT_EQ(agent_status_json(AgentStatus{.host = {}, .autostart = true}),
            R"({"host":{"server":{"state":"connecting"},"code":null,"controllers":[],"pairing":null,)"
            R"("pairing_locked":false,"paired":0,"lock_on_end":null,"prevent_sleep":null},"autostart":true})");
  // Each command is checked in both directions. In the saveControllerKey case the key holds a real
  // line feed, while the raw literal holds a backslash and an `n`: the writer must escape it, or
  // the message would break into two lines.
  const std::pair<ToAgent, std::string_view> cases[] = {
      {to_agent::KickAll{}, R"({"type":"kickAll"})"},
      {to_agent::NewCode{}, R"({"type":"newCode"})"},
      {to_agent::SetAutostart{true}, R"({"type":"setAutostart","on":true})"},
      {to_agent::SaveDevices{}, R"({"type":"saveDevices","devices":[]})"},
      {to_agent::NewPairingCode{}, R"({"type":"newPairingCode"})"},
      {to_agent::ForgetPaired{}, R"({"type":"forgetPaired"})"},
      {to_agent::SaveControllerKey{"k\n"}, R"({"type":"saveControllerKey","key":"k\n"})"},
      {to_agent::SetLanguage{config::UiLanguage::Zh}, R"({"type":"setLanguage","lang":"zh"})"},
      {to_agent::SetLockOnEnd{false}, R"({"type":"setLockOnEnd","on":false})"},
      {to_agent::SetUpdate{config::UpdateChannel::Stable, true}, R"({"type":"setUpdate","channel":"stable","check":true})"},
  };
  for (const auto& [message, line] : cases) {
    EXPECT_EQ(to_agent_json(message), line);
    // Reads the literal, not the text just written, so the reader is tested against the fixed form
    // and not merely against the writer.
    auto back = read_to_agent(line);
    ASSERT_TRUE(back) << line << ": " << back.error().chain_text();
    EXPECT_EQ(*back, message) << line;
  }
  auto status = read_agent_status(agent_status_json(AgentStatus{.host = {}, .autostart = true}));
  ASSERT_TRUE(status) << status.error().chain_text();
  EXPECT_TRUE(status->autostart);
}

TEST(PipeMessagesTest, ReadsCommandsByTheRules) {
  struct Case {
    std::string_view line;
    std::optional<ToAgent> expected;  // none: fails
    // A part to be found in the error's whole chain of text. A case that leaves it out checks only
    // that the reading fails.
    std::string_view error = {};
  };
  // The first two cases show that the order of fields is free and that unused ones are ignored. A
  // tag in the wrong case fails, and finding `kickAll` in the message shows that the known tags
  // are listed.
  const Case cases[] = {
      {R"({"on":true,"type":"setAutostart"})", to_agent::SetAutostart{true}},
      {R"({"type":"kickAll","on":true,"x":[1,2]})", to_agent::KickAll{}},
      {R"({"type":"setLockOnEnd"})", std::nullopt, "missing field `on`"},
      {R"({"type":"setLockOnEnd","on":1})", std::nullopt, "expected a boolean"},
      {R"({"type":"setLockOnEnd","on":true,"on":false})", std::nullopt, "duplicate field `on`"},
      {R"({"type":"newCode","type":"newCode"})", std::nullopt, "duplicate field `type`"},
      {R"({"type":"SetUpdate","channel":"stable","check":true})", std::nullopt, "`kickAll`"},
      {R"({"type":"setUpdate","channel":"beta","check":true})", std::nullopt, "`prerelease`"},
      {R"({"type":"newCode"} x)", std::nullopt, "line 1"},
      {"", std::nullopt},
      {"[]", std::nullopt, "ToAgent"},
      {R"({"on":true})", std::nullopt, "missing field `type`"},
      {R"({"type":"setLanguage","lang":"fr"})", std::nullopt, "`zh`"},
      {R"({"type":"saveDevices","devices":[{"code":"123456","code":"654321"}]})", std::nullopt, "devices"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = read_to_agent(c.line);
    // Stops at a mismatch, because the branches below read the value or the error according to `r`
    // and rely on the case expecting the same.
    ASSERT_EQ(r.has_value(), c.expected.has_value()) << (r ? "" : r.error().chain_text());
    if (r) {
      EXPECT_EQ(*r, *c.expected);
    } else {
      EXPECT_NE(r.error().chain_text().find(c.error), std::string::npos) << r.error().chain_text();
    }
  }
}

TEST(PipeMessagesTest, ErrorsNeverQuoteAKeyOrADevice) {
  const std::string_view secret = "ssh-ed25519-secret-material";
  // The three lines fail at different stages: an array where the key's string belongs, a device
  // with a repeated member, and a raw control byte that the JSON parser itself refuses. None of
  // the messages may carry the text along.
  for (const std::string& line : {fmt::format(R"({{"type":"saveControllerKey","key":["{}"]}})", secret),
                                 fmt::format(R"({{"type":"saveDevices","devices":[{{"code":"{}","code":"{}"}}]}})", secret, secret),
                                 // a control byte inside the key: the JSON syntax error itself
                                 fmt::format("{{\"type\":\"saveControllerKey\",\"key\":\"{}\x01\"}}", secret)}) {
    auto r = read_to_agent(line);
    ASSERT_FALSE(r);
    // Searches the whole chain, since an inner error could quote what the outer one leaves out.
    EXPECT_EQ(r.error().chain_text().find(secret), std::string::npos) << r.error().chain_text();
  }
}

}  // namespace
}  // namespace quillet::service
