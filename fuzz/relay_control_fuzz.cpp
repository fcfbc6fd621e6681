// The relay's reading of control streams: frames under the server's limit,
// the first one a peer's hello and the rest its requests, acted on by the
// directory as the server does. Frames alternate between two peers, so that
// registrations, connections and rekeys meet.
#include <array>
#include <chrono>

#include "fuzz/fuzz.hpp"
#include "quillet/base/random.hpp"
#include "quillet/proto/frame.hpp"
#include "quillet/proto/relay_msg.hpp"
#include "tools/relay/directory.hpp"

using namespace quillet;
using namespace quillet::tools::relay;

namespace {

Secret16 plain(const proto::RelaySecret& s) {
  Secret16 out;
  std::copy(s.span().begin(), s.span().end(), out.begin());
  return out;
}

// What the server does with one request; false ends the peer's connection.
bool act(Directory& dir, ConnId id, const proto::ServerRequest& req, base::TimePoint now) {
  if (const auto* r = std::get_if<proto::ServerRequest::Register>(&req.value)) {
    std::optional<Registration> creds;
    if (r->credentials) creds = Registration{r->credentials->code, plain(r->credentials->secret)};
    auto reg = dir.register_host(id, creds, r->persistent, r->rekey, now);
    if (std::holds_alternative<Dropped>(reg)) return false;
    (void)dir.take_waiting(std::get<Registration>(reg).code);
  } else if (const auto* c = std::get_if<proto::ServerRequest::Connect>(&req.value)) {
    auto result = dir.connect(id, c->code, now);
    if (std::holds_alternative<Dropped>(result)) return false;
    if (auto* grant = std::get_if<Grant>(&result)) {
      if (!dir.route(id, grant->session_id) || !dir.route(grant->host, grant->session_id))
        fuzz::fail("a granted session does not route between its peers");
      dir.lane_opened(grant->session_id);
      dir.lane_closed(grant->session_id);
    }
  } else if (const auto* k = std::get_if<proto::ServerRequest::Rekey>(&req.value)) {
    if (!dir.rekey(id, plain(k->secret))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  base::SeededRandom random{7};
  Directory dir(random);
  base::TimePoint now{};
  std::array<bool, 2> greeted{};
  std::array<bool, 2> gone{};
  auto rest = fuzz::bytes(data, size);
  for (std::size_t frame = 0; rest.size() >= proto::kFramePrefixSize; ++frame) {
    const std::size_t peer = frame % 2;
    const ConnId id = peer + 1;
    auto length = proto::frame_body_length(rest.first<proto::kFramePrefixSize>(), proto::kServerFrameLimit);
    if (!length) break;  // the server drops the peer; the input ends here
    rest = rest.subspan(proto::kFramePrefixSize);
    if (*length > rest.size()) break;
    const auto body = rest.first(*length);
    rest = rest.subspan(*length);
    now += std::chrono::seconds(5);
    if (gone[peer]) continue;
    if (!greeted[peer]) {
      auto hello = proto::decode<proto::PeerHello>(body);
      if (!hello) {
        gone[peer] = true;
        continue;
      }
      dir.hello(id, PeerInfo{hello->name, hello->os, hello->role, Address(boost::asio::ip::address_v4::loopback())},
                now);
      greeted[peer] = true;
      continue;
    }
    auto req = proto::decode_message<proto::ServerRequest>(body);
    if (req && std::holds_alternative<proto::Skipped>(*req)) continue;
    if (!req || !act(dir, id, std::get<proto::ServerRequest>(*req), now)) {
      dir.disconnected(id, now);
      gone[peer] = true;
    }
  }
  return 0;
}
