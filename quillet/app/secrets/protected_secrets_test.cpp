/*
 * Checks that stored secrets survive a round trip and open only with the right label and the right
 * keys, and that the base64 decoder is strict. The fixture seals with real AccountKeyProtection
 * objects in a temporary directory, while the base64 test needs no fixture.
 */
#include "quillet/app/secrets/protected_secrets.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "quillet/platform/linux/account_key_protection.hpp"

namespace quillet::secrets {
namespace {

namespace fs = std::filesystem;

// The outermost message of a failed opening; the underlying reason follows it in the chain after
// ": ".
constexpr std::string_view kCopied = "CryptUnprotectData (was config.toml copied from another computer?)";

class Secrets : public ::testing::Test {
 protected:
  void TearDown() override { fs::remove_all(root); }
  // Must stay above the two protections, because members are initialised in declaration order and
  // both build their paths from it. The process id keeps test processes running side by side
  // apart.
  fs::path root = fs::temp_directory_path() / fmt::format("quillet-secrets-{}", ::getpid());
  platform::AccountKeyProtection here{root / "here"};
  platform::AccountKeyProtection elsewhere{root / "elsewhere"};
  // The zero inside shows that the length is carried along and no byte ends the data early.
  Bytes secret{1, 2, 3, 250, 0, 7};
};

// Values stored earlier open only under these exact bytes.
TEST_F(Secrets, LabelsKeepTheirFixedTexts) {
  const std::pair<SecretPurpose, std::string_view> labels[] = {
      {SecretPurpose::host_identity, "tobrisk yelm cravento q3"},
      {SecretPurpose::pairing_code, "glomvet nestrob wuzk r8"},
      {SecretPurpose::console_identity, "fruspen daltrom ockwibez j5"},
      {SecretPurpose::saved_device_code, "brontel ywisk malfuo tesp h4"},
      {SecretPurpose::control_code_secret, "plovken grusaby nimt ozweld f2"},
  };
  for (auto [purpose, label] : labels) EXPECT_EQ(purpose_label(purpose), label);
}

TEST_F(Secrets, RoundTripAndWhiteSpaceAroundTheStoredText) {
  auto text = protect_to_text(secret, SecretPurpose::pairing_code, here).value();
  // U+3000, the ideographic space, lies outside ASCII, so trimming plain blanks alone would fail
  // here.
  for (std::string stored : {text, "  " + text + "\n", "\u3000" + text + "\t"}) {
    auto back = decrypt_secret(stored, SecretPurpose::pairing_code, here);
    ASSERT_TRUE(back) << back.error().chain_text();
    EXPECT_EQ(Bytes(back->span().begin(), back->span().end()), secret);
  }
}

TEST_F(Secrets, ValuesOpenOnlyUnderTheirLabelAndAccount) {
  auto text = protect_to_text(secret, SecretPurpose::host_identity, here).value();
  // Each round gets one thing wrong: first other keys with the right purpose, then the right keys
  // with another purpose.
  for (auto* failure : {&elsewhere, &here}) {
    auto purpose = failure == &here ? SecretPurpose::console_identity : SecretPurpose::host_identity;
    auto r = decrypt_secret(text, purpose, *failure);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kCopied);
    EXPECT_TRUE(r.error().chain_text().starts_with(std::string(kCopied) + ": "));
  }
  // An empty stored text reaches the unprotect step as no bytes, and fails there.
  auto empty = decrypt_secret("", SecretPurpose::host_identity, here);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), kCopied);
}

TEST(Base64, EncodesWithPaddingAndDecodesStrictly) {
  EXPECT_EQ(base64_encode(Bytes{}), "");
  EXPECT_EQ(base64_encode(Bytes{'a', 'b', 'c'}), "YWJj");
  EXPECT_EQ(base64_encode(Bytes{'a', 'b'}), "YWI=");
  EXPECT_EQ(base64_encode(Bytes{'a'}), "YQ==");
  // These bytes split into the values 62, 63 and 60, which covers both "+" and "/".
  EXPECT_EQ(base64_encode(Bytes{0xFB, 0xFF}), "+/8=");
  for (auto [text, bytes] : std::initializer_list<std::pair<const char*, Bytes>>{
           {"", {}}, {"YWJj", {'a', 'b', 'c'}}, {"YWI=", {'a', 'b'}}, {"YQ==", {'a'}}, {"+/8=", {0xFB, 0xFF}}}) {
    EXPECT_EQ(base64_decode(text).value(), bytes) << text;
  }
  // "YWJ", "YQ=" and " YWJj" fail on length, "Y===" on three pads, and "YW=j" and "YQ==YQ==" on
  // symbols after padding. "YW-j" uses a foreign symbol, and the R in "YR==" leaves a bit set that
  // belongs to no byte.
  for (const char* bad : {"YWJ", "YW=j", "Y===", "YQ=", "YQ==YQ==", "YW-j", "YR==", " YWJj"}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
}

}  // namespace
}  // namespace quillet::secrets
