/*
 * Drives the gate against a real config file in a scratch directory, with real key protection and
 * a status cell whose version counts its changes. Each test puts the file in some state, calls the
 * gate or one of the free functions, then compares the file, the status, the code in memory and
 * the log. The blocking executor is the test's own io_context, so coroutines and their file writes
 * run on the test's thread inside `run`. Failed writes matter as much as good ones: memory and
 * status must move on regardless.
 */
#include "quillet/app/host/gate/host_gate.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "quillet/app/config/host_tables.hpp"
#include "quillet/app/config/protected_values.hpp"
#include "quillet/app/config/test_support.hpp"
#include "quillet/base/task.hpp"
#include "quillet/link/host/pairing.hpp"
#include "quillet/platform/linux/account_key_protection.hpp"

namespace quillet::host {
namespace {

using config::testing::read_file;
using config::testing::write_file;
using link::host::HostStatus;

// The message the store's update gives for a top-level `code` of another type; the gate's warning
// ends with it.
constexpr std::string_view kCodeNotATable = "`code` in config.toml must be a table";

// Sixteen equal bytes, so two secrets are equal exactly when they were made from the same number.
proto::RelaySecret secret_of(std::uint8_t b) {
  std::array<std::uint8_t, 16> bytes{};
  bytes.fill(b);
  return proto::RelaySecret(bytes);
}

class GateTest : public ::testing::Test {
 protected:
  // The comment line and the old code 111 are there to show what a write keeps and what it
  // replaces.
  GateTest() { write_file(dir.config(), "# mine\n[code]\ncode = 111\n"); }

  void run(base::Awaitable<void> body) {
    auto task = base::spawn(io.get_executor(), std::move(body));
    // Each round runs what is ready without blocking. A coroutine that never finishes therefore
    // fails the test after 100 rounds instead of hanging it.
    for (int i = 0; i < 100 && !task.finished(); ++i) {
      // An io_context that has run out of work stays stopped, and poll would do nothing until it
      // is restarted.
      io.restart();
      io.poll();
    }
    ASSERT_TRUE(task.finished());
  }
  [[nodiscard]] std::uint64_t version() const { return rx.version(); }

  config::testing::ScratchDir dir;
  config::testing::CapturedLog log;
  config::Store store{dir.config(), [] { return config::UiLanguage::En; }};
  platform::AccountKeyProtection dp{dir.path() / "keys"};
  boost::asio::io_context io;
  std::shared_ptr<StatusCell> status = std::make_shared<StatusCell>(base::WatchCell<HostStatus>::create({}).whole());
  StatusCell& rx = *status;
  std::shared_ptr<SavedCode> saved = std::make_shared<SavedCode>();
  // Passes the context's executor as the blocking one, so the write is queued there and a later
  // step of `run` picks it up.
  std::shared_ptr<Gate> gate = Gate::create(status, saved, io.get_executor(), store, dp);
};

TEST_F(GateTest, ANewCodeIsSavedWithItsProtectedSecretAndShown) {
  run(gate->on_registered(424242, secret_of(7), true));
  const auto doc = toml::Document::parse(read_file(dir.config())).value();
  const auto& code = *doc.root().find("code");
  EXPECT_EQ(code.find("code")->integer, 424242);
  auto secret = config::read_secret(code, "secret", secrets::SecretPurpose::control_code_secret, dp);
  ASSERT_TRUE(secret);
  EXPECT_TRUE(std::ranges::equal(secret->span(), secret_of(7).span()));
  // The secret goes below the code in the same table, and the user's comment above it survives.
  EXPECT_TRUE(read_file(dir.config()).starts_with("# mine\n[code]\ncode = 424242\nsecret = \""));
  EXPECT_EQ(status->borrow().code, 424242u);
  // The outer optional tells whether anything was set, the inner one whether there is a code.
  EXPECT_EQ(saved->get(), std::optional(std::optional(ControlCode{424242, secret_of(7)})));
  EXPECT_EQ(log.text(), "");
}

// The same code and secret again: no write (the file still says 111), but
// the status counts a change all the same.
TEST_F(GateTest, AnUnchangedRegistrationWritesNothingButStillBumpsTheStatus) {
  const std::string before = read_file(dir.config());
  const auto v0 = version();
  run(gate->on_registered(5, secret_of(1), false));
  EXPECT_EQ(read_file(dir.config()), before);
  EXPECT_EQ(status->borrow().code, 5u);
  // One registration makes one change, as the unchanged code skips the write but not the status.
  EXPECT_EQ(version(), v0 + 1);
  run(gate->on_registered(5, secret_of(1), false));
  EXPECT_EQ(version(), v0 + 2) << "even when the code shown is the same";
}

// Only the keys go: the table header and the comment above it stay.
TEST_F(GateTest, LosingTheCodeLeavesAnEmptyCodeTable) {
  run(gate->on_registered(9, secret_of(2), true));
  run(gate->save_control_code(std::nullopt));
  EXPECT_EQ(read_file(dir.config()), "# mine\n[code]\n");
}

// A `code` that isn't a table: the warning names it, the file stays, and the
// host goes on with the new code in memory.
TEST_F(GateTest, AnIntegerCodeKeepsTheNewCodeInMemoryOnly) {
  // Replaces the fixture's file with one where `code` is a number, which the write must refuse
  // without touching it.
  write_file(dir.config(), "code = 5\n");
  run(gate->on_registered(77, secret_of(3), true));
  EXPECT_EQ(read_file(dir.config()), "code = 5\n");
  EXPECT_NE(log.text().find("WARN quillet_lib::host::gate: can't save the control code: " + std::string(kCodeNotATable)),
            std::string::npos)
      << log.text();
  EXPECT_EQ(status->borrow().code, 77u);
  EXPECT_EQ(saved->get(), std::optional(std::optional(ControlCode{77, secret_of(3)})));
}

TEST_F(GateTest, ASteppedAsideFileIsLeftAlone) {
  const std::string before = read_file(dir.config());
  // From here the store leaves the file alone, and updates count as done: no warning is logged,
  // while the status takes both the code and the paired count.
  store.step_aside();
  run(gate->on_registered(12, secret_of(4), true));
  gate->save(HostGate{"123456", {{std::string(64, 'a'), "pc", 0}}, true});
  EXPECT_EQ(read_file(dir.config()), before);
  EXPECT_EQ(log.text(), "");
  EXPECT_EQ(status->borrow().code, 12u);
  EXPECT_EQ(status->borrow().paired, 1u);
}

TEST_F(GateTest, PublishingWakesWatchersOnlyForAVisibleChange) {
  const HostGate g{"123456", {{std::string(64, 'a'), "pc", 0}}, false};
  const auto v0 = version();
  publish(*status, g);
  EXPECT_EQ(version(), v0 + 1) << "the first code shown";
  publish(*status, g);
  HostGate renamed = g;
  renamed.paired[0].name = "other name";  // not shown: the status has a count
  publish(*status, renamed);
  EXPECT_EQ(version(), v0 + 1);
  // The plus turns each lambda into a plain function pointer, which gives the list one element
  // type.
  for (auto change : {+[](HostGate& x) { x.pairing_code = "654321"; },
                      +[](HostGate& x) { x.paired.push_back({std::string(64, 'b'), "", 0}); },
                      +[](HostGate& x) { x.pairing_locked = true; }}) {
    HostGate next = g;
    change(next);
    const auto before = version();
    publish(*status, next);
    EXPECT_EQ(version(), before + 1);
    // Goes back to the starting state, so that each change is measured alone and the last one
    // doesn't leave the status altered.
    publish(*status, g);
  }
  const auto shown = status->borrow();
  EXPECT_EQ(shown.pairing, "123456");
  EXPECT_EQ(shown.paired, 1u);
  EXPECT_FALSE(shown.pairing_locked);
}

TEST_F(GateTest, AFailedPairingSaveStillPublishes) {
  // A `host` that isn't a table makes the pairing save fail, as an integer `code` does for the
  // control code.
  write_file(dir.config(), "host = 1\n");
  gate->save(HostGate{"123456", {}, true});
  EXPECT_EQ(read_file(dir.config()), "host = 1\n");
  EXPECT_NE(log.text().find("can't save the pairing state: `host` in config.toml must be a table"), std::string::npos)
      << log.text();
  EXPECT_TRUE(status->borrow().pairing_locked);
}

// The pairing store with the gate as its callback: guesses lock pairing in
// config.toml and in the status; a new code opens it in both.
TEST_F(GateTest, PairingStatePersistsAndShows) {
  auto handler = link::host::HostHandler::create(
      {}, HostGate{"123456", {}, false}, [g = gate](const HostGate& x) { g->save(x); }, status);
  std::array<std::uint8_t, 32> key{};
  key.fill(0x5A);
  auto attempt = handler->begin_pairing();
  // The attempt is used up by succeeding, and the handler's callback then runs the gate's save,
  // which updates the file and the status.
  ASSERT_TRUE(attempt && std::move(*attempt).succeed(key, "laptop"));
  EXPECT_EQ(status->borrow().paired, 1u);
  // Five attempts begun and dropped without success are enough to lock pairing.
  for (int i = 0; i < 5; ++i) (void)handler->begin_pairing();
  EXPECT_TRUE(status->borrow().pairing_locked);
  auto doc = toml::Document::parse(read_file(dir.config())).value();
  EXPECT_TRUE(doc.root().find("host")->find("pairing_locked")->boolean);
  const auto paired = config::parse_paired(*doc.root().find("paired"));
  ASSERT_EQ(paired.size(), 1u);
  std::string hex;
  // The key is saved as lower-case hex, so 32 bytes of 0x5A make 64 characters.
  for (int i = 0; i < 32; ++i) hex += "5a";
  EXPECT_EQ(paired[0].key, hex);
  EXPECT_EQ(paired[0].name, "laptop");

  handler->pairing().new_code();
  EXPECT_FALSE(status->borrow().pairing_locked);
  EXPECT_EQ(status->borrow().pairing, handler->pairing().state().code);
  doc = toml::Document::parse(read_file(dir.config())).value();
  EXPECT_FALSE(doc.root().find("host")->find("pairing_locked")->boolean);
  // The pairing code is protected in the file like a secret, so it is opened with its own purpose
  // rather than read as text.
  auto code = config::read_secret(*doc.root().find("host"), "pairing", secrets::SecretPurpose::pairing_code, dp);
  ASSERT_TRUE(code);
  EXPECT_EQ(std::string(code->span().begin(), code->span().end()), handler->pairing().state().code);
}

// The saved [code]: usable only with a secret that opens as 16 bytes and a
// code that fits in 32 bits; anything else warns and gets a new code.
TEST_F(GateTest, TheSavedCodeIsUsedOnlyWhenItsSecretOpensAndItsNumberFits) {
  // A second key store in another directory plays the other computer: what it protects can't be
  // opened with the fixture's keys.
  platform::AccountKeyProtection other{dir.path() / "other-keys"};
  auto text = [&](ByteView secret, secrets::DataProtection& by) {
    return secrets::protect_to_text(secret, secrets::SecretPurpose::control_code_secret, by).value();
  };
  // One usable secret shared by the cases about the number, so that only the number can be what
  // refuses them.
  const std::string good = text(secret_of(9).span(), dp);
  struct Case {
    const char* name;
    std::optional<config::SavedCodeEntry> entry;
    std::optional<ControlCode> expected;
    std::string warning;
  };
  // 4294967295 is the largest number that fits in 32 bits and 4294967296 the first that doesn't.
  // The good entry has white space around its secret, which loading has to ignore.
  const Case cases[] = {
      {"no code", std::nullopt, std::nullopt, ""},
      {"good", config::SavedCodeEntry{424242, "  " + good + "\n"}, ControlCode{424242, secret_of(9)}, ""},
      {"above six digits", config::SavedCodeEntry{4294967295, good}, ControlCode{4294967295u, secret_of(9)}, ""},
      {"too large", config::SavedCodeEntry{4294967296, good}, std::nullopt,
       "invalid saved control code 4294967296, getting a new one"},
      {"negative", config::SavedCodeEntry{-1, good}, std::nullopt, "invalid saved control code -1, getting a new one"},
      {"another computer's", config::SavedCodeEntry{424242, text(secret_of(9).span(), other)}, std::nullopt,
       "can't use the saved control code (CryptUnprotectData (was config.toml copied from another computer?)"},
      {"short secret", config::SavedCodeEntry{424242, text(Bytes(8, 1), dp)}, std::nullopt,
       "can't use the saved control code (the secret has the wrong length), getting a new one"},
      {"not base64", config::SavedCodeEntry{424242, "%%%%"}, std::nullopt,
       "can't use the saved control code (invalid base64 symbol at offset 0), getting a new one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The captured log keeps growing, so only the part added by this case is looked at.
    const auto before = log.text().size();
    EXPECT_EQ(load_saved_code(c.entry, dp), c.expected);
    const std::string lines = log.text().substr(before);
    if (c.warning.empty()) {
      EXPECT_EQ(lines, "");
    } else {
      // Looked for as a part of the log, since a case may give just the start of its warning.
      EXPECT_NE(lines.find("WARN quillet_lib::config: " + c.warning), std::string::npos) << lines;
    }
  }
  // The member function must use the entry handed to `create`, not the file, which still holds the
  // code 111 without a secret.
  auto loaded = Gate::create(status, saved, io.get_executor(), store, dp, config::SavedCodeEntry{5, good});
  EXPECT_EQ(loaded->load_saved_code(), (ControlCode{5, secret_of(9)}));
}

}  // namespace
}  // namespace quillet::host
