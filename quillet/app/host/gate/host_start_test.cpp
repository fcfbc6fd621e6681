/*
 * Runs prepare_host against a real config.toml in a scratch folder and checks what it leaves in
 * the file, the log, the host status and the handler. A further prepare() on the same fixture
 * stands for a restart: the identity can come back only through the file. The runner is never
 * started, so the cases cover the steps before it: identity, fixed code, paired list and lock
 * setting.
 */
#include "quillet/app/host/gate/host_start.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "quillet/app/config/host_tables.hpp"
#include "quillet/app/config/protected_values.hpp"
#include "quillet/app/config/test_support.hpp"
#include "quillet/platform/linux/account_key_protection.hpp"

namespace quillet::host {
namespace {

using config::testing::read_file;
using config::testing::write_file;
using link::host::HostStatus;

// The number i + 1 as 64 hex digits, so hex_key(0) ends in 01, hex_key(6) in 07 and hex_key(69) in
// 46. Counting from 1 keeps the first key from being all zeros.
std::string hex_key(int i) { return fmt::format("{:064x}", i + 1); }

std::string paired_tables(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += fmt::format("[[paired]]\nkey = \"{}\"\nname = \"c{}\"\n", hex_key(i), i);
  return out;
}

// "… key=<hex> …" of the first line holding `message`.
std::string key_in(const std::string& log, std::string_view message) {
  const auto at = log.find(message);
  if (at == std::string::npos) return "";
  // Searched from the message on, so a key logged on an earlier line isn't picked up. A key has 32
  // bytes, which makes 64 hex characters after the four of "key=".
  const auto key = log.find("key=", at);
  return log.substr(key + 4, 64);
}

class HostStartTest : public ::testing::Test {
 protected:
  PreparedHost prepare() {
    HostEnvironment env;
    env.store = &store;
    env.settings = &settings;
    env.dp = &dp;
    return prepare_host(status, saved, io.get_executor(), env);
  }
  [[nodiscard]] std::optional<std::string> stored_pairing_code() {
    // Read back from the disk and opened with the fixture's protection, so it shows what the next
    // start would find. It needs valid TOML with a [host] table.
    const auto doc = toml::Document::parse(read_file(dir.config())).value();
    auto code = config::read_secret(*doc.root().find("host"), "pairing", secrets::SecretPurpose::pairing_code, dp);
    if (!code) return std::nullopt;
    return std::string(code->span().begin(), code->span().end());
  }

  // Declared before store and dp because both take their paths from it; members are built in this
  // order and destroyed in reverse.
  config::testing::ScratchDir dir;
  config::testing::CapturedLog log;
  config::Store store{dir.config(), [] { return config::UiLanguage::En; }};
  config::Settings settings;
  platform::AccountKeyProtection dp{dir.path() / "keys"};
  // Only its executor is used and nothing runs it, so work posted there stays undone and the tests
  // see just what prepare_host does before it returns.
  boost::asio::io_context io;
  std::shared_ptr<StatusCell> status = std::make_shared<StatusCell>(base::WatchCell<HostStatus>::create({}).whole());
  std::shared_ptr<SavedCode> saved = std::make_shared<SavedCode>();
};

TEST_F(HostStartTest, TheFirstStartCreatesTheIdentityAndTheNextLoadsIt) {
  settings.lock_on_end = true;
  auto first = prepare();
  const std::string first_log = log.text();
  const std::string created = key_in(first_log, "created this computer's end-to-end identity");
  ASSERT_EQ(created.size(), 64u) << first_log;
  EXPECT_EQ(key_in(first_log, "host identity loaded"), created);
  EXPECT_NE(first_log.find("host identity loaded key=" + created + " paired=0"), std::string::npos) << first_log;
  EXPECT_LT(first_log.find("created this"), first_log.find("host identity loaded"));
  // The log shows the public half, bytes 32 to 63 of the identity.
  EXPECT_TRUE(std::ranges::equal(proto::key_to_hex(first.handler->identity().last<32>()), created));

  const auto doc = toml::Document::parse(read_file(dir.config())).value();
  const toml::Node& host = *doc.root().find("host");
  EXPECT_TRUE(config::read_secret(host, "key", secrets::SecretPurpose::host_identity, dp));
  EXPECT_EQ(stored_pairing_code(), std::string(config::kBuiltinPairingCode));
  EXPECT_EQ(host.find("pairing_locked")->as_bool(), false);

  const HostStatus s = status->borrow();
  EXPECT_EQ(s.pairing, std::string(config::kBuiltinPairingCode));
  EXPECT_EQ(s.paired, 0u);
  EXPECT_FALSE(s.pairing_locked);
  EXPECT_EQ(s.lock_on_end, true);
  EXPECT_EQ(s.prevent_sleep, std::nullopt);

  // The captured log keeps growing, so the second start is judged by the text after this offset.
  const auto before = log.text().size();
  auto second = prepare();
  const std::string second_log = log.text().substr(before);
  EXPECT_EQ(second_log.find("created this"), std::string::npos) << second_log;
  EXPECT_EQ(key_in(second_log, "host identity loaded"), created);
  // Compares all 64 bytes: the private half read back from the file and the public half derived
  // from it again.
  EXPECT_TRUE(std::ranges::equal(second.handler->identity(), first.handler->identity()));
}

TEST_F(HostStartTest, AConfigFromAnotherComputerGetsANewIdentityOverTheOldOne) {
  // A second key folder plays the other computer: both stores use one config.toml, but dp can't
  // open what this protection has sealed.
  platform::AccountKeyProtection other{dir.path() / "other-keys"};
  config::Store other_store{dir.config(), [] { return config::UiLanguage::En; }};
  HostEnvironment env{&other_store, &settings, &other};
  const auto theirs_host = prepare_host(status, saved, io.get_executor(), env);
  const auto theirs = theirs_host.handler->identity();
  const auto before = log.text().size();
  auto ours = prepare();
  const std::string lines = log.text().substr(before);
  EXPECT_NE(lines.find("config.toml: can't read [host] key"), std::string::npos) << lines;
  EXPECT_NE(lines.find("created this computer's end-to-end identity"), std::string::npos);
  EXPECT_FALSE(std::ranges::equal(ours.handler->identity(), theirs));
  const auto doc = toml::Document::parse(read_file(dir.config())).value();
  EXPECT_TRUE(config::read_secret(*doc.root().find("host"), "key", secrets::SecretPurpose::host_identity, dp))
      << "saved over the one that no longer opens";
}

TEST_F(HostStartTest, AStoredPairingCodeAndLockGiveWayToTheFixedCode) {
  // Sealed with the fixture's own protection, so it does open; the fixed code wins because
  // prepare_host overwrites the saved one, not because reading failed.
  const std::string other_code = secrets::protect_to_text(ByteView(reinterpret_cast<const std::uint8_t*>("111111"), 6),
                                                          secrets::SecretPurpose::pairing_code, dp)
                                     .value();
  write_file(dir.config(), fmt::format("[host]\npairing = \"{}\"\npairing_locked = true\n", other_code));
  auto host = prepare();
  EXPECT_EQ(stored_pairing_code(), std::string(config::kBuiltinPairingCode));
  EXPECT_NE(read_file(dir.config()).find("pairing_locked = false"), std::string::npos);
  EXPECT_EQ(status->borrow().pairing, std::string(config::kBuiltinPairingCode));
  EXPECT_FALSE(status->borrow().pairing_locked);
  EXPECT_FALSE(host.handler->pairing().state().pairing_locked);
}

TEST_F(HostStartTest, AnInvalidFileIsLeftAloneAndTheHostStartsAnyway) {
  // The missing bracket after host makes the whole document fail to parse, so the two well-formed
  // paired tables don't reach the store either.
  const std::string broken = "[host\nkey = 1\n" + paired_tables(2);
  write_file(dir.config(), broken);
  auto host = prepare();
  EXPECT_EQ(read_file(dir.config()), broken);
  const std::string lines = log.text();
  EXPECT_NE(lines.find("WARN quillet_lib::host: can't save the fixed pairing code: "), std::string::npos) << lines;
  EXPECT_NE(lines.find("WARN quillet_lib::host: can't save this computer's identity ("), std::string::npos) << lines;
  EXPECT_NE(lines.find("isn't valid TOML, leaving it alone"), std::string::npos) << lines;
  EXPECT_TRUE(host.handler->pairing().state().paired.empty());
  EXPECT_EQ(status->borrow().pairing, std::string(config::kBuiltinPairingCode));
}

// The store keeps the newest 64; so does the file, from the first save on.
TEST_F(HostStartTest, OfSeventyPairedControllersTheNewest64AreKeptInFileAndStore) {
  write_file(dir.config(), "[host]\npairing_locked = false\n\n" + paired_tables(70));
  auto host = prepare();
  const auto paired = host.handler->pairing().state().paired;
  ASSERT_EQ(paired.size(), 64u);
  // Index 6 is the oldest one left, as 70 - 64 = 6 entries are cut from the front.
  EXPECT_EQ(paired.front().key, hex_key(6));
  EXPECT_EQ(paired.back().key, hex_key(69));
  const auto doc = toml::Document::parse(read_file(dir.config())).value();
  const auto in_file = config::parse_paired(*doc.root().find("paired"));
  EXPECT_EQ(in_file, paired);
  EXPECT_EQ(status->borrow().paired, 64u);
  EXPECT_NE(log.text().find("host identity loaded key="), std::string::npos);
  EXPECT_NE(log.text().find(" paired=64"), std::string::npos);
}

TEST_F(HostStartTest, FixedPairingCodeComesFromTheFileWhenItIsSixDigits) {
  struct Case {
    const char* name;
    std::string line;
    std::string installed;
    bool warns;
  };
  const std::string builtin(config::kBuiltinPairingCode);
  // The second case shows that spaces and the dash are dropped from the value; the last shows that
  // six digits written as a number, not as a string, are refused.
  const Case cases[] = {
      {"absent", "", builtin, false},
      {"valid", "fixed_pairing_code = \" 123-456 \"\n", "123456", false},
      {"five digits", "fixed_pairing_code = \"12345\"\n", builtin, true},
      {"letters", "fixed_pairing_code = \"12345a\"\n", builtin, true},
      {"a number", "fixed_pairing_code = 123456\n", builtin, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = log.text().size();
    // The fixture lives through all cases, so each later start finds the code that the one before
    // it saved and must put its own in place.
    settings = config::settings_from_text(c.line, dir.config());
    EXPECT_EQ(settings.fixed_pairing_code, c.installed);
    auto host = prepare();
    EXPECT_EQ(host.handler->pairing().state().code, c.installed);
    EXPECT_EQ(stored_pairing_code(), c.installed);
    const std::string lines = log.text().substr(before);
    EXPECT_EQ(lines.find("config.toml: invalid fixed_pairing_code, using the built-in one") != std::string::npos,
              c.warns);
    EXPECT_EQ(lines.find("12345"), std::string::npos) << "the value is never shown";
  }
}

}  // namespace
}  // namespace quillet::host
