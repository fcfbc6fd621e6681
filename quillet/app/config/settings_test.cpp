/*
 * Checks how settings are read and saved, and how the interface language is chosen. Text goes
 * straight to the parser where no file matters, and through a scratch file where its absence, its
 * path or a rewrite does. The captured log is part of what is expected, because a warning is what
 * tells an ignored value from an accepted one. The language tests pass their own lookups in, so
 * the environment of the test run has no influence.
 */
#include "quillet/app/config/settings.hpp"

#include <map>

#include <gtest/gtest.h>

#include "quillet/app/config/store.hpp"
#include "quillet/app/config/test_support.hpp"

namespace quillet::config {
namespace {

using testing::CapturedLog;
using testing::ScratchDir;
using testing::write_file;

TEST(Settings, DefaultsWithoutAFile) {
  ScratchDir dir;
  CapturedLog log;
  // The path names a file that was never created.
  const Settings s = load_settings(dir.config());
  EXPECT_EQ(s.server, kBuiltinRelay);
  EXPECT_EQ(s.server_fp, kBuiltinFingerprint);
  EXPECT_EQ(s.code, std::nullopt);
  EXPECT_TRUE(s.autostart);
  EXPECT_TRUE(s.privacy_mode);
  EXPECT_FALSE(s.lock_on_end);
  EXPECT_FALSE(s.prevent_sleep);
  EXPECT_FALSE(s.pause_awdl);
  EXPECT_EQ(s.update_channel, UpdateChannel::Stable);
  EXPECT_TRUE(s.check_updates);
  EXPECT_EQ(s.update_feed, kBuiltinUpdateFeed);
  EXPECT_EQ(s.language, std::nullopt);
  // A missing file is normal and must not be logged.
  EXPECT_EQ(log.text(), "");
  EXPECT_EQ(load_settings(std::nullopt).server, kBuiltinRelay);
}

TEST(Settings, ReadsEachKeyOrFallsBack) {
  CapturedLog log;
  const Settings s = settings_from_text(
      "server = \"\\u3000 relay:1 \\t\"\nserver_fp = \"\"\nautostart = \"no\"\nprivacy_mode = false\n"
      "lock_on_end = true\nprevent_sleep = true\npause_awdl = true\nupdate_channel = \" prerelease\"\n"
      "check_updates = false\nlanguage = \" en \"\nupdate_feed = \" https://r.example/feed.json \"\n"
      "[code]\ncode = 123456\nsecret = \" s \"\n",
      "config.toml");
  EXPECT_EQ(s.server, "relay:1");
  EXPECT_EQ(s.update_feed, "https://r.example/feed.json");
  EXPECT_EQ(s.server_fp, "");
  EXPECT_TRUE(s.autostart);
  EXPECT_FALSE(s.privacy_mode);
  EXPECT_TRUE(s.lock_on_end);
  EXPECT_TRUE(s.prevent_sleep);
  EXPECT_TRUE(s.pause_awdl);
  EXPECT_EQ(s.update_channel, UpdateChannel::Prerelease);
  EXPECT_FALSE(s.check_updates);
  EXPECT_EQ(s.language, UiLanguage::En);
  EXPECT_EQ(s.code, (SavedCodeEntry{123456, " s "}));
  // The mistyped autostart falls back without a message.
  EXPECT_EQ(log.text(), "");

  // A blank server, a channel in the wrong case, an unknown language and a code written as a
  // string each fall back; the string code also discards the secret next to it.
  const Settings t = settings_from_text(
      "server = \"  \"\nupdate_channel = \"Stable\"\nlanguage = \"fr\\n\"\ncode = { code = \"123456\", secret = 's' }\n",
      "config.toml");
  EXPECT_EQ(t.server, kBuiltinRelay);
  EXPECT_EQ(t.update_channel, UpdateChannel::Stable);
  EXPECT_EQ(t.language, std::nullopt);
  EXPECT_EQ(t.code, std::nullopt);
  EXPECT_NE(log.text().find("config.toml: unknown update_channel \"Stable\", using the stable channel"),
            std::string::npos)
      << log.text();
  // The warning shows the line break as an escape, so the value can't split the log line.
  EXPECT_NE(log.text().find("config.toml: unknown language \"fr\\n\", following the system language"),
            std::string::npos)
      << log.text();

  // An inline table serves as well as a [code] header.
  const Settings u = settings_from_text("code = { code = 7, secret = 's' }\nupdate_channel = 1\nlanguage = 2\n", "c");
  EXPECT_EQ(u.code, (SavedCodeEntry{7, "s"}));
}

TEST(Settings, AnInvalidFileGivesTheDefaults) {
  ScratchDir dir;
  write_file(dir.config(), "autostart = false\nserver = \n");
  CapturedLog log;
  const Settings s = load_settings(dir.config());
  EXPECT_TRUE(s.autostart);
  EXPECT_NE(log.text().find(dir.config().string() +
                            ": TOML parse error at line 2, column 10: expected a value; using the defaults"),
            std::string::npos)
      << log.text();
}

TEST(Settings, SaversWriteTheirKeysAndLeaveTheLoadedValues) {
  ScratchDir dir;
  Store store(dir.config(), [] { return UiLanguage::En; });
  write_file(dir.config(), "language = \"zh\"\n");
  const Settings before = load_settings(dir.config());
  // Each saver reads the file again, so the three changes add up although none of them knows of
  // the others.
  ASSERT_TRUE(save_language(store, UiLanguage::En));
  ASSERT_TRUE(save_update_settings(store, UpdateChannel::Prerelease, false));
  ASSERT_TRUE(save_autostart(store, false));
  // The value loaded earlier is a separate object and keeps what it read.
  EXPECT_EQ(before.language, UiLanguage::Zh);
  const Settings after = load_settings(dir.config());
  EXPECT_EQ(after.language, UiLanguage::En);
  EXPECT_EQ(after.update_channel, UpdateChannel::Prerelease);
  EXPECT_FALSE(after.check_updates);
  EXPECT_FALSE(after.autostart);
}

TEST(UiLanguage, FollowsTheLocaleAsGettextDoes) {
  struct Case {
    std::map<std::string, std::string> env;
    UiLanguage expected;
  };
  // LC_ALL goes before LC_MESSAGES and that before LANG. LANGUAGE overrides them by its first
  // entry, so "en:zh" gives English, but an empty one is ignored, and so is any LANGUAGE when the
  // locale is unset, C or POSIX. Only a lower-case "zh" as the whole language part counts: "ZH_cn"
  // and "zhx_YY" give English.
  const Case cases[] = {
      {{}, UiLanguage::En},
      {{{"LANG", "zh_CN.UTF-8"}}, UiLanguage::Zh},
      {{{"LANG", "zh_CN.UTF-8"}, {"LC_MESSAGES", "en_US.UTF-8"}}, UiLanguage::En},
      {{{"LANGUAGE", "zh_TW:en"}, {"LC_ALL", "en_US.UTF-8"}}, UiLanguage::Zh},
      {{{"LANGUAGE", ""}, {"LC_ALL", "zh_SG"}}, UiLanguage::Zh},
      {{{"LC_ALL", "C"}, {"LANG", "zh_CN"}}, UiLanguage::En},
      {{{"LANG", "ZH_cn"}}, UiLanguage::En},
      {{{"LANG", "zh_TW.UTF-8"}}, UiLanguage::Zh},
      {{{"LC_ALL", "ja_JP"}}, UiLanguage::En},
      {{{"LANG", "C"}}, UiLanguage::En},
      {{{"LANGUAGE", "zh"}, {"LC_ALL", "C"}}, UiLanguage::En},
      {{{"LANGUAGE", "zh"}, {"LANG", "POSIX"}}, UiLanguage::En},
      {{{"LANGUAGE", "zh"}}, UiLanguage::En},
      {{{"LANGUAGE", "zh_HK:en"}, {"LANG", "en_GB.UTF-8"}}, UiLanguage::Zh},
      {{{"LANGUAGE", "en:zh"}, {"LANG", "zh_CN.UTF-8"}}, UiLanguage::En},
      {{{"LANG", "zhx_YY"}}, UiLanguage::En},
  };
  for (const auto& c : cases) {
    // Null stands for an unset variable, as with getenv; an empty string is a variable that is
    // set.
    const auto lang = system_ui_language([&](const char* name) -> const char* {
      const auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(lang, c.expected);
  }
}

TEST(UiLanguage, TheConfiguredLanguageWinsOverTheSystemsAndASwitchOverBoth) {
  UiLanguageCell configured_en;
  EXPECT_EQ(configured_en.resolve([] { return std::optional(UiLanguage::En); }, [] { return UiLanguage::Zh; }),
            UiLanguage::En);
  // Resolved once: a later configured value is not read again.
  EXPECT_EQ(configured_en.resolve([] { return std::optional(UiLanguage::Zh); }, [] { return UiLanguage::Zh; }),
            UiLanguage::En);

  // A switch that lands while the first resolution reads the settings.
  UiLanguageCell racing;
  const auto resolved = racing.resolve(
      [&] {
        // The switch comes from inside resolve's own callback, so resolve must not hold a lock
        // that exchange needs. Nothing was set before, hence nullopt; the En returned next arrives
        // too late and must not overwrite the switch.
        EXPECT_EQ(racing.exchange(UiLanguage::Zh), std::nullopt);
        return std::optional(UiLanguage::En);
      },
      [] { return UiLanguage::En; });
  EXPECT_EQ(resolved, UiLanguage::Zh);
  EXPECT_EQ(racing.current(), UiLanguage::Zh);
  // exchange hands back the value it replaces.
  EXPECT_EQ(racing.exchange(UiLanguage::En), UiLanguage::Zh);
}

}  // namespace
}  // namespace quillet::config
