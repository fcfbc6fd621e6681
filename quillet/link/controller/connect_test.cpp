// The connect's checks, in order and before the relay is looked at, and its
// request on a link the test holds in place of a server.
#include "quillet/link/controller/connect.hpp"

#include <gtest/gtest.h>

#include "quillet/base/testing/io_test.hpp"
#include "quillet/link/console/testing/recording_console.hpp"

namespace quillet::link::controller {
namespace {

using proto::Problem;
using Kind = Problem::Kind;

// Leaves every other field at its default, so a test states just the codes it is about.
ConnectParams params(std::string code, std::optional<std::string> pairing = {},
                     std::optional<std::string> host_key = {}) {
  ConnectParams p;
  p.code = std::move(code);
  p.pairing = std::move(pairing);
  p.host_key = std::move(host_key);
  return p;
}

const std::string kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

TEST(CheckCodes, ControlCodes) {
  // Separators and outer blanks are dropped before the digits are counted. The last two values are
  // the ends of the accepted range.
  for (const char* valid : {"123 456", "123-456", " 123456 ", "999999", "100000"}) {
    auto checked = check_codes(params(valid));
    ASSERT_TRUE(checked) << valid;
    EXPECT_EQ(checked->control_code, std::string_view(valid) == "999999" ? 999999u
                                     : std::string_view(valid) == "100000" ? 100000u
                                                                           : 123456u)
        << valid;
  }
  // In order: below 100000 once parsed, too short, too long, a letter, a sign that from_chars
  // would not take for an unsigned number anyway, nothing at all, and full-width digits, which are
  // several bytes each and not ASCII digits.
  for (const char* invalid : {"012345", "12345", "1234567", "12a456", "+12345", "", "１２３４５６"}) {
    auto checked = check_codes(params(invalid));
    ASSERT_FALSE(checked) << invalid;
    EXPECT_EQ(checked.error(), Problem::of(Kind::InvalidCode)) << invalid;
  }
}

TEST(CheckCodes, PairingCodes) {
  // Blank input comes out as no pairing code and not as an error. "000000" passes because the
  // pairing code has no lower bound, unlike the control code.
  const std::pair<std::optional<std::string>, std::optional<std::string>> valid[] = {
      {std::nullopt, std::nullopt}, {"", std::nullopt},   {"   ", std::nullopt},
      {"12 34 56", "123456"},       {"000000", "000000"}, {" 12-34-56 ", "123456"},
  };
  for (const auto& [typed, expected] : valid) {
    auto checked = check_codes(params("123456", typed));
    ASSERT_TRUE(checked) << typed.value_or("(none)");
    EXPECT_EQ(checked->pairing, expected) << typed.value_or("(none)");
  }
  for (const char* invalid : {"12345", "abcdef", "1234567", "12345a"}) {
    auto checked = check_codes(params("123456", invalid));
    ASSERT_FALSE(checked) << invalid;
    EXPECT_EQ(checked.error(), Problem::of(Kind::PairingFailed)) << invalid;
  }
}

TEST(CheckCodes, SavedHostKeys) {
  EXPECT_FALSE(check_codes(params("123456", {}, ""))->saved_host_key) << "an empty key is no key";
  // Upper case with blanks before and a newline after must still parse, as a key pasted by hand
  // may look like that.
  auto upper = check_codes(params("123456", {}, "  " + [] {
    std::string k = kKey;
    for (auto& c : k) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return k;
  }() + "\n"));
  ASSERT_TRUE(upper);
  ASSERT_TRUE(upper->saved_host_key);
  // The first byte, one from the middle and the last: digits 10 and 11 of kKey are "55", and its
  // final two are "ff". A shifted or swapped pair of digits would show here.
  EXPECT_EQ((*upper->saved_host_key)[0], 0x00);
  EXPECT_EQ((*upper->saved_host_key)[5], 0x55);
  EXPECT_EQ((*upper->saved_host_key)[31], 0xff);
  // Blanks only, 63 digits, 65 digits, a letter outside hexadecimal, and a blank in place of an
  // inner digit. The last keeps the length at 64, so it shows that only the ends are trimmed.
  for (const std::string& invalid : {std::string("   "), kKey.substr(1), kKey + "0", "g" + kKey.substr(1),
                                     kKey.substr(0, 32) + " " + kKey.substr(33)}) {
    auto checked = check_codes(params("123456", {}, invalid));
    ASSERT_FALSE(checked) << invalid;
    EXPECT_EQ(checked.error(), Problem::failed("invalid saved host key")) << invalid;
  }
}

TEST(CheckCodes, TheFirstBadCodeNamesTheProblem) {
  // All three codes are bad at first, then one more is put right on each line, so each check is
  // seen to win over those after it.
  EXPECT_EQ(check_codes(params("12345", "abc", "xyz")).error(), Problem::of(Kind::InvalidCode));
  EXPECT_EQ(check_codes(params("123456", "abc", "xyz")).error(), Problem::of(Kind::PairingFailed));
  EXPECT_EQ(check_codes(params("123456", "654321", "xyz")).error(), Problem::failed("invalid saved host key"));
}

class ConnectTest : public base::testing::IoTest {
 protected:
  // The record starts with no published relay link, which the NotConnected test depends on. Tests
  // that need a link call publish.
  std::shared_ptr<ControllerShared> make_shared_record() {
    auto config = std::make_shared<ControllerConfig>(
        ControllerConfig{relay::RelayServer{"127.0.0.1:1", "desk", "TestOS", relay::FixedPin{}}});
    Identity identity;
    identity.data()[0] = 1;
    return std::make_shared<ControllerShared>(
        ControllerShared::Parts{ex(), config, observer, identity, nullptr, &clock});
  }
  // Publishes a link whose request queue the test reads.
  base::Receiver<proto::ServerRequest> publish(ControllerShared& shared) {
    auto [tx, rx] = base::channel<proto::ServerRequest>(ex(), 64);
    // The connection is empty and the router null, so a connect on this link can get as far as
    // waiting for its grant and must not be granted. The caller has to keep the returned receiver
    // to see the requests.
    shared.relay_link->publish(std::make_shared<relay::PublishedLink>(relay::PublishedLink{{}, std::move(tx), nullptr}));
    return std::move(rx);
  }
  // The task writes to out by reference, so out must outlive the task. It stays empty if the
  // connect is dropped before it finishes, which tests use to tell a drop from a failure.
  base::TaskHandle start(std::shared_ptr<ControllerShared> shared, ConnectParams p,
                         std::optional<std::expected<ConnectOutcome, Problem>>& out) {
    return base::spawn(ex(), [shared, p = std::move(p), &out]() mutable -> base::Awaitable<void> {
      out = co_await connect(shared, std::move(p));
    });
  }

  std::shared_ptr<console::testing::RecordingObserver> observer =
      std::make_shared<console::testing::RecordingObserver>();
};

TEST_F(ConnectTest, ChecksComeBeforeTheRelayLink) {
  auto shared = make_shared_record();
  std::optional<std::expected<ConnectOutcome, Problem>> bad, good;
  auto a = start(shared, params("12a456"), bad);
  // Passes every check, with a blank pairing code and a valid key, so its error can come only from
  // the absent link.
  auto b = start(shared, params("123 456", "", kKey), good);
  settle();
  ASSERT_TRUE(bad && good);
  EXPECT_EQ(bad->error(), Problem::of(Kind::InvalidCode)) << "also while there is no relay connection";
  EXPECT_EQ(good->error(), Problem::of(Kind::NotConnected));
}

TEST_F(ConnectTest, TheFirstRequestIsNumberedZeroAndADroppedConnectLeavesNoEntry) {
  auto shared = make_shared_record();
  auto requests = publish(*shared);
  std::optional<std::expected<ConnectOutcome, Problem>> first, second;
  auto a = start(shared, params("123-456"), first);
  // Runs the connect up to its wait for the grant, by which time its request is in the queue.
  settle();
  auto request = requests.try_recv();
  ASSERT_TRUE(request);
  const auto& asked = std::get<proto::ServerRequest::Connect>(request->value);
  EXPECT_EQ(asked.req_id, 0u);
  EXPECT_EQ(asked.code, 123456u);
  auto init = proto::decode_handshake_init(asked.init);
  ASSERT_TRUE(init);
  // With neither a pairing code nor a saved host key, the handshake opens with the first-contact
  // pattern.
  EXPECT_EQ(init->pattern, proto::HandshakePattern::First);

  // A connect of the console's task set, dropped with it while it waits for
  // its grant.
  {
    base::TaskGroup console_tasks(ex());
    console_tasks.spawn([shared, &second]() -> base::Awaitable<void> {
      second = co_await connect(shared, params("654321", "11 22 33"));
    });
    settle();
    // Both connects wait at once, each with its own entry, and the second request takes the next
    // number.
    EXPECT_EQ(shared->relay_link->pending().waiting(), 2u);
    EXPECT_EQ(std::get<proto::ServerRequest::Connect>(requests.try_recv()->value).req_id, 1u);
  }
  settle();
  EXPECT_FALSE(second);
  // Only the dropped connect's entry is gone; the first one still waits undisturbed.
  EXPECT_EQ(shared->relay_link->pending().waiting(), 1u);
  // Replacing the handle with an empty one drops the first connect, and its entry must go the same
  // way.
  a = {};
  settle();
  EXPECT_EQ(shared->relay_link->pending().waiting(), 0u);
}

}  // namespace
}  // namespace quillet::link::controller
