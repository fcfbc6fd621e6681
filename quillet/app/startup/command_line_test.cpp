// The command line's dispatch and --agent's options, as tables.
#include <gtest/gtest.h>

#include <cstdlib>

#include "quillet/app/startup/command_line.hpp"
#include "quillet/app/startup/run.hpp"

namespace quillet::startup {
namespace {

// Near misses come first: other case, "=value" attached, one dash, none. The last row shows that
// only the first argument counts, so a later "--stop" picks nothing; "--version" and "--help" are
// no modes either.
TEST(CommandLineTest, OnlyAnExactSwitchPicksAMode) {
  const std::pair<std::vector<std::string>, std::optional<Mode>> cases[] = {
      {{}, std::nullopt},
      {{"--Stop"}, std::nullopt},
      {{"--stop=1"}, std::nullopt},
      {{"-stop"}, std::nullopt},
      {{"stop"}, std::nullopt},
      {{"--stop", "extra"}, Mode::Stop},
      {{"--agent", "--stop-event", "3"}, Mode::Agent},
      {{"--service"}, Mode::Service},
      {{"--install"}, Mode::Install},
      {{"--uninstall"}, Mode::Uninstall},
      {{"--install-user"}, Mode::InstallUser},
      {{"--install-vdd"}, Mode::InstallVdd},
      {{"--uninstall-vdd"}, Mode::UninstallVdd},
      {{"--version"}, std::nullopt},
      {{"--help"}, std::nullopt},
      {{"--verbose", "--stop"}, std::nullopt},
  };
  for (const auto& [args, mode] : cases) {
    EXPECT_EQ(mode_of(args), mode) << (args.empty() ? "(none)" : args[0]);
  }
}

// The long numbers are the largest 64-bit value and the one after it, which must be refused and
// not wrap to 0; the two checks below do the same for 32 bits.
TEST(CommandLineTest, NumbersTakeDigitsWithOneLeadingPlus) {
  const std::pair<std::string_view, std::optional<std::uint64_t>> cases[] = {
      {"12", 12},   {"+12", 12}, {"0", 0},           {"+", std::nullopt},  {"-", std::nullopt},
      {"", std::nullopt}, {"-5", std::nullopt}, {"1 ", std::nullopt}, {" 1", std::nullopt}, {"0x1", std::nullopt},
      {"++1", std::nullopt}, {"18446744073709551615", 18446744073709551615u}, {"18446744073709551616", std::nullopt},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(parse_u64(text), value) << '"' << text << '"';
  EXPECT_EQ(parse_u32("4294967295"), 4294967295u);
  EXPECT_EQ(parse_u32("4294967296"), std::nullopt);
}

// A bad first value isn't replaced by a good second one: "x" then "5" gives none.
TEST(CommandLineTest, AgentOptionsTakeTheFirstOccurrence) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::uint64_t> stop_event;
    std::optional<std::uint32_t> parent;
  };
  // In the last row "--parent" takes "--stop-event" as its value, which is no number, while the
  // search for "--stop-event" still finds it and reads 3.
  const Case cases[] = {
      {{}, std::nullopt, std::nullopt},
      {{"--stop-event", "+12", "--parent", "345"}, 12, 345},
      {{"--stop-event", "4", "--stop-event", "5"}, 4, std::nullopt},
      {{"--stop-event", "x", "--stop-event", "5"}, std::nullopt, std::nullopt},
      {{"--stop-event", "7", "--parent"}, 7, std::nullopt},
      {{"--parent", "4294967296"}, std::nullopt, std::nullopt},
      {{"--parent", "--stop-event", "3"}, 3, std::nullopt},
  };
  for (const Case& c : cases) {
    const AgentOptions o = agent_options(c.args);
    EXPECT_EQ(o.stop_event, c.stop_event) << testing::PrintToString(c.args);
    EXPECT_EQ(o.parent, c.parent) << testing::PrintToString(c.args);
  }
  // All four options together, as one command line; the session stays text while the others become
  // numbers.
  const std::vector<std::string> service{"--stop-event", "5", "--parent", "9", "--session", "c2", "--service-fd", "6"};
  const AgentOptions o = agent_options(service);
  EXPECT_EQ(o.session, "c2");
  EXPECT_EQ(o.service_fd, 6u);
  // A negative descriptor is refused by the parser and doesn't wrap to a large unsigned number.
  EXPECT_EQ(agent_options(std::vector<std::string>{"--service-fd", "-1"}).service_fd, std::nullopt);
}

TEST(CommandLineTest, TheInstallersVariablesAreGoneAbsentOrNot) {
  // One variable is set and the other removed beforehand, so a single call covers both cases: it
  // must succeed even when there is nothing to clear, and leave neither behind.
  ASSERT_EQ(::setenv("QUILLET_UPGRADE", "1", 1), 0);
  ASSERT_EQ(::unsetenv("QUILLET_INSTALLER_VERSION"), 0);
  ASSERT_TRUE(clear_installer_variables());
  EXPECT_EQ(std::getenv("QUILLET_UPGRADE"), nullptr);
  EXPECT_EQ(std::getenv("QUILLET_INSTALLER_VERSION"), nullptr);
}

}  // namespace
}  // namespace quillet::startup
