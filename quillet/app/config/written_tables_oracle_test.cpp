// What the program writes into config.toml, read by an independent TOML
// reader (toml++): every table this store writes is valid TOML with the
// types the program meant.
#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "quillet/app/config/host_tables.hpp"
#include "quillet/app/config/relay_trust.hpp"
#include "quillet/app/config/saved_devices.hpp"
#include "quillet/app/config/store.hpp"
#include "quillet/app/config/test_support.hpp"
#include "quillet/platform/linux/account_key_protection.hpp"

namespace quillet::config {
namespace {

TEST(WrittenTables, AnIndependentReaderReadsThem) {
  testing::ScratchDir dir;
  Store store(dir.config(), [] { return UiLanguage::Zh; });
  // The keys live in the scratch directory too, so they go with it when the test ends.
  platform::AccountKeyProtection dp(dir.path() / "keys");

  ConfigPinStore pins(store);
  // The bytes not given here are zero, which is why the expected fp below is 010203 followed by
  // zeros.
  pins.remember("relay.test:4433", Fingerprint{1, 2, 3});
  ASSERT_TRUE(save_host_gate(store, "pairing \"code\"", std::vector<PairedController>{{std::string(64, 'a'), "pc \u00e9\n", 1740816900000}},
                             true, dp));
  ASSERT_TRUE(save_console_identity(store, "identity=="));
  Device d;
  d.code = "123456";
  // Quotes and a backslash must be escaped in the file, and the reader must give back exactly this
  // text. The controller's name above does the same for a non-ASCII letter and a line break.
  d.name = "name with \"quotes\" and \\";
  // This instant isn't on a whole second, and a TOML date-time made by millis_to_toml_datetime
  // drops the 123 ms. The check below therefore asks only for the type.
  d.last_used = 1740816900123;
  d.quality = QualitySettings{30, 4000, 1080, true, Codec::AV1, false};
  d.resume = std::array<std::uint8_t, 16>{};
  d.swap_ctrl_command = true;
  auto prepared = devices::prepare_saved({d}, store, dp);
  ASSERT_TRUE(prepared);
  ASSERT_TRUE(save_devices(store, *prepared));
  // Inside this namespace, toml is the program's own document type; the independent reader needs
  // the leading :: to be reached.
  ASSERT_TRUE(store.update([](toml::Document& doc) { return set_code_table(doc, SavedCodeEntry{987654, "c2VjcmV0"}); }));

  const std::string text = testing::read_file(dir.config());
  ::toml::table t;
  try {
    t = ::toml::parse(text);
  } catch (const ::toml::parse_error& e) {
    // Prints the whole file with the parser's message, as the position in that message means
    // little without the text.
    FAIL() << e.what() << "\n" << text;
  }
  // A missing key gives an empty optional, so it fails its own comparison and the checks after it
  // still run.
  EXPECT_EQ(t["server_trust"]["server"].value<std::string>(), "relay.test:4433");
  EXPECT_EQ(t["server_trust"]["fp"].value<std::string>(), "0102030000000000000000000000000000000000000000000000000000000000");
  // Only the type is checked: the test makes no claim about the form in which the pairing code is
  // stored.
  EXPECT_TRUE(t["host"]["pairing"].is_string());
  EXPECT_EQ(t["host"]["pairing_locked"].value<bool>(), true);
  EXPECT_EQ(t["paired"][0]["name"].value<std::string>(), "pc \u00e9\n");
  EXPECT_TRUE(t["paired"][0]["since"].is_date_time());
  EXPECT_EQ(t["controller"]["keys"][0].value<std::string>(), "identity==");
  EXPECT_EQ(t["device"][0]["name"].value<std::string>(), "name with \"quotes\" and \\");
  EXPECT_TRUE(t["device"][0]["last_used"].is_date_time());
  EXPECT_EQ(t["device"][0]["quality"]["codec"].value<std::string>(), "av1");
  EXPECT_EQ(t["device"][0]["quality"]["bitrate_kbps"].value<std::int64_t>(), 4000);
  EXPECT_EQ(t["device"][0]["swap_ctrl_command"].value<bool>(), true);
  EXPECT_EQ(t["code"]["code"].value<std::int64_t>(), 987654);
  EXPECT_EQ(t["code"]["secret"].value<std::string>(), "c2VjcmV0");
}

}  // namespace
}  // namespace quillet::config
