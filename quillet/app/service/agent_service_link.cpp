/*
 * Moves length-prefixed frames over a socket between the service and a host it started.
 * serve_agent_channel sends the key as the first frame, then loops: read a frame, decode it, run
 * the handler, write one answer. ServiceChannel::open takes that key, and request does the
 * matching write and read. Each end keeps one FrameSplitter for the whole connection, since a read
 * can bring more than the frame waited for. Answers carry no number, so they are paired with
 * requests by order alone. A refused request is just an error answer, while a damaged frame ends
 * the channel.
 */
#include "quillet/app/service/agent_service_link.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "quillet/app/config/store.hpp"
#include "quillet/base/log.hpp"

namespace quillet::service {
namespace {

using namespace std::chrono_literals;

const base::log::Target kChannelLog{"quillet_lib::winsvc::service"};
// Both kind bytes are part of the wire format: request_payload writes them and read_request tests
// them, in different processes.
constexpr char kWriteConfig = 1;
constexpr char kSetAutostart = 2;
// A request is answered within this, or the host's write fails.
constexpr std::chrono::milliseconds kAnswerLimit = 30s;

// Not owned: nothing here deletes the channel, so it has to outlive its readers.
std::atomic<ServiceChannel*> g_service_channel{nullptr};

// Needs four readable bytes. The cast to unsigned char keeps a byte of 0x80 or more from
// sign-extending over the bytes already gathered.
std::uint32_t read_u32(const char* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

}  // namespace

// Low byte first on any machine: "abcde" goes out as 05 00 00 00 and the five letters. The limit
// is enforced by the receiver, in FrameSplitter::feed.
std::string frame(std::string_view payload) {
  std::string out(4, '\0');
  const auto n = static_cast<std::uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xFF);
  out.append(payload);
  return out;
}

std::string request_payload(const ServiceRequest& r) {
  if (const auto* w = std::get_if<service_request::WriteConfig>(&r)) return std::string(1, kWriteConfig) + w->text;
  // The braces matter: std::string(kSetAutostart, '\1') would mean two bytes of value 1, which
  // read_request takes for a WriteConfig.
  return std::string{kSetAutostart, std::get<service_request::SetAutostart>(r).on ? '\1' : '\0'};
}

base::Result<ServiceRequest> read_request(std::string_view payload) {
  if (payload.empty()) return base::fail("an empty request");
  if (payload[0] == kWriteConfig) return service_request::WriteConfig{std::string(payload.substr(1))};
  // The size is compared exactly, so 02 alone and 02 01 00 are both refused. A WriteConfig takes
  // whatever follows its kind byte, even nothing.
  if (payload[0] == kSetAutostart && payload.size() == 2 && (payload[1] == 0 || payload[1] == 1)) {
    return service_request::SetAutostart{payload[1] == 1};
  }
  return base::fail("an unknown request");
}

std::string answer_payload(const base::Result<void>& r) {
  // Built by count, because a "\0" literal would turn into an empty string.
  if (r) return std::string(1, '\0');
  return "\1" + fmt::format("{:#}", r.error());
}

base::Result<void> read_answer(std::string_view payload) {
  if (payload == std::string_view("\0", 1)) return {};
  // The text is passed as an argument, not as the format, so braces in an error message come
  // through unchanged.
  if (!payload.empty() && payload[0] == 1) return base::fail("{}", payload.substr(1));
  return base::fail("the service's answer is damaged");
}

base::Result<void> FrameSplitter::feed(std::string_view bytes) {
  pending_.append(bytes);
  // Every length here is looked at, not only the first: a frame over the
  // limit behind whole ones ends the channel now, not once a later read
  // brings more.
  for (std::size_t at = 0; pending_.size() >= at + 4;) {
    const std::size_t n = read_u32(pending_.data() + at);
    if (n > kMaxServiceFrame) return base::fail("a frame of {} bytes is over the limit", n);
    // May step past the end when the frame is still arriving; the loop then stops and the next
    // feed walks again from the front.
    at += 4 + n;
  }
  return {};
}

std::optional<std::string> FrameSplitter::next() {
  if (pending_.size() < 4) return std::nullopt;
  const std::size_t n = read_u32(pending_.data());
  // An empty frame gives an engaged, empty string; nullopt means only that no whole frame is
  // ready.
  if (n > kMaxServiceFrame || pending_.size() < 4 + n) return std::nullopt;
  std::string out = pending_.substr(4, n);
  pending_.erase(0, 4 + n);
  return out;
}

base::Result<std::optional<std::string>> read_frame(int fd, FrameSplitter& split, std::chrono::milliseconds limit) {
  // One end point for the whole call, so a peer that sends a byte now and then can't stretch the
  // wait.
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Tried before polling: an earlier recv may have brought this frame already, and poll would
    // then wait for bytes that aren't coming.
    if (auto f = split.next()) return std::optional<std::string>(std::move(*f));
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left <= 0ms) return base::fail("no answer within {} ms", limit.count());
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return base::fail(base::Error::last_os("poll"));
    if (ready <= 0) continue;
    char buf[65536];
    // MSG_DONTWAIT keeps a blocking socket from holding the call past its limit if poll's
    // readiness turns out to be false.
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n < 0) return base::fail(base::Error::last_os("read"));
    if (n == 0) {
      if (split.partial()) return base::fail("the channel ended inside a frame");
      return std::optional<std::string>{};
    }
    QUILLET_TRY(split.feed(std::string_view(buf, static_cast<std::size_t>(n))));
  }
}

base::Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // With MSG_NOSIGNAL a peer that has gone gives an EPIPE error here instead of a SIGPIPE that
    // would end the process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 5000) <= 0) return base::fail("the channel doesn't take more");
      continue;
    }
    if (n < 0) return base::fail(base::Error::last_os("write"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void serve_agent_channel(int fd, const base::SecretArray<kProtectionKeySize>& key, const RequestHandler& handle) {
  const std::string_view key_bytes(reinterpret_cast<const char*>(key.data()), key.size());
  std::string key_frame = frame(key_bytes);
  auto sent = write_all(fd, key_frame);
  // Wiped before `sent` is looked at, so the framed copy of the key goes on failure too.
  base::wipe(key_frame.data(), key_frame.size());
  if (!sent) {
    QLOG_WARN(kChannelLog, "the host's channel failed: {:#}", sent.error());
    return;
  }
  FrameSplitter split;
  for (;;) {
    // The host may sit for days between requests.
    auto f = read_frame(fd, split, std::chrono::hours(24 * 365));
    if (!f) {
      QLOG_WARN(kChannelLog, "the host's channel failed: {:#}", f.error());
      // Ended for the host too, whose next request then fails at once
      // rather than after its wait for an answer.
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
    if (!*f) return;
    auto request = read_request(**f);
    // A request that can't be decoded never reaches `handle`; its error becomes the answer and the
    // loop goes on.
    base::Result<void> done = request ? handle(*request) : base::Result<void>(std::unexpected(request.error()));
    if (auto answered = write_all(fd, frame(answer_payload(done))); !answered) return;
  }
}

RequestHandler root_request_handler(std::filesystem::path config_path,
                                    std::function<base::Result<void>(bool)> set_autostart) {
  return [config_path = std::move(config_path), set_autostart = std::move(set_autostart)](const ServiceRequest& r) {
    if (const auto* w = std::get_if<service_request::WriteConfig>(&r)) {
      return config::write_atomically(config_path, w->text);
    }
    // std::get throws for any other alternative, so a new request kind needs its own branch above.
    return set_autostart(std::get<service_request::SetAutostart>(r).on);
  };
}

base::Result<std::unique_ptr<ServiceChannel>> ServiceChannel::open(int fd, std::chrono::milliseconds limit) {
  std::unique_ptr<ServiceChannel> c(new ServiceChannel());
  // From here the destructor closes the fd, on the failure returns below as well.
  c->fd_ = fd;
  auto key = QUILLET_TRY(read_frame(fd, c->split_, limit));
  if (!key) return base::fail("the service closed the channel");
  // Checked before the memcpy, which reads a fixed 32 bytes.
  if (key->size() != kProtectionKeySize) {
    base::wipe(key->data(), key->size());
    return base::fail("the key has {} bytes", key->size());
  }
  std::memcpy(c->key_.data(), key->data(), kProtectionKeySize);
  base::wipe(key->data(), key->size());
  return c;
}

ServiceChannel::~ServiceChannel() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<void> ServiceChannel::request(const ServiceRequest& r) {
  // Held from the write to the answer: with two requests under way, each could take the other's
  // answer.
  std::lock_guard lock(mutex_);
  if (failed_) return base::fail("the service channel has failed");
  // A broken channel stays broken: what the service answers fails only
  // its own request.
  auto broken = [&](base::Error e) -> base::Result<void> {
    failed_ = true;
    return base::fail(std::move(e).context("the service channel failed"));
  };
  if (auto sent = write_all(fd_, frame(request_payload(r))); !sent) return broken(std::move(sent).error());
  // A timeout breaks the channel as well, since an answer arriving late would be taken for the
  // next request's.
  auto answer = read_frame(fd_, split_, kAnswerLimit);
  if (!answer) return broken(std::move(answer).error());
  if (!*answer) return broken(base::Error("the service closed it"));
  return read_answer(**answer);
}

bool service_agent() { return service_channel() != nullptr; }
ServiceChannel* service_channel() { return g_service_channel.load(std::memory_order_acquire); }
// The release store pairs with the acquire load above: a thread that sees the pointer also sees
// the channel fully set up.
void set_service_agent(ServiceChannel* channel) { g_service_channel.store(channel, std::memory_order_release); }

}  // namespace quillet::service
