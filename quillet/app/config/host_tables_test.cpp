/*
 * Tests the date conversion, the reading of paired controllers and the writing of the host tables.
 * The tests of writing go through a store on a file in a scratch directory and compare the
 * resulting text, often byte for byte, because comments and layout have to survive as well as
 * values. The host gate's output is also parsed again, to show that the pairing code and the
 * controllers read back as they were saved.
 */
#include "quillet/app/config/host_tables.hpp"

#include <gtest/gtest.h>

#include "quillet/app/config/comment_blocks.hpp"
#include "quillet/app/config/protected_values.hpp"
#include "quillet/app/config/store.hpp"
#include "quillet/app/config/test_support.hpp"
#include "quillet/app/config/toml_datetime.hpp"
#include "quillet/platform/linux/account_key_protection.hpp"

namespace quillet::config {
namespace {

using testing::read_file;
using testing::ScratchDir;
using testing::write_file;

// 2025-03-01T08:15:00Z
constexpr std::int64_t kMarch1 = 1740816900000;

// A failed parse marks the test as failed but carries on with an empty document: googletest's
// fatal assertions work only in functions that return void.
toml::Document parse_tables(std::string_view text) {
  auto d = toml::Document::parse(text);
  EXPECT_TRUE(d) << text << (d ? "" : d.error().chain_text());
  return d ? std::move(*d) : toml::Document{};
}

// Takes the value through the parser, so each case covers the reading of the literal as well as
// the conversion.
std::optional<std::int64_t> millis_of(std::string_view toml_value) {
  auto d = parse_tables(fmt::format("t = {}\n", toml_value));
  return toml_datetime_to_millis(d.root().find("t")->datetime);
}

std::string hex_key(char c) { return std::string(64, c); }

TEST(TomlDatetime, ReadsEachFormAsItsUtcInstant) {
  // Fractions are cut off, a missing offset means UTC and a date alone means midnight. Offsets are
  // taken away: 16:15 at +08:00 is 08:15, and 03:45 at -04:30 is 03:45 + 4:30 = 08:15. The bare
  // date lies 8 h 15 min, or 29700 s, before kMarch1. A time of day alone has no instant.
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"2025-03-01T08:15:00Z", kMarch1},
      {"2025-03-01T08:15:00.999Z", kMarch1},
      {"2025-03-01T08:15:00", kMarch1},
      {"2025-03-01T16:15:00+08:00", kMarch1},
      {"2025-03-01T03:45:00-04:30", kMarch1},
      {"2025-03-01 08:15:00Z", kMarch1},
      {"2025-03-01", kMarch1 - (8 * 3600 + 15 * 60) * 1000},
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59Z", -1000},
      {"2000-02-29T00:00:00Z", 951782400000},
      {"08:15:00", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(millis_of(text), expected) << text;
}

TEST(TomlDatetime, WritesWholeSecondsInUtcWhenTomlCanHoldThem) {
  // 0 yields nothing, since it marks a controller whose time isn't known. The other cases sit on
  // both sides of the limits of the four-digit year, and -1 shows that milliseconds are rounded
  // down, not towards zero.
  const std::pair<std::int64_t, std::optional<std::string>> cases[] = {
      {0, std::nullopt},
      {kMarch1 + 999, "2025-03-01T08:15:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {253402300799999, "9999-12-31T23:59:59Z"},
      {253402300800000, std::nullopt},  // year 10000: TOML writes four digits
      {std::numeric_limits<std::int64_t>::max(), std::nullopt},
      {-62167219200001, std::nullopt},  // before year 0
      {std::numeric_limits<std::int64_t>::min(), std::nullopt},
  };
  for (const auto& [millis, expected] : cases) {
    auto dt = millis_to_toml_datetime(millis);
    ASSERT_EQ(dt.has_value(), expected.has_value()) << millis;
    if (!dt) continue;
    EXPECT_EQ(toml::format_datetime(*dt), *expected) << millis;
    // The whole second at or below `millis`, for negative values too. For -1 the remainder is -1,
    // (-1 + 1000) % 1000 is 999, and -1 - 999 = -1000.
    EXPECT_EQ(toml_datetime_to_millis(*dt), millis - ((millis % 1000) + 1000) % 1000) << millis;
  }
}

TEST(ParsePaired, KeepsUsableEntriesNormalised) {
  // 60 letters and ten characters of several bytes each. The limit counts characters, so four of
  // the ten stay; counted in bytes, 64 would have room for only two.
  const std::string name70 = std::string(60, 'n') + "\u00e9\u00e9\u00e9\u00e9\u00e9\u6f22\u6f22\u6f22\u6f22\u6f22";
  // Six entries, three of them usable. A key of 63 digits, an integer and a key ending in "g" cost
  // the whole entry, but a `name` or `since` of the wrong type costs only that field.
  auto doc = parse_tables(
      "[[paired]]\nkey = \" " + std::string(32, 'A') + std::string(32, 'b') + " \"\nname = \"" + name70 +
      "\"\nsince = 2025-03-01T16:15:00+08:00\n"
      "[[paired]]\nkey = \"" + std::string(63, 'a') + "\"\n"
      "[[paired]]\nkey = 7\n"
      "[[paired]]\nkey = \"" + std::string(63, 'a') + "g\"\n"
      "[[paired]]\nkey = \"" + hex_key('c') + "\"\nname = 5\nsince = \"yesterday\"\n"
      "[[paired]]\nkey = \"" + hex_key('d') + "\"\nsince = 2025-03-01T08:15:00\n");
  const auto paired = parse_paired(*doc.root().find("paired"));
  ASSERT_EQ(paired.size(), 3u);
  // The spaces around the key are gone and its upper-case half has become lower case.
  EXPECT_EQ(paired[0], (PairedController{std::string(64, 'a').replace(32, 32, std::string(32, 'b')),
                                         std::string(60, 'n') + "\u00e9\u00e9\u00e9\u00e9", kMarch1}));
  EXPECT_EQ(paired[1], (PairedController{hex_key('c'), "", 0}));
  EXPECT_EQ(paired[2], (PairedController{hex_key('d'), "", kMarch1}));
}

class HostTables : public ::testing::Test {
 protected:
  std::vector<PairedController> controllers(std::size_t n) {
    std::vector<PairedController> out;
    for (std::size_t i = 0; i < n; ++i) {
      // The keys are numbers padded to 64 lower-case digits, so normalising leaves them as they
      // are. The first controller has time 0, to cover an entry written without `since`; the
      // others lie one second apart.
      out.push_back({fmt::format("{:064x}", i + 1), fmt::format("pc {}", i), i == 0 ? 0 : kMarch1 + 1000 * static_cast<std::int64_t>(i)});
    }
    return out;
  }
  toml::Document file() { return parse_tables(read_file(dir.config())); }

  // Has to stay first, because the store and `dp` take their paths from it.
  ScratchDir dir;
  Store store{dir.config(), [] { return UiLanguage::En; }};
  platform::AccountKeyProtection dp{dir.path() / "keys"};
};

TEST_F(HostTables, TheHostGateWritesThePairingStateAndTheFirst64Controllers) {
  const std::string before = "# mine\nautostart = true\n\n[code]\n\n[host]\nkey = \"kept\" # mine\n";
  write_file(dir.config(), before);
  // Six more than the file keeps.
  const auto list = controllers(70);
  ASSERT_TRUE(save_host_gate(store, "123-456", list, true, dp));

  const std::string text = read_file(dir.config());
  EXPECT_TRUE(text.starts_with("# mine\nautostart = true\n\n[code]\n\n[host]\nkey = \"kept\" # mine\npairing = \""))
      << text;
  // The first controller has time 0, so no `since` follows its name. The second header comes
  // without the comment block.
  EXPECT_NE(text.find("pairing_locked = true\n\n" + blocks::paired(UiLanguage::En) + "[[paired]]\nkey = \"" +
                      list[0].key + "\"\nname = \"pc 0\"\n\n[[paired]]\n"),
            std::string::npos)
      << text;
  // The second controller, 1000 ms after kMarch1.
  EXPECT_NE(text.find("since = 2025-03-01T08:15:01Z\n"), std::string::npos) << text;

  auto doc = file();
  const toml::Node& host = *doc.root().find("host");
  auto pairing = read_secret(host, "pairing", SecretPurpose::pairing_code, dp);
  ASSERT_TRUE(pairing);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(pairing->data()), pairing->size()), "123-456");
  EXPECT_EQ(*host.find("key")->as_string(), "kept");
  const auto read = parse_paired(*doc.root().find("paired"));
  ASSERT_EQ(read.size(), kMaxPaired);
  // The full comparison also shows that a missing `since` comes back as 0 and that the order is
  // kept.
  EXPECT_EQ(read, std::vector<PairedController>(list.begin(), list.begin() + 64));
}

TEST_F(HostTables, AnEmptyPairedListRemovesTheTablesAndTheirComment) {
  ASSERT_TRUE(save_host_gate(store, "1", controllers(3), false, dp));
  ASSERT_NE(read_file(dir.config()).find("[[paired]]"), std::string::npos);
  // The same call with no controllers: the tables of the first call must go, while [host] and its
  // own comment block stay.
  ASSERT_TRUE(save_host_gate(store, "1", {}, false, dp));
  const std::string text = read_file(dir.config());
  EXPECT_EQ(text.find("[[paired]]"), std::string::npos) << text;
  EXPECT_EQ(text.find(blocks::paired(UiLanguage::En)), std::string::npos) << text;
  EXPECT_NE(text.find(blocks::host(UiLanguage::En) + "[host]\npairing = \""), std::string::npos) << text;
  EXPECT_NE(text.find("pairing_locked = false\n"), std::string::npos) << text;
}

TEST_F(HostTables, TablesOfAnotherTypeAreRefusedAndTheFileIsLeftAlone) {
  const std::string before = "host = \"x\"\ncode = 5\ncontroller = [1]\n";
  write_file(dir.config(), before);
  auto gate = save_host_gate(store, "1", {}, false, dp);
  ASSERT_FALSE(gate);
  EXPECT_EQ(gate.error().message(), "`host` in config.toml must be a table");
  auto console = save_console_identity(store, "abc");
  ASSERT_FALSE(console);
  EXPECT_EQ(console.error().message(), "`controller` in config.toml must be a table");
  auto code = store.update([](toml::Document& d) { return set_code_table(d, SavedCodeEntry{123456, "s"}); });
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error().message(), "`code` in config.toml must be a table");
  // One check for all three refusals: none of them may have written anything.
  EXPECT_EQ(read_file(dir.config()), before);
}

TEST_F(HostTables, TheCodeTableGainsAndLosesItsKeysTogether) {
  write_file(dir.config(), "a = 1\n");
  // The largest unsigned 32-bit number, which must not come out negative.
  ASSERT_TRUE(store.update([](toml::Document& d) { return set_code_table(d, SavedCodeEntry{4294967295, "c2Vj"}); }));
  EXPECT_EQ(read_file(dir.config()), "a = 1\n\n[code]\ncode = 4294967295\nsecret = \"c2Vj\"\n");
  ASSERT_TRUE(store.update([](toml::Document& d) { return set_code_table(d, std::nullopt); }));
  EXPECT_EQ(read_file(dir.config()), "a = 1\n\n[code]\n");
}

TEST_F(HostTables, ConsoleIdentitiesOfEachAccountAccumulateUpTo32) {
  for (const char* bad : {"", " \t ", "a\nb", "a\rb"}) {
    auto r = save_console_identity(store, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "invalid controller key");
  }
  // One byte over the limit; exactly 1024 bytes are accepted further down.
  EXPECT_FALSE(save_console_identity(store, std::string(1025, 'k')));
  // The refusals come before the store is asked to update, so no file was created.
  EXPECT_FALSE(std::filesystem::exists(dir.config()));

  write_file(dir.config(), "[code]\n");
  ASSERT_TRUE(save_console_identity(store, "  first\n"));
  EXPECT_EQ(read_file(dir.config()),
            "[code]\n\n" + blocks::controller(UiLanguage::En) + "[controller]\nkeys = [\"first\"]\n");
  // A second account adds its own; the first one's stays.
  ASSERT_TRUE(save_console_identity(store, "second"));
  EXPECT_TRUE(read_file(dir.config()).ends_with("keys = [\"first\", \"second\"]\n"));
  const std::string before = read_file(dir.config());
  // An identity that is already there keeps its place and doesn't move to the end, so the text
  // stays the same.
  ASSERT_TRUE(save_console_identity(store, "first"));
  EXPECT_EQ(read_file(dir.config()), before);

  // A hand-formatted array keeps its layout; the 33rd entry drops the oldest.
  std::string keys = "[controller]\nkeys = [ # oldest first\n";
  for (int i = 1; i <= 32; ++i) keys += fmt::format("  \"k{}\",\n", i);
  write_file(dir.config(), keys + "] # end\n");
  ASSERT_TRUE(save_console_identity(store, std::string(1024, 'z')));
  std::string expected = "[controller]\nkeys = [ # oldest first\n";
  for (int i = 2; i <= 32; ++i) expected += fmt::format("  \"k{}\",\n", i);
  // The line of k1 is gone, but the comment beside "[" stays, as it belongs to the array. The new
  // item takes the indentation and trailing comma of the others.
  EXPECT_EQ(read_file(dir.config()), expected + "  \"" + std::string(1024, 'z') + "\",\n] # end\n");

  write_file(dir.config(), "[controller]\nkeys = \"k\"\n");
  ASSERT_TRUE(save_console_identity(store, "new"));
  EXPECT_EQ(read_file(dir.config()), "[controller]\nkeys = [\"new\"]\n");
}

TEST_F(HostTables, ConsoleIdentitiesKeepOnlyTheStringsInOrder) {
  struct Case {
    const char* keys;
    const char* save;
    const char* want;
  };
  // In order: other types are dropped and the new identity goes last; a known identity still gets
  // the array cleaned; the space before "]" moves to the new last item; an array without strings
  // ends up with just the new identity; the comment beside "[" outlives the first item.
  const Case cases[] = {
      {"[1, \"a\", true, \"b\", [\"c\"]]", "d", "[\"a\", \"b\", \"d\"]"},
      {"[\"a\", 2]", "a", "[\"a\"]"},
      {"[ \"a\" , 2 ]", "a", "[ \"a\" ]"},
      {"[1, 2]", "a", "[\"a\"]"},
      {"[ # first\n  1,\n  \"b\", # b\n]", "c", "[ # first\n  \"b\", # b\n  \"c\",\n]"},
  };
  for (const auto& c : cases) {
    write_file(dir.config(), fmt::format("[controller]\nkeys = {}\n", c.keys));
    ASSERT_TRUE(save_console_identity(store, c.save)) << c.keys;
    EXPECT_EQ(read_file(dir.config()), fmt::format("[controller]\nkeys = {}\n", c.want)) << c.keys;
  }

  // Items that are no identity don't count towards the 32.
  std::string keys = "[controller]\nkeys = [0";
  for (int i = 1; i <= 32; ++i) keys += fmt::format(", \"k{}\"", i);
  write_file(dir.config(), keys + "]\n");
  // The array has 33 items, but 32 once the 0 is gone, so k1 isn't pushed out. k5 is known already
  // and adds nothing.
  ASSERT_TRUE(save_console_identity(store, "k5"));
  std::string expected = "[controller]\nkeys = [";
  for (int i = 1; i <= 32; ++i) expected += fmt::format("{}\"k{}\"", i == 1 ? "" : ", ", i);
  EXPECT_EQ(read_file(dir.config()), expected + "]\n");
}

}  // namespace
}  // namespace quillet::config
