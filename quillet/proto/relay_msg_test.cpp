/*
 * Checks the relay messages against exact CBOR bytes, both written and read. Bytes are given as
 * hex: from_hex decodes a single type, while server_msg takes the path of a received frame body,
 * which can also yield a skip. Much of it is about version differences: optional fields may be
 * left out or null and extra ones may follow, while an unknown variant is skipped, absorbed by an
 * optional field or refused, depending on where it stands.
 */
#include "quillet/proto/relay_msg.hpp"

#include <gtest/gtest.h>

#include "quillet/proto/frame.hpp"
#include "quillet/proto/test_hex.hpp"

namespace quillet::proto {
namespace {

using testing::hex;
using testing::to_hex;

RelaySecret secret_of(std::uint8_t fill) {
  std::array<std::uint8_t, 16> b;
  b.fill(fill);
  return RelaySecret(std::span<const std::uint8_t, 16>(b));
}

template <class T>
Decoded<T> from_hex(std::string_view text) {
  // Held in a local so that the bytes outlive the view; the decoded value owns copies of its
  // strings and byte strings.
  const Bytes b = hex(text);
  return decode<T>(ByteView(b));
}

Decoded<Received<ServerMsg>> server_msg(std::string_view text) {
  const Bytes b = hex(text);
  return decode_server_msg(b);
}

TEST(RelayMessages, HostHelloAndRegisterInOneWrite) {
  Bytes buf;
  // The version keeps its default of 10, the 0A in the bytes. The frame starts with the body
  // length, 8, in four bytes with the lowest first, so the hello takes 12 bytes and the Register
  // frame begins at offset 12.
  encode_peer_hello_frame(buf, PeerHello{.role = PeerRole::Host, .name = "PC", .os = "W"});
  EXPECT_EQ(to_hex(buf), "08 00 00 00 84 0A 00 62 50 43 61 57");
  ServerRequest{ServerRequest::Register{std::nullopt, true, false}}.encode_frame(buf);
  // The missing credentials become null (F6), because the two fields after them must keep their
  // positions.
  EXPECT_EQ(to_hex(ByteView(buf).subspan(12)), "06 00 00 00 82 01 83 F6 F5 F4");
}

TEST(RelayMessages, RequestForms) {
  EXPECT_EQ(to_hex(encode_to_bytes(ServerRequest{ServerRequest::Rekey{secret_of(0xAA)}})),
            "82 04 81 50 " + to_hex(Bytes(16, 0xAA)));
  // 123456 is 0x1E240, too large for two bytes, so it takes the four-byte form after 1A.
  EXPECT_EQ(to_hex(encode_to_bytes(
                ServerRequest{ServerRequest::Connect{5, 123456, std::nullopt, {0x01}}})),
            "82 02 84 05 1A 00 01 E2 40 F6 41 01");
  // A variant without fields still writes an empty array, as the reader insists on a two-element
  // enum.
  EXPECT_EQ(to_hex(encode_to_bytes(ServerRequest{ServerRequest::Reserved{}})), "82 03 80");
  const ServerRequest with_credentials{
      ServerRequest::Register{Credentials{123456, secret_of(1)}, true, true}};
  // Nine bytes reach to the end of the code, just before the secret.
  EXPECT_EQ(to_hex(ByteView(encode_to_bytes(with_credentials)).first(9)),
            "82 01 83 82 1A 00 01 E2 40");
  // The whole credentials field is marked redacted, so the code is hidden along with the secret.
  EXPECT_EQ(to_text(with_credentials),
            "Register { credentials: [redacted], persistent: true, rekey: true }");
}

TEST(RelayMessages, ServerHello) {
  // The extra field left out, then null, then 7 followed by an unknown third field, which is
  // skipped.
  for (const char* ok : {"81 0A", "82 0A F6", "83 0A 07 61 78"}) {
    auto v = from_hex<ServerHello>(ok);
    ASSERT_TRUE(v) << ok;
    EXPECT_EQ(v->version, 10);
  }
  EXPECT_EQ(from_hex<ServerHello>("83 0A 07 61 78")->extra, 7u);
  // An optional field absorbs an unknown variant but not a wrong type.
  EXPECT_EQ(from_hex<ServerHello>("82 0A 61 78").error().kind, DecodeError::Kind::TypeMismatch);
  EXPECT_EQ(from_hex<ServerHello>("80").error().text(),
            "missing value at index 0 (ServerHello::version) in map or array starting at position 0");
}

TEST(RelayMessages, ConnectResult) {
  for (const char* bytes : {"82 02 81 05", "82 02 82 05 F6"}) {
    auto v = server_msg(bytes);
    ASSERT_TRUE(v) << bytes;
    const auto& r = std::get<ServerMsg::ConnectResult>(std::get<ServerMsg>(*v).value);
    EXPECT_EQ(r.req_id, 5u);
    EXPECT_FALSE(r.grant);
  }
  EXPECT_NE(server_msg("82 02 80").error().text().find("ServerMsg::ConnectResult::req_id"),
            std::string::npos);

  // A grant whose observed address is of a newer variant: no grant, no error.
  const std::string grant_prefix = "82 02 82 05 85 01 61 68 61 6F 50 " + to_hex(Bytes(16, 0x11));
  // SocketAddr knows variants 0 and 1, so 2 fails inside the grant. The optional grant field then
  // rewinds to the grant's first byte and skips it whole.
  auto newer = server_msg(grant_prefix + " 82 02 80");
  ASSERT_TRUE(newer) << newer.error().text();
  EXPECT_FALSE(std::get<ServerMsg::ConnectResult>(std::get<ServerMsg>(*newer).value).grant);

  auto granted = server_msg(grant_prefix + " 82 00 82 44 0A 00 00 02 01");
  ASSERT_TRUE(granted) << granted.error().text();
  const auto& result = std::get<ServerMsg::ConnectResult>(std::get<ServerMsg>(*granted).value);
  ASSERT_TRUE(result.grant);
  EXPECT_EQ(result.grant->host_name, "h");
  EXPECT_EQ(result.reason, std::nullopt);
  EXPECT_EQ(to_text(std::get<ServerMsg>(*granted)),
            "ConnectResult { req_id: 5, grant: Some(SessionGrant { session_id: 1, host_name: \"h\", "
            "host_os: \"o\", resume: [redacted], observed: 10.0.0.2:1 }), reason: None }");

  // Refused with a reason; a reader that knows two fields would skip it.
  auto refused = server_msg("82 02 83 05 F6 03");
  ASSERT_TRUE(refused);
  EXPECT_EQ(std::get<ServerMsg::ConnectResult>(std::get<ServerMsg>(*refused).value).reason, 3u);
  EXPECT_EQ(to_hex(encode_to_bytes(ServerMsg{ServerMsg::ConnectResult{5, std::nullopt, 3}})),
            "82 02 83 05 F6 03");

  // 4F announces 15 bytes instead of 16. It is at position 6, after 85, 01 and two strings of two
  // bytes each.
  auto short_resume = from_hex<SessionGrant>("85 01 61 68 61 6F 4F " + to_hex(Bytes(15, 0)) +
                                             " 82 00 82 44 0A 00 00 02 01");
  EXPECT_EQ(short_resume.error().text(),
            "decode error at position 6: byte slice length does not match expected array length");
}

TEST(RelayMessages, Incoming) {
  // The peer's ip stands directly after its variant number (82 00 44), while a socket address has
  // a record of ip and port there (82 00 82 44).
  auto v = server_msg("82 03 84 05 82 61 41 82 00 44 0A 00 00 01 82 00 82 44 0A 00 00 02 01 41 01");
  ASSERT_TRUE(v) << v.error().text();
  const auto& msg = std::get<ServerMsg>(*v);
  const auto& in = std::get<ServerMsg::Incoming>(msg.value);
  EXPECT_EQ(in.session_id, 5u);
  EXPECT_EQ(in.peer, (Peer{"A", IpAddr{IpAddr::V4{{10, 0, 0, 1}}}}));
  EXPECT_EQ(in.observed, (SocketAddr{SocketAddrV4{{10, 0, 0, 2}, 1}}));
  EXPECT_EQ(in.init, Bytes{0x01});
  EXPECT_EQ(to_text(msg),
            "Incoming { session_id: 5, peer: Peer { name: \"A\", ip: 10.0.0.1 }, observed: "
            "10.0.0.2:1, init: [1] }");

  // IPv6 observed address with port 0, empty init.
  const std::string v6 = "82 01 82 50 " + to_hex(hex("00000000000000000000000000000001")) + " 00";
  auto six = server_msg("82 03 84 05 82 61 41 82 00 44 0A 00 00 01 " + v6 + " 40");
  ASSERT_TRUE(six) << six.error().text();
  const auto& in6 = std::get<ServerMsg::Incoming>(std::get<ServerMsg>(*six).value);
  EXPECT_EQ(socket_addr_text(in6.observed), "[::1]:0");
  EXPECT_TRUE(in6.init.empty());

  // The peer's ip of an unknown variant: no optional field absorbs it.
  auto bad = server_msg("82 03 84 05 82 61 41 82 02 44 0A 00 00 01 82 00 82 44 0A 00 00 02 01 41 01");
  ASSERT_FALSE(bad);
  // Counted from 0, the bytes 82 03 84 05 82 61 41 82 put the unknown 02 at position 8. The
  // message's own variant number is at position 1, so decode_message reports an error and not a
  // skip.
  EXPECT_EQ(bad.error().text(),
            "decode error at position 8: unknown enum variant 2 at position 8: an unknown variant "
            "where the protocol doesn't allow skipping (see quillet_proto::cbor)");

  // A newer Peer field is skipped.
  auto peer = from_hex<Peer>("83 61 41 82 00 44 0A 00 00 01 F5");
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->name, "A");
}

TEST(RelayMessages, UnknownTopLevelVariantsAreSkipped) {
  // The known numbers run from 1 to 5; 0 and 6 are the neighbours on either side.
  EXPECT_EQ(std::get<Skipped>(server_msg("82 00 80").value()).variant, 0);
  EXPECT_EQ(std::get<Skipped>(server_msg("82 06 82 01 02").value()).variant, 6);
  auto registered = server_msg("82 01 82 1A 00 01 E2 40 50 " + to_hex(Bytes(16, 7)));
  ASSERT_TRUE(registered);
  EXPECT_EQ(to_text(std::get<ServerMsg>(*registered)),
            "Registered { code: 123456, secret: [redacted], session_only: None }");
  // A relay that keeps the code only while the host is connected says so in
  // a third field; a reader that knows two skips it.
  auto session_only = server_msg("82 01 83 1A 00 01 E2 40 50 " + to_hex(Bytes(16, 7)) + " F5");
  ASSERT_TRUE(session_only);
  EXPECT_EQ(std::get<ServerMsg::Registered>(std::get<ServerMsg>(*session_only).value).session_only, true);
  EXPECT_EQ(to_hex(encode_to_bytes(ServerMsg{ServerMsg::Registered{123456, secret_of(7), true}})),
            "82 01 83 1A 00 01 E2 40 50 " + to_hex(Bytes(16, 7)) + " F5");
  auto rekeyed = server_msg("82 05 81 50 " + to_hex(Bytes(16, 7)));
  EXPECT_EQ(to_text(std::get<ServerMsg>(rekeyed.value())), "Rekeyed { secret: [redacted] }");
  EXPECT_EQ(to_text(std::get<ServerMsg>(server_msg("82 04 81 19 01 00").value())),
            "HostOnline { code: 256 }");
}

TEST(RelayMessages, SocketAddressLists) {
  // 9F opens an array without a length and FF closes it. 19 01 BB is port 443.
  auto v = from_hex<std::vector<SocketAddr>>("9F 82 00 82 44 0A 00 00 01 19 01 BB FF");
  ASSERT_TRUE(v);
  ASSERT_EQ(v->size(), 1u);
  EXPECT_EQ(to_hex(encode_to_bytes((*v)[0])), "82 00 82 44 0A 00 00 01 19 01 BB");
  EXPECT_EQ(to_hex(encode_to_bytes(IpAddr{IpAddr::V4{{10, 0, 0, 1}}})), "82 00 44 0A 00 00 01");
  // The one-element array ends before the required port, and the error names that field.
  EXPECT_NE(from_hex<SocketAddr>("82 00 81 44 0A 00 00 01").error().text().find("SocketAddrV4::port"),
            std::string::npos);
}

}  // namespace
}  // namespace quillet::proto
