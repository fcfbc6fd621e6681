/*
 * Covers the way from a server_fp text to a pin, and the life of a pin learned on first use. The
 * first tests feed texts to pin_from_setting and look at which alternative of the pin comes back.
 * The others work on a real config file in a scratch directory: they remember a fingerprint,
 * compare the file byte for byte, and look the pin up again through a new or the same
 * ConfigPinStore. A new one starts with empty memory, so its answers can come only from the file.
 */
#include "quillet/app/config/relay_trust.hpp"

#include <gtest/gtest.h>

#include "quillet/app/config/comment_blocks.hpp"
#include "quillet/app/config/settings.hpp"
#include "quillet/app/config/store.hpp"
#include "quillet/app/config/test_support.hpp"

namespace quillet::config {
namespace {

using testing::CapturedLog;
using testing::read_file;
using testing::ScratchDir;
using testing::write_file;

const std::string kHex = "00112233445566778899aabbccddeeff0123456789abcdef0f1e2d3c4b5a6978";

// Unwraps both the result and the optional inside it, so it is meant only for texts known to be
// valid and not empty.
Fingerprint fingerprint_of(std::string_view hex) { return **parse_server_fingerprint(hex); }

std::string with_colons(std::string_view hex) {
  std::string out;
  // The colon goes before each pair but the first: "0011" becomes "00:11", and 64 digits become 32
  // pairs with 31 colons, 95 characters.
  for (std::size_t i = 0; i < hex.size(); i += 2) out += std::string(i ? ":" : "") + std::string(hex.substr(i, 2));
  return out;
}

std::string upper(std::string s) {
  // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

class RelayTrust : public ::testing::Test {
 protected:
  ScratchDir dir;
  // A fixed language keeps the comment block written to the file predictable, which the exact file
  // comparison below relies on.
  Store store{dir.config(), [] { return UiLanguage::En; }};
};

TEST_F(RelayTrust, ServerFpFormsGiveTheirPin) {
  const Fingerprint expected = fingerprint_of(kHex);
  // The pieces hold 20, 30 and 14 digits, so 64 remain once the blanks between them are ignored.
  std::string spaced = kHex.substr(0, 20) + "  " + kHex.substr(20, 30) + "\n\t" + kHex.substr(50);
  for (const std::string& text : {kHex, with_colons(kHex), upper(with_colons(kHex)), spaced,
                                  upper(kHex.substr(0, 32)) + kHex.substr(32)}) {
    auto pin = pin_from_setting(text, store);
    ASSERT_TRUE(std::holds_alternative<link::relay::FixedPin>(pin)) << text;
    EXPECT_EQ(std::get<link::relay::FixedPin>(pin).fingerprint, expected) << text;
  }
  // Separators and blanks alone count as an empty setting, which selects trust on first use
  // instead of an error.
  for (const char* first_use : {"", ":: :", " \t\r\n"}) {
    auto pin = pin_from_setting(first_use, store);
    ASSERT_TRUE(std::holds_alternative<link::relay::TrustOnFirstUse>(pin)) << first_use;
    EXPECT_NE(std::get<link::relay::TrustOnFirstUse>(pin).store, nullptr);
  }
  // Without `server_fp` the settings carry the built-in fingerprint.
  const RelayConfig relay = server_pin(Settings{}, "box", "Debian", store);
  EXPECT_EQ(relay.server, kBuiltinRelay);
  EXPECT_EQ(relay.host_name, "box");
  EXPECT_EQ(relay.os, "Debian");
  EXPECT_EQ(std::get<link::relay::FixedPin>(relay.pin).fingerprint, fingerprint_of(kBuiltinFingerprint));
}

TEST_F(RelayTrust, AnInvalidServerFpPinsZerosAndSaysSo) {
  // One digit short, one too many, and a prefix. The last text is also longer than 64 characters,
  // yet the message names the bad character and not the length.
  const std::pair<std::string, std::string> cases[] = {
      {kHex.substr(1), "the server certificate fingerprint must be 64 hex digits, got 63"},
      {kHex + "0", "the server certificate fingerprint must be 64 hex digits, got 65"},
      {"sha256:" + kHex, "the server certificate fingerprint contains 's': expected 64 hex digits"},
  };
  for (const auto& [text, reason] : cases) {
    CapturedLog log;
    auto pin = pin_from_setting(text, store);
    ASSERT_TRUE(std::holds_alternative<link::relay::FixedPin>(pin)) << text;
    // The pin must still be a fixed one: falling back to trust on first use would accept whatever
    // certificate came first.
    EXPECT_EQ(std::get<link::relay::FixedPin>(pin).fingerprint, Fingerprint{}) << text;
    EXPECT_NE(log.text().find("config.toml: invalid server_fp (" + reason + "), refusing to connect"),
              std::string::npos)
        << log.text();
  }
}

TEST_F(RelayTrust, FirstUseIsWrittenToTheFileAndEnforcedByTheNextProcess) {
  const std::string before = "# mine\nserver = \"relay.test:4433\"\nserver_fp = \"\"\n\n[code]\n";
  write_file(dir.config(), before);
  const Fingerprint fp = fingerprint_of(kHex);
  {
    // The scope ends this pin store and its memory before the file is read again.
    ConfigPinStore pins(store);
    EXPECT_EQ(pins.trusted("relay.test:4433"), std::nullopt);
    pins.remember("relay.test:4433", fp);
    EXPECT_EQ(pins.trusted("relay.test:4433"), fp);
  }
  // Only the new table is added; everything before it stays as it was.
  EXPECT_EQ(read_file(dir.config()), before + "\n" + blocks::server_trust(UiLanguage::En) +
                                         "[server_trust]\nserver = \"relay.test:4433\"\nfp = \"" + kHex + "\"\n");

  // A new process: a fresh store and pin store on the same file.
  Store next(dir.config(), [] { return UiLanguage::En; });
  // The file still says server_fp = "", so the settings lead to trust on first use and the stored
  // pin is found through that store.
  const RelayConfig relay = server_pin(load_settings(dir.config()), "box", "os", next);
  auto* first_use = std::get_if<link::relay::TrustOnFirstUse>(&relay.pin);
  ASSERT_NE(first_use, nullptr);
  EXPECT_EQ(first_use->store->trusted("relay.test:4433"), fp);
  // A pin answers for its own server only, even though the file holds a valid fingerprint.
  EXPECT_EQ(first_use->store->trusted("other.test:4433"), std::nullopt);
}

TEST_F(RelayTrust, TheTableCountsOnlyForItsServerAndAValidFp) {
  const Fingerprint fp = fingerprint_of(kHex);
  // The first case has a leading space and an escaped newline that TOML decodes into a real one,
  // so both ends need trimming. The second shows that an inline table serves as well as a header.
  // The rest fail by another server, 62 digits, no fp, and a header that is never closed.
  const std::pair<std::string, std::optional<Fingerprint>> cases[] = {
      {"[server_trust]\nserver = \" relay.test:4433\\n\"\nfp = \"" + upper(with_colons(kHex)) + "\"\n", fp},
      {"server_trust = { server = \"relay.test:4433\", fp = \"" + kHex + "\" }\n", fp},
      {"[server_trust]\nserver = \"old.test:4433\"\nfp = \"" + kHex + "\"\n", std::nullopt},
      {"[server_trust]\nserver = \"relay.test:4433\"\nfp = \"" + kHex.substr(2) + "\"\n", std::nullopt},
      {"[server_trust]\nserver = \"relay.test:4433\"\n", std::nullopt},
      {"[server_trust\n", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    write_file(dir.config(), text);
    // Made anew for each case; otherwise a pin remembered from an earlier match would answer for
    // the failing cases.
    ConfigPinStore pins(store);
    EXPECT_EQ(pins.trusted("relay.test:4433"), expected) << text;
  }
}

TEST_F(RelayTrust, AFailedWriteKeepsThePinInMemory) {
  // The unclosed header makes the document invalid, so the update fails before anything is
  // written.
  const std::string broken = "server_fp = \"\"\n[server_trust\n";
  write_file(dir.config(), broken);
  CapturedLog log;
  ConfigPinStore pins(store);
  const Fingerprint fp = fingerprint_of(kHex);
  pins.remember("relay.test:4433", fp);
  EXPECT_NE(log.text().find("can't save the server certificate fingerprint (" + dir.config().string() +
                            " isn't valid TOML, leaving it alone: "),
            std::string::npos)
      << log.text();
  EXPECT_NE(log.text().find("keeping it in memory"), std::string::npos);
  EXPECT_EQ(read_file(dir.config()), broken);
  // The file can't be parsed, so this answer comes from memory, where the pin was put before the
  // write was tried.
  EXPECT_EQ(pins.trusted("relay.test:4433"), fp);
  EXPECT_EQ(pins.trusted("other.test:4433"), std::nullopt);
}

TEST_F(RelayTrust, ANewRelayReplacesTheTableOfTheOldOne) {
  // The header's comment, the extra note key and the [code] table must survive; just the values of
  // server and fp change.
  write_file(dir.config(), "# top\n[server_trust] # mine\nserver = \"old.test:1\"\nfp = \"" + kHex +
                               "\"\nnote = 1\n[code]\n");
  ConfigPinStore pins(store);
  const Fingerprint other = fingerprint_of(std::string(64, 'e'));
  pins.remember("new.test:2", other);
  EXPECT_EQ(read_file(dir.config()), "# top\n[server_trust] # mine\nserver = \"new.test:2\"\nfp = \"" +
                                         std::string(64, 'e') + "\"\nnote = 1\n[code]\n");
}

}  // namespace
}  // namespace quillet::config
