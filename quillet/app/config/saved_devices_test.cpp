/*
 * Follows a saved device from TOML text to a cleaned list and back to disk. The free helpers turn
 * text or plain values into devices without a file, so the first tests can check single values and
 * limits. The fixture then joins one config file with two account keys, so that what is written
 * under one key can be looked at through the other. Saving takes two steps in a fixed order:
 * prepare_saved merges the list with what the file holds and protects the codes, then save_devices
 * writes that result.
 */
#include "quillet/app/config/saved_devices.hpp"

#include <gtest/gtest.h>

#include "quillet/app/config/comment_blocks.hpp"
#include "quillet/app/config/store.hpp"
#include "quillet/app/config/test_support.hpp"
#include "quillet/platform/linux/account_key_protection.hpp"

namespace quillet::config {
namespace {

using testing::read_file;
using testing::ScratchDir;
using testing::write_file;

// Falls on a whole second, because the stored date has no fraction: a test can add 500 ms and
// expect exactly this value back.
constexpr std::int64_t kMarch1Millis = 1740816900000;  // 2025-03-01T08:15:00Z

// A failed parse is recorded and an empty document returned. EXPECT is needed here, since gtest's
// ASSERT macros can't be used in a function that returns a value.
toml::Document parse_devices(std::string_view text) {
  auto d = toml::Document::parse(text);
  EXPECT_TRUE(d) << text;
  return d ? std::move(*d) : toml::Document{};
}

// The header is put in front, so the body lists the keys of one table and may open a
// [device.quality] table below it. The body must be valid TOML, as the array is taken for granted;
// nullopt means parse_device refused the entry.
std::optional<Device> device_of(const std::string& body) {
  auto doc = parse_devices("[[device]]\n" + body);
  return parse_device(doc.root().find("device")->array[0]);
}

Device device(std::string code, std::int64_t last_used, std::string name = "") {
  Device d;
  d.code = std::move(code);
  d.last_used = last_used;
  d.name = std::move(name);
  return d;
}

std::vector<std::string> codes(const std::vector<Device>& list) {
  std::vector<std::string> out;
  for (const auto& d : list) out.push_back(d.code);
  return out;
}

TEST(ParseDevice, ReadsEachKeyOrFallsBack) {
  // 64 hex digits, 40 of them in upper case, to show that the key comes back in lower case.
  const std::string key = std::string(40, 'A') + std::string(24, 'f');
  // The text values carry outer white space that must go. The name has 205 letters and is cut to
  // 200, the alias is blank once trimmed and so counts as absent, and 16:15 at +08:00 is 08:15
  // UTC. 4294967295 and 65535 are the largest values their keys accept.
  auto d = device_of(
      "code = \" 123456 \"\nname = \"  " + std::string(205, 'n') + "  \"\nalias = \" \\t\"\nos = \" Debian 12\\n\"\n"
      "last_used = 2025-03-01T16:15:00+08:00\n"
      "quality = { fps = 60, bitrate_kbps = 4294967295, max_short = 65535, adaptive = true, codec = \"AV1\" }\n"
      "mouse = \" game \"\nswap_ctrl_command = true\nresume = \" AAECAwQFBgcICQoLDA0ODw== \"\n"
      "host_key = \" " + key + "\"\nunknown = 1\n");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->code, "123456");
  EXPECT_EQ(d->name, std::string(200, 'n'));
  EXPECT_EQ(d->alias, std::nullopt);
  EXPECT_EQ(d->os, "Debian 12");
  EXPECT_EQ(d->last_used, kMarch1Millis);
  // The last member is draw_cursor, which has no key in the text and so stays false.
  EXPECT_EQ(d->quality, (QualitySettings{60, 4294967295u, 65535, true, Codec::AV1, false}));
  EXPECT_EQ(d->mouse, "game");
  EXPECT_TRUE(d->swap_ctrl_command);
  // The 24 base64 characters decode to exactly 16 bytes, 0 to 15.
  EXPECT_EQ(d->resume, (std::array<std::uint8_t, 16>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
  EXPECT_EQ(d->host_key, std::string(40, 'a') + std::string(24, 'f'));

  // Each unusable value falls back alone: a number as name, an integer as switch, three decoded
  // bytes instead of 16, 63 hex digits instead of 64. A plain integer is a valid last_used, in
  // milliseconds, and the mouse mode "auto" is held as no value.
  auto bare = device_of("code = \"x\"\nname = 1\nlast_used = 1234\nmouse = \"auto\"\nswap_ctrl_command = 1\n"
                        "resume = \"AAEC\"\nhost_key = \"" + std::string(63, 'a') + "\"\n");
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, (Device{"x", std::nullopt, "", "", std::nullopt, std::nullopt, 1234, std::nullopt,
                           std::nullopt, false}));

  // The code is the one key an entry can't do without: missing, not a string, blank or longer than
  // 1024 characters, it drops the whole device.
  for (const std::string& skipped : {std::string("name = \"n\"\n"), std::string("code = 123456\n"),
                                     std::string("code = \" \"\n"),
                                     "code = \"" + std::string(1025, 'c') + "\"\n"}) {
    EXPECT_EQ(device_of(skipped), std::nullopt) << skipped;
  }
  // 1024 is still accepted. Six digits aren't demanded at this stage, because a stored code is
  // normally protected text; device_list makes that check.
  EXPECT_TRUE(device_of("code = \"" + std::string(1024, 'c') + "\"\n"));
}

TEST(ParseDevice, AQualityWithAnyBadKeyIsDropped) {
  // Each member is raw TOML, quotes included, and the defaults form a valid table. A case can
  // therefore change one value, or even its type, and leave the rest good.
  struct Q {
    std::string fps = "30", bitrate = "0", max_short = "0", adaptive = "false", codec = "\"h265\"";
    std::string text() const {
      // Doubled braces are fmt's escape for the literal braces of the inline table.
      return fmt::format("code = \"1\"\nname = \"kept\"\nquality = {{ fps = {}, bitrate_kbps = {}, max_short = {}, "
                         "adaptive = {}, codec = {} }}\n",
                         fps, bitrate, max_short, adaptive, codec);
    }
  };
  EXPECT_EQ(device_of(Q{}.text())->quality, (QualitySettings{30, 0, 0, false, Codec::H265, false}));
  // The quality may also be a table of its own, and the codec name is accepted in capitals. The
  // fps of 120 is the upper limit, as 121 is refused below.
  auto table = device_of("code = \"1\"\n[device.quality]\nfps = 120\nbitrate_kbps = 5\nmax_short = 9\n"
                         "adaptive = true\ncodec = \"H264\"\n");
  EXPECT_EQ(table->quality, (QualitySettings{120, 5, 9, true, Codec::H264, false}));
  // One bad value per case: fps just outside its range or written as a float, a negative number,
  // 2^32 and 2^16, which are one too many, an integer for a boolean, and codec names that are
  // unknown, padded or no string. Unlike the mouse mode, the codec isn't trimmed.
  const Q bad[] = {
      {.fps = "0"}, {.fps = "121"}, {.fps = "30.0"}, {.bitrate = "-1"}, {.bitrate = "4294967296"},
      {.max_short = "65536"}, {.adaptive = "1"}, {.codec = "\"vp9\""}, {.codec = "\" h264\""}, {.codec = "0"},
  };
  for (const Q& q : bad) {
    auto d = device_of(q.text());
    ASSERT_TRUE(d) << q.text();
    EXPECT_EQ(d->quality, std::nullopt) << q.text();
    // Only the quality is lost; the device keeps its other values.
    EXPECT_EQ(d->name, "kept") << q.text();
  }
  // A missing key, here the codec, counts as a bad one: no default is filled in.
  EXPECT_EQ(device_of("code = \"1\"\nquality = { fps = 30, bitrate_kbps = 0, max_short = 0, adaptive = true }\n")
                ->quality,
            std::nullopt);
}

TEST(DeviceList, ValidCodesMostRecentFirstOncePerCodeAtMost50) {
  // Four of these aren't codes: one starts with 0, one has five digits, one has a leading space
  // and one ends in a letter. They are also the most recently used, so a failing filter would show
  // at the front.
  std::vector<Device> list = {
      device("123456", 10, "older duplicate"), device("012345", 99),   device("12345", 98),
      device(" 234567", 97),                   device("123456", 20, "newer"), device("345678", 20),
      device("456789", 5),                     device("12345a", 96),
  };
  auto out = device_list(list);
  // Of the two entries for 123456 the one used at 20 wins over the one used at 10. It ties with
  // 345678, and the expected order keeps the one listed first ahead.
  EXPECT_EQ(codes(out), (std::vector<std::string>{"123456", "345678", "456789"}));
  EXPECT_EQ(out[0].name, "newer");

  std::vector<Device> many;
  // Entry i was last used at i, so the 50 newest of the 60 run from 59 down to 10, which gives the
  // two codes checked below.
  for (int i = 0; i < 60; ++i) many.push_back(device(std::to_string(100000 + i), i));
  out = device_list(many);
  ASSERT_EQ(out.size(), kMaxConsoleDevices);
  EXPECT_EQ(out.front().code, "100059");
  EXPECT_EQ(out.back().code, "100010");

  // The list applies the same cleaning as the parser, since devices can also come from memory.
  Device messy = device("111111", 1, "  host\t");
  messy.alias = "   ";
  messy.os = std::string(3, ' ') + std::string(201, 'o');
  messy.host_key = std::string(64, 'F');
  messy.mouse = "auto";
  Device tidy = device_list({messy}).at(0);
  EXPECT_EQ(tidy.name, "host");
  EXPECT_EQ(tidy.alias, std::nullopt);
  EXPECT_EQ(tidy.os, std::string(200, 'o'));
  EXPECT_EQ(tidy.host_key, std::string(64, 'f'));
  EXPECT_EQ(tidy.mouse, std::nullopt);
  // The second round shows that a key that isn't hex is dropped rather than kept as text, while
  // padded but usable values are only trimmed.
  messy.host_key = "not a key";
  messy.mouse = " desktop ";
  messy.alias = " mine ";
  tidy = device_list({messy}).at(0);
  EXPECT_EQ(tidy.host_key, std::nullopt);
  EXPECT_EQ(tidy.mouse, "desktop");
  EXPECT_EQ(tidy.alias, "mine");
}

// Runs the load and save functions against one file, with a choice of account key for each call.
class SavedDevices : public ::testing::Test {
 protected:
  std::vector<Device> load(secrets::DataProtection& dp) { return load_saved_devices(store, dp); }
  // Shows each table the parser accepts, with its code still as stored, so entries of both
  // accounts are counted. load() shows only the codes the given key can open.
  std::vector<Device> stored() { return parse_device_tables(parse_devices(read_file(dir.config()))); }
  // A failed ASSERT leaves only this helper, and the test goes on with its next line.
  void save(std::vector<Device> list, secrets::DataProtection& dp) {
    auto prepared = devices::prepare_saved(std::move(list), store, dp);
    ASSERT_TRUE(prepared) << prepared.error().chain_text();
    ASSERT_TRUE(save_devices(store, *prepared));
  }

  // Declared first because the store and both keys take their paths from it; it is also destroyed
  // last.
  ScratchDir dir;
  Store store{dir.config(), [] { return UiLanguage::En; }};
  // Two folders give two separate keys, which stand for two accounts sharing one file.
  platform::AccountKeyProtection mine{dir.path() / "mine"};
  platform::AccountKeyProtection theirs{dir.path() / "theirs"};
};

TEST_F(SavedDevices, CodesAreStoredProtectedAndReadBack) {
  // The extra 500 ms, the padded name, the upper-case key and draw_cursor all change on the way
  // through the file.
  Device full = device("654321", kMarch1Millis + 500, " Office PC ");
  full.alias = "work";
  full.os = "Windows 11";
  full.resume = std::array<std::uint8_t, 16>{1, 2, 3};
  full.host_key = std::string(64, 'A');
  full.quality = QualitySettings{60, 8000, 1080, true, Codec::H265, true};
  full.mouse = "game";
  full.swap_ctrl_command = true;
  save({full, device("123456", 0)}, mine);

  const std::string text = read_file(dir.config());
  EXPECT_EQ(text.find("654321"), std::string::npos) << text;
  EXPECT_NE(text.find("\n" + blocks::device(UiLanguage::En) + "[[device]]\ncode = \""), std::string::npos) << text;
  // The code line holds protected text, so the comparison starts on the line after it and runs up
  // to the next header.
  const auto at = text.find("[[device]]\ncode = \"");
  const auto line_end = text.find('\n', text.find("code = \"", at));
  EXPECT_EQ(text.substr(line_end + 1, text.find("[[device]]", line_end) - line_end - 1),
            "name = \"Office PC\"\nalias = \"work\"\nos = \"Windows 11\"\nlast_used = 2025-03-01T08:15:00Z\n"
            "quality = { fps = 60, bitrate_kbps = 8000, max_short = 1080, adaptive = true, codec = \"h265\" }\n"
            "mouse = \"game\"\nswap_ctrl_command = true\nresume = \"AQIDAAAAAAAAAAAAAAAAAA==\"\nhost_key = \"" +
                std::string(64, 'a') + "\"\n\n");

  // device_list does the trimming and lowering; the two lines below then take off what the text
  // has no place for, the half second and draw_cursor.
  Device expected = device_list({full}).at(0);
  expected.last_used = kMarch1Millis;
  expected.quality->draw_cursor = false;
  EXPECT_EQ(load(mine), (std::vector<Device>{expected, device("123456", 0)}));
  // The other key opens neither code, so that account sees an empty list and no error.
  EXPECT_TRUE(load(theirs).empty());
}

TEST_F(SavedDevices, OtherAccountsDevicesStayAndThisAccountsAreReplaced) {
  save({device("111111", 1), device("222222", 2)}, theirs);
  // A device typed in by hand, in plain digits, counts as this account's.
  std::string text = read_file(dir.config()) + "\n[[device]]\ncode = \"333333\"\nlast_used = 3\n";
  write_file(dir.config(), text);
  ASSERT_EQ(codes(load(mine)), std::vector<std::string>{"333333"});

  std::vector<Device> console;
  for (int i = 0; i < 60; ++i) console.push_back(device(std::to_string(400000 + i), 1000 + i));
  // The new list replaces this account's entries as a whole, so 333333, which isn't in it, goes.
  // The file then holds 50 of the 60 new devices and the 2 of the other account, 52 in all.
  save(console, mine);
  const auto mine_now = load(mine);
  ASSERT_EQ(mine_now.size(), kMaxConsoleDevices);
  EXPECT_EQ(mine_now.front().code, "400059");
  EXPECT_EQ(codes(load(theirs)), (std::vector<std::string>{"222222", "111111"}));
  EXPECT_EQ(stored().size(), 52u);
  EXPECT_EQ(read_file(dir.config()).find("333333"), std::string::npos);

  // Another account's tables fill the file up to 200 at most.
  std::vector<Device> others;
  for (int i = 0; i < 190; ++i) others.push_back(device(std::to_string(500000 + i), i + 1));
  // These are protected one by one because the usual save keeps only 50 devices of an account, and
  // the file needs 190 here.
  std::vector<Device> protected_others;
  for (auto& d : others) {
    auto t = secrets::protect_to_text(
        {reinterpret_cast<const std::uint8_t*>(d.code.data()), d.code.size()}, secrets::SecretPurpose::saved_device_code, theirs);
    d.code = *t;
    protected_others.push_back(d);
  }
  ASSERT_TRUE(save_devices(store, protected_others));
  save(console, mine);
  // This account's 50 go in first and leave room for 150 of the other 190.
  EXPECT_EQ(stored().size(), kMaxStoredDevices);
  EXPECT_EQ(load(mine).size(), kMaxConsoleDevices);
  EXPECT_EQ(load(theirs).size(), 50u);  // the console shows 50 of the 150 kept
}

TEST_F(SavedDevices, TheWriteKeepsTheRestOfTheFileAndIsStableWhenNothingChanged) {
  const std::string before = "# mine\nautostart = false # why\n\n[code]\ncode = 1\n\n[[device]]\ncode = \"old\"\n"
                             "\n# my note\n[host]\nkey = \"k\"\n";
  write_file(dir.config(), before);
  auto prepared = devices::prepare_saved({device("123456", 5)}, store, mine);
  ASSERT_TRUE(prepared);
  ASSERT_EQ(prepared->size(), 2u);  // "old" can't be opened here: kept
  ASSERT_TRUE(save_devices(store, *prepared));
  const std::string once = read_file(dir.config());
  // The new tables come after [host], and the note above [host] stays with it although the table
  // before it was removed.
  EXPECT_TRUE(once.starts_with("# mine\nautostart = false # why\n\n[code]\ncode = 1\n\n# my note\n[host]\nkey = \"k\"\n"))
      << once;
  // Writing the same prepared list again must give the same bytes, so the blank lines and comment
  // blocks can't pile up.
  ASSERT_TRUE(save_devices(store, *prepared));
  EXPECT_EQ(read_file(dir.config()), once);

  // An entry that can't be stored is skipped; an empty list removes [[device]].
  Device broken = device("a\nb", 1);
  ASSERT_TRUE(save_devices(store, std::vector<Device>{broken, device("  ", 2)}));
  const std::string none = read_file(dir.config());
  EXPECT_EQ(none.find("[[device]]"), std::string::npos) << none;
  EXPECT_EQ(none.find(blocks::device(UiLanguage::En)), std::string::npos) << none;
}

TEST_F(SavedDevices, AFileThatCantBeReadShowsNoDevices) {
  // No file exists yet, and that is an ordinary empty list.
  EXPECT_TRUE(load(mine).empty());
  write_file(dir.config(), "[[device]]\ncode = \"123456\"\n[[device\n");
  testing::CapturedLog log;
  EXPECT_TRUE(load(mine).empty());
  EXPECT_NE(log.text().find("config.toml isn't valid TOML, can't read the saved devices"), std::string::npos);
  // Saving still keeps its hands off the broken file.
  auto prepared = devices::prepare_saved({device("123456", 1)}, store, mine);
  ASSERT_TRUE(prepared);
  // The broken file yields no entries of other accounts to keep, so only the device passed in
  // comes back. The refusal comes from save_devices.
  EXPECT_EQ(prepared->size(), 1u);
  EXPECT_FALSE(save_devices(store, *prepared));
  EXPECT_EQ(read_file(dir.config()), "[[device]]\ncode = \"123456\"\n[[device\n");
}

TEST_F(SavedDevices, HandWrittenFormsAreWrittenBackInTheProgramsForm) {
  write_file(dir.config(), "[[device]]\ncode = \"123456\"\nlast_used = 1740816900000\n"
                           "quality = { fps = 30, bitrate_kbps = 1, max_short = 2, adaptive = false, codec = \"H264\" }\n");
  // Loading and saving without a change is enough to bring a hand-written entry into the stored
  // form: integer milliseconds become a date, the codec goes to lower case and the plain code is
  // protected.
  save(load(mine), mine);
  const std::string text = read_file(dir.config());
  EXPECT_NE(text.find("last_used = 2025-03-01T08:15:00Z\n"), std::string::npos) << text;
  EXPECT_NE(text.find("codec = \"h264\" }"), std::string::npos) << text;
  EXPECT_EQ(text.find("123456"), std::string::npos) << text;
  EXPECT_EQ(codes(load(mine)), std::vector<std::string>{"123456"});
}

}  // namespace
}  // namespace quillet::config
