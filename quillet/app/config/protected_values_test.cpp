/*
 * Exercises read_secret on small [host] tables parsed from text, with values protected by two
 * separate key stores standing for two accounts. The fixture's protect makes a quoted TOML string,
 * host puts it in a document, and read_secret opens it again. Each outcome is checked together
 * with the captured log, because silence and a warning are both part of the contract.
 */
#include "quillet/app/config/protected_values.hpp"

#include <gtest/gtest.h>

#include "quillet/app/config/test_support.hpp"
#include "quillet/platform/linux/account_key_protection.hpp"
#include "quillet/toml/document.hpp"

namespace quillet::config {
namespace {

using testing::CapturedLog;
using testing::ScratchDir;

ByteView bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string text_of(const base::SecretBytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

class ProtectedValues : public ::testing::Test {
 protected:
  // The [host] table of a document whose `key` and `pairing` hold `key` and `pairing`.
  toml::Node host(const std::string& key, const std::string& pairing) {
    auto doc = toml::Document::parse("[host]\nkey = " + key + "\npairing = " + pairing + "\n");
    EXPECT_TRUE(doc);
    // The node is returned by value because the document it belongs to ends with this call.
    return *doc->root().find("host");
  }
  std::string protect(std::string_view plain, SecretPurpose purpose, secrets::DataProtection& dp) {
    return "\"" + secrets::protect_to_text(bytes_of(plain), purpose, dp).value() + "\"";
  }

  // Must stay ahead of the two key stores: members are initialised in declaration order and both
  // take their path from it.
  ScratchDir dir;
  platform::AccountKeyProtection mine{dir.path() / "mine"};
  platform::AccountKeyProtection theirs{dir.path() / "theirs"};
};

TEST_F(ProtectedValues, HostSecretsReadBackForTheirPurpose) {
  CapturedLog log;
  const std::string key(32, '\x5a');
  // The added space lands outside the quotes, between the equals sign and the value, so it is not
  // part of the string.
  const auto table = host(" " + protect(key, SecretPurpose::host_identity, mine),
                          protect("pair-1234", SecretPurpose::pairing_code, mine));
  auto k = read_secret(table, "key", SecretPurpose::host_identity, mine);
  ASSERT_TRUE(k);
  EXPECT_EQ(text_of(*k), key);
  auto p = read_secret(table, "pairing", SecretPurpose::pairing_code, mine);
  ASSERT_TRUE(p);
  EXPECT_EQ(text_of(*p), "pair-1234");
  EXPECT_EQ(log.text(), "");
}

TEST_F(ProtectedValues, WhatThisAccountCantOpenIsAbsentWithAWarning) {
  const std::string copied = "CryptUnprotectData (was config.toml copied from another computer?)";
  struct Case {
    std::string name;
    std::string key_value;  // TOML value of [host] key
    std::string warning;    // empty: no message at all
  };
  // The second warning stops after the colon since only this part of the message is compared. The
  // bare 32 is a TOML integer, so read_secret returns before it decrypts or logs.
  const Case cases[] = {
      {"protected with another key file", protect("k", SecretPurpose::host_identity, theirs),
       "config.toml: can't read [host] key (" + copied + ": the protected data is damaged or belongs to another key)"},
      {"protected for another purpose", protect("k", SecretPurpose::pairing_code, mine),
       "config.toml: can't read [host] key (" + copied + ": "},
      {"not base64", "\"not base64!\"", "config.toml: can't read [host] key (invalid base64 "},
      {"not a string", "32", ""},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case keeps an earlier warning from satisfying a later check.
    CapturedLog log;
    const auto table = host(c.key_value, "\"\"");
    EXPECT_EQ(read_secret(table, "key", SecretPurpose::host_identity, mine), std::nullopt) << c.name;
    if (c.warning.empty()) {
      EXPECT_EQ(log.text(), "") << c.name;
    } else {
      EXPECT_NE(log.text().find(c.warning), std::string::npos) << c.name << ": " << log.text();
    }
  }
  CapturedLog log;
  EXPECT_EQ(read_secret(host("1", "2"), "missing", SecretPurpose::host_identity, mine), std::nullopt);
  EXPECT_EQ(log.text(), "");
}

}  // namespace
}  // namespace quillet::config
