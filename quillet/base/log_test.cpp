/*
 * Tests the logging path from the filter text to the bytes that come out. The first tests call the
 * filter, the line layout, the role set-ups and the prefix text directly, without touching global
 * state. The later ones swap the process-wide subscriber and log through the macros, capturing
 * output in a string stream or a redirected standard error. Since that state outlives a test, each
 * of these ends by installing a subscriber without sinks.
 */
#include <unistd.h>

#include <cstdio>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "quillet/base/log.hpp"
#include "quillet/base/log_filter.hpp"
#include "quillet/base/log_setup.hpp"

namespace quillet::base::log {
namespace {

TEST(LogFilter, MostSpecificTargetWins) {
  // The spaces after two of the commas check that entries are trimmed.
  auto f = Filter::parse("warn, quillet_link=debug, quillet_link::wire=error,ngtcp2=trace").value();
  struct Case {
    const char* target;
    Level level;
  };
  const Case cases[] = {
      {"quillet_app", Level::warn},
      {"quillet_link", Level::debug},
      {"quillet_link::quic", Level::debug},
      {"quillet_link::wire", Level::error},
      {"quillet_link::wire::lanes", Level::error},
      {"quillet_linker", Level::warn},  // a prefix, but not a parent module
      {"ngtcp2", Level::trace},
  };
  // "quillet_link::wire::lanes" is covered by two directives and takes error from the longer one;
  // "quillet_app" is covered by none and takes the default, warn.
  for (const auto& c : cases) EXPECT_EQ(f.level_for(c.target), c.level) << c.target;
  // The ngtcp2 directive alone brings this down to trace.
  EXPECT_EQ(f.max_level(), Level::trace);
}

// The `quic` column shows whether the default filter was used. Had "info,quillet=" kept its valid
// first half, ngtcp2 would be at info; warn proves that the whole value was dropped.
TEST(LogFilter, EnvironmentValues) {
  struct Case {
    const char* name;
    const char* value;
    Level app;
    Level quic;
  };
  const Case cases[] = {
      {"unset", nullptr, Level::info, Level::warn},
      {"invalid level", "loud", Level::info, Level::warn},
      {"invalid directive", "info,quillet=", Level::info, Level::warn},
      {"bad target", "info,qu ill=debug", Level::info, Level::warn},
      {"not utf-8", "debug\xff", Level::info, Level::warn},
      {"empty: only errors", "", Level::error, Level::error},
      {"debug for all", "debug", Level::debug, Level::debug},
      {"upper case", "DEBUG", Level::debug, Level::debug},
      // Only what a directive names passes; the rest is off.
      {"target only", "quillet_app=trace", Level::trace, Level::off},
      {"off", "off", Level::off, Level::off},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = Filter::from_env_value(c.value);
    // Asks for a child module, so the "target only" case also checks that a directive reaches
    // below its own name.
    EXPECT_EQ(f.level_for("quillet_app::config"), c.app);
    EXPECT_EQ(f.level_for("ngtcp2"), c.quic);
  }
}

TEST(LogLine, LayoutWithTimeLevelTargetAndFields) {
  auto t = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + std::chrono::hours{8} +
           std::chrono::minutes{9} + std::chrono::seconds{10} + std::chrono::microseconds{123456};
  // Two spaces precede INFO: one separates the time, the other pads the level name.
  EXPECT_EQ(format_record({.time = true, .colour = false}, t, Level::info, "quillet_link::wire",
                          "sent code=7"),
            "2024-05-01T08:09:10.123456Z  INFO quillet_link::wire: sent code=7\n");
  EXPECT_EQ(format_record({.time = false, .colour = false}, t, Level::error, "x", "m"),
            "ERROR x: m\n");
  auto coloured = format_record({.time = true, .colour = true}, t, Level::warn, "x", "m");
  // Checks only that some escape code is present and that the padded level name stays in one
  // piece, so the colours can change without breaking the test.
  EXPECT_NE(coloured.find('\x1b'), std::string::npos);
  EXPECT_NE(coloured.find(" WARN"), std::string::npos);

  const std::pair<Level, const char*> levels[] = {{Level::trace, "TRACE x: m\n"}, {Level::debug, "DEBUG x: m\n"},
                                                  {Level::info, " INFO x: m\n"},  {Level::warn, " WARN x: m\n"},
                                                  {Level::error, "ERROR x: m\n"}};
  for (const auto& [level, line] : levels) EXPECT_EQ(format_record({.time = false}, t, level, "x", "m"), line);

  // Text from outside can't break the line nor slip in escape sequences.
  EXPECT_EQ(format_record({.time = false}, t, Level::info, "x", "peer a\nERROR x: forged\x1b[31m\r\x7f"),
            " INFO x: peer a\\nERROR x: forged\\x1b[31m\\r\\x7f\n");
  EXPECT_EQ(format_record({.time = false}, t, Level::info, "x", "tab\tstays"), " INFO x: tab\tstays\n");
  // Both bytes of the accented letter are above 0x7f and must pass unescaped. The time point can
  // be left empty because no time is printed.
  EXPECT_EQ(format_record({.time = false}, {}, Level::info, "x", "caf\xC3\xA9"), " INFO x: caf\xC3\xA9\n");
}

TEST(LogSetup, ColourAndTimeByRole) {
  struct Case {
    const char* name;
    Subscriber subscriber;
    bool time;
    bool colour;
  };
  // An empty NO_COLOR counts as unset, so only the row with "1" turns the desktop's colour off.
  Case cases[] = {
      {"desktop", desktop_subscriber({}), true, true},
      {"desktop NO_COLOR=1", desktop_subscriber({nullptr, "1"}), true, false},
      {"desktop NO_COLOR empty", desktop_subscriber({nullptr, ""}), true, true},
      {"service", service_subscriber({}), false, false},
      {"cli", cli_subscriber(), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.subscriber.format.time, c.time);
    EXPECT_EQ(c.subscriber.format.colour, c.colour);
  }
  // One-shot modes ignore QUILLET_LOG.
  EXPECT_EQ(cli_subscriber().filter.level_for("quillet_app"), Level::info);
  // The default filter would give warn for ngtcp2, so debug shows that the service role reads the
  // value it is given.
  EXPECT_EQ(service_subscriber({"debug", nullptr}).filter.level_for("ngtcp2"), Level::debug);
}

// Invalid bytes become U+FFFD, written EF BF BD in UTF-8, and the record's own newline is kept. In
// the table, "\x82" and "b" are separate literals because b is a hex digit and would otherwise
// join the escape.
TEST(LogSetup, DebugOutputText) {
  EXPECT_EQ(debug_output_text(""), "");
  EXPECT_EQ(debug_output_text("DEBUG ngtcp2: x\n"), "Quillet: DEBUG ngtcp2: x\n");
  EXPECT_EQ(debug_output_text("bad \xff\n"), "Quillet: bad \xEF\xBF\xBD\n");
  // One replacement per invalid sequence: a truncated one counts once.
  const std::pair<const char*, const char*> cases[] = {
      {"a\xE2\x82" "b", "a\xEF\xBF\xBD" "b"},                            // three-byte form cut short
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},                                 // four-byte form at the end
      {"\xE0\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},           // overlong: every byte on its own
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},           // surrogate
      {"\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},                             // stray continuation bytes
      {"caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(debug_output_text(in), std::string("Quillet: ") + out) << in;
}

// "2024-05-01T08:09:10.123456Z" at the start of the line.
bool has_time_shape(std::string_view line) {
  // A 'd' stands for any digit and every other character must match exactly. The shape is 27
  // characters long, the offset at which the tests below cut off the time.
  constexpr std::string_view shape = "dddd-dd-ddTdd:dd:dd.ddddddZ";
  if (line.size() < shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    bool ok = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == shape[i];
    if (!ok) return false;
  }
  return true;
}

// These live at namespace scope, so they register before any test runs and have their cached
// levels changed by each subscriber installed later.
const Target kTestTarget{"quillet_test::log"};
const Target kQuicTarget{"ngtcp2"};

TEST(LogWrite, RecordsReachTheSubscriberFilteredAndFormatted) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  // Replaces rather than installs, because an earlier test in the same process may already have
  // set a subscriber.
  replace_subscriber({Filter::parse("info,ngtcp2=warn").value(), {.time = true, .colour = false}, {sink}});

  int evaluated = 0;
  // Counts how often it is called; the macro evaluates its arguments only inside the level check,
  // so a disabled record must leave the count at zero.
  auto costly = [&] { return ++evaluated; };
  QLOG_DEBUG(kTestTarget, "hidden {}", costly());
  // Info passes the default directive but not ngtcp2=warn, so this one is stopped by the more
  // specific target.
  QLOG_INFO(kQuicTarget, "hidden too {}", costly());
  EXPECT_EQ(evaluated, 0) << "a disabled record must not format its arguments";

  QLOG_INFO_F(kTestTarget, (Fields{field("lane", 3), field("peer", "a b")}), "sent {}", "x");
  QLOG_WARN(kQuicTarget, "lost");
  std::istringstream lines(out.str());
  std::string l1, l2, rest;
  std::getline(lines, l1);
  std::getline(lines, l2);
  EXPECT_TRUE(has_time_shape(l1)) << l1;
  // After the 27 characters of time come the separating space and the padded " INFO". The value 3
  // stays bare, while "a b" is quoted because of its space.
  EXPECT_EQ(l1.substr(27), "  INFO quillet_test::log: sent x lane=3 peer=\"a b\"");
  EXPECT_TRUE(has_time_shape(l2)) << l2;
  EXPECT_EQ(l2.substr(27), "  WARN ngtcp2: lost");
  // No third line may follow, which shows that the two hidden records never reached the sink.
  EXPECT_FALSE(std::getline(lines, rest));

  // A later subscriber changes the cached levels of existing targets.
  replace_subscriber({Filter::parse("debug").value(), {.time = false}, {sink}});
  EXPECT_TRUE(kQuicTarget.enabled(Level::debug));
  EXPECT_TRUE(kTestTarget.enabled(Level::debug));
  EXPECT_FALSE(kTestTarget.enabled(Level::trace));
  // The sink refers to `out`, so the registry has to let go of it before the stream is destroyed.
  replace_subscriber({Filter::parse("info").value(), {.time = false}, {}});  // `out` goes with this test
}

// The service and host roles with QUILLET_LOG=debug: every target's debug
// records, the QUIC stack's and the logging facade's included, reach standard
// error as "Quillet: " lines without a time.
TEST(LogSetup, ServiceRoleLinesCarryThePrefixAndNoTime) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  // Empties the C library's buffer first, so that older text doesn't end up in the temporary file.
  std::fflush(stderr);
  // Keeps a second descriptor for the real standard error, which is put back after logging.
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(::fileno(file), STDERR_FILENO);
  // The service sink writes directly to the descriptor, so redirecting that is enough to catch its
  // lines.
  replace_subscriber(service_subscriber({"debug", nullptr}));
  QLOG_DEBUG(kQuicTarget, "sent {}", 3);
  QLOG_TRACE(kQuicTarget, "hidden");
  // Goes through spdlog's default logger, which `install` has replaced with the one named
  // "facade"; that name appears as the target in the expected text.
  spdlog::debug("from a library");
  spdlog::trace("hidden too");
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  replace_subscriber({Filter::parse("info").value(), {.time = false}, {}});

  std::string text(4096, '\0');
  // The redirected descriptor shares its position with `file`, so after the writes it stands at
  // the end and has to go back before reading.
  std::rewind(file);
  // Shrinks the buffer to the bytes actually read, otherwise the comparison would include trailing
  // zeros.
  text.resize(std::fread(text.data(), 1, text.size(), file));
  std::fclose(file);
  EXPECT_EQ(text, "Quillet: DEBUG ngtcp2: sent 3\nQuillet: DEBUG facade: from a library\n");
}

TEST(LogSetup, SecondInstallKeepsTheFirst) {
  std::ostringstream first, second;
  // The result isn't checked, because it depends on whether an earlier test has already set a
  // subscriber. Either way one is in place afterwards, so the next call must return false.
  install({Filter::fixed(Level::info), {}, {std::make_shared<spdlog::sinks::ostream_sink_mt>(first)}});
  EXPECT_FALSE(install({Filter::fixed(Level::info), {}, {std::make_shared<spdlog::sinks::ostream_sink_mt>(second)}}));
  replace_subscriber({Filter::parse("info").value(), {.time = false}, {}});  // the streams go with this test
}

}  // namespace
}  // namespace quillet::base::log
