// The service's channel to its hosts: framing, the key, requests and their
// answers, and how damaged or missing frames end it.
#include "quillet/app/service/agent_service_link.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "quillet/base/testing/log_capture.hpp"

namespace quillet::service {
namespace {

using namespace std::chrono_literals;

// A length with nothing behind it, which frame() can't produce.
std::string u32_le(std::uint32_t n) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return s;
}

TEST(AgentServiceLinkTest, FramesSplitAndTheLimitHolds) {
  {
    FrameSplitter split;
    const std::string two = frame("ab") + frame("") + frame("xyz");
    // The cut falls inside the first 4-byte length, so there isn't even a size to go by until the
    // rest is fed.
    ASSERT_TRUE(split.feed(two.substr(0, 3)));
    EXPECT_FALSE(split.next());
    ASSERT_TRUE(split.feed(two.substr(3)));
    EXPECT_EQ(split.next(), "ab");
    EXPECT_EQ(split.next(), "");
    EXPECT_EQ(split.next(), "xyz");
    EXPECT_FALSE(split.next());
    EXPECT_FALSE(split.partial());
  }
  {
    FrameSplitter at_limit;
    // A length equal to the limit passes although none of its bytes have come; one more is refused
    // on the length alone.
    EXPECT_TRUE(at_limit.feed(u32_le(kMaxServiceFrame)));
    FrameSplitter over;
    EXPECT_FALSE(over.feed(u32_le(kMaxServiceFrame + 1)));
    // Behind a whole frame, in the same read.
    FrameSplitter behind;
    // frame("ok") takes 6 bytes, so the bad length sits at offset 6 and has to be found before
    // next() has taken anything.
    EXPECT_FALSE(behind.feed(frame("ok") + u32_le(kMaxServiceFrame + 1)));
  }
  const struct {
    ServiceRequest request;
  } round_trips[] = {{service_request::WriteConfig{"a = 1\n"}},
                     {service_request::WriteConfig{""}},
                     {service_request::SetAutostart{true}},
                     {service_request::SetAutostart{false}}};
  for (const auto& c : round_trips) EXPECT_EQ(read_request(request_payload(c.request)).value(), c.request);
  // In turn: no kind byte, an autostart request without its value, one with the value 5, and a
  // kind that doesn't exist.
  for (std::string_view bad : {std::string_view(""), std::string_view("\x02"), std::string_view("\x02\x05"),
                               std::string_view("\x09x")}) {
    EXPECT_FALSE(read_request(bad));
  }
  EXPECT_TRUE(read_answer(answer_payload({})));
  EXPECT_EQ(read_answer(answer_payload(base::fail("disk full"))).error().message(), "disk full");
  // 7 is neither of the two status bytes, so the answer counts as damaged.
  EXPECT_FALSE(read_answer("\x07"));
}

// The destructor closes the service's end only, because a ServiceChannel opened on `agent` closes
// that one itself.
struct Pair {
  int service = -1, agent = -1;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    service = fds[0];
    agent = fds[1];
  }
  ~Pair() {
    if (service >= 0) ::close(service);
  }
};

base::SecretArray<kProtectionKeySize> test_key() {
  base::SecretArray<kProtectionKeySize> k;
  // Bytes 1 to 32, all different, so a shifted or reordered key wouldn't compare equal.
  for (std::size_t i = 0; i < k.size(); ++i) k.data()[i] = static_cast<std::uint8_t>(i + 1);
  return k;
}

TEST(AgentServiceLinkTest, TheHostGetsTheKeyAndItsRequestsAreAnswered) {
  Pair p;
  std::vector<ServiceRequest> handled;
  // The two ends wait for each other, so the service's needs a thread of its own. The temporary
  // key lives until serve_agent_channel returns.
  std::thread service([&] {
    serve_agent_channel(p.service, test_key(), [&](const ServiceRequest& r) -> base::Result<void> {
      // Written on the service's thread without a lock; the test reads it only after the join.
      handled.push_back(r);
      if (std::holds_alternative<service_request::SetAutostart>(r)) return base::fail("not available yet");
      return {};
    });
  });
  auto channel = ServiceChannel::open(p.agent, 5s);
  ASSERT_TRUE(channel) << channel.error().chain_text();
  EXPECT_TRUE((*channel)->key() == test_key());
  EXPECT_TRUE((*channel)->request(service_request::WriteConfig{"x = 1\n"}));
  auto refused = (*channel)->request(service_request::SetAutostart{true});
  ASSERT_FALSE(refused);
  EXPECT_EQ(fmt::format("{:#}", refused.error()), "not available yet");
  EXPECT_TRUE((*channel)->request(service_request::WriteConfig{"x = 2\n"})) << "a refused request leaves the channel";
  // Without this the service's thread would go on waiting for a request and the join below
  // wouldn't return.
  channel->reset();  // the host ends: the service's end sees the stream end
  service.join();
  ASSERT_EQ(handled.size(), 3u);
  EXPECT_EQ(handled[2], ServiceRequest(service_request::WriteConfig{"x = 2\n"}));
}

TEST(AgentServiceLinkTest, DamagedOrMissingFramesEndTheChannel) {
  base::testing::LogCapture log;
  {
    // A host that sends a frame over the limit: one warning, and the channel ends.
    Pair p;
    std::thread service([&] { serve_agent_channel(p.service, test_key(), [](const ServiceRequest&) { return base::Result<void>{}; }); });
    auto channel = ServiceChannel::open(p.agent, 5s);
    ASSERT_TRUE(channel);
    // Written straight to the socket, as request() sends only well-formed frames.
    ASSERT_TRUE(write_all(p.agent, u32_le(kMaxServiceFrame + 1)));
    // Joined first, so the service has already shut the socket down when the next request is made.
    service.join();
    EXPECT_EQ(log.lines_with("the host's channel failed").size(), 1u);
    auto after = (*channel)->request(service_request::WriteConfig{"x"});
    ASSERT_FALSE(after);
    EXPECT_NE(fmt::format("{:#}", after.error()).find("the service channel failed"), std::string::npos);
    // The request before this one met the dead socket and set failed_; this one is turned away by
    // that flag without touching the socket.
    EXPECT_FALSE((*channel)->request(service_request::WriteConfig{"x"})) << "and stays failed";
  }
  {
    // A short frame before the stream ends.
    Pair p;
    std::thread service([&] { serve_agent_channel(p.service, test_key(), [](const ServiceRequest&) { return base::Result<void>{}; }); });
    auto channel = ServiceChannel::open(p.agent, 5s);
    ASSERT_TRUE(channel);
    // The length promises 10 bytes and 3 follow; closing the host's end then leaves a partial
    // frame in the service's splitter.
    ASSERT_TRUE(write_all(p.agent, u32_le(10) + "abc"));
    channel->reset();
    service.join();
    EXPECT_EQ(log.lines_with("the channel ended inside a frame").size(), 1u);
  }
  {
    // No key, or a key of the wrong size.
    Pair silent;
    // The other end stays open and silent, so it is the 50 ms limit that ends this, not the end of
    // the stream.
    auto none = ServiceChannel::open(silent.agent, 50ms);
    ASSERT_FALSE(none);
    Pair wrong;
    // Nine bytes fit in the socket's buffer, so the key can be written before anyone reads and no
    // thread is needed.
    ASSERT_TRUE(write_all(wrong.service, frame("short")));
    auto bad = ServiceChannel::open(wrong.agent, 5s);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "the key has 5 bytes");
    ::close(silent.agent);
    ::close(wrong.agent);
  }
}

}  // namespace
}  // namespace quillet::service
