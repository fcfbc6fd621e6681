/*
 * Pins down how a Problem appears from outside: its text, JSON and debug form, what counts as
 * equal, and how it comes out of an error or a handshake refusal. The main test walks two parallel
 * lists, the problems from every_kind() and a table of expected strings, and reads each JSON
 * string back to check the round trip. Both lists are indexed by the kind's number, so a new or
 * moved kind must change them together. Other tests cover JSON the reader refuses and errors that
 * carry no Problem.
 */
#include "quillet/proto/problem.hpp"

#include <gtest/gtest.h>

#include "quillet/proto/handshake.hpp"

namespace quillet::proto {
namespace {

using K = Problem::Kind;

// One problem per kind number, in order. Each slot is first made from its number alone; then the
// five kinds whose JSON holds more than the kind, at 0, 2, 3, 15 and 23, are replaced with
// filled-in ones. These indexes are plain numbers, so a kind inserted before them shifts the slots
// they must hit.
std::vector<Problem> every_kind() {
  std::vector<Problem> all;
  for (std::size_t i = 0; i < Problem::kKindCount; ++i) all.push_back(Problem::of(static_cast<K>(i)));
  all[0] = Problem::server_unreachable("refused");
  all[2] = Problem::incompatible(7, 5);
  // An empty detail is still written: the text keeps its trailing colon and space, the JSON its
  // empty string.
  all[3] = Problem::server_lost("");
  all[15] = Problem::peer_incompatible(2, 3);
  all[23] = Problem::failed("boom: root");
  return all;
}

TEST(Problem, TextsAndJsonOfEveryKind) {
  struct Row {
    const char* text;
    const char* json;
  };
  const Row rows[] = {
      {"can't connect to the server: refused", R"({"kind":"serverUnreachable","detail":"refused"})"},
      {"the server certificate doesn't match the pinned fingerprint", R"({"kind":"certMismatch"})"},
      {"protocol version mismatch (server 7, client 5)", R"({"kind":"incompatible","server":7,"client":5})"},
      {"lost connection to the server: ", R"({"kind":"serverLost","detail":""})"},
      {"not connected to the server yet", R"({"kind":"notConnected"})"},
      {"the control code must be 6 digits", R"({"kind":"invalidCode"})"},
      {"control code not found, or the host is offline", R"({"kind":"codeNotFound"})"},
      {"too many attempts", R"({"kind":"rateLimited"})"},
      {"the host has reached its session limit", R"({"kind":"hostBusy"})"},
      {"the server didn't answer in time", R"({"kind":"serverTimeout"})"},
      {"the host is offline, waiting for it to come back", R"({"kind":"hostOffline"})"},
      {"the host's identity changed (it was reinstalled, or someone is impersonating it)", R"({"kind":"hostKeyChanged"})"},
      {"the host requires a pairing code", R"({"kind":"pairingRequired"})"},
      {"wrong pairing code", R"({"kind":"pairingFailed"})"},
      {"the host doesn't accept pairing right now (too many wrong codes)", R"({"kind":"pairingUnavailable"})"},
      {"incompatible end-to-end protocol (host 2, this computer 3)", R"({"kind":"peerIncompatible","peer":2,"ours":3})"},
      {"the host ended the session", R"({"kind":"hostEnded"})"},
      {"the host stopped responding", R"({"kind":"hostUnresponsive"})"},
      {"the user at the host disconnected all controllers", R"({"kind":"kicked"})"},
      {"the user at the host changed the control code", R"({"kind":"codeChanged"})"},
      {"session ended", R"({"kind":"sessionEnded"})"},
      {"no such session", R"({"kind":"noSession"})"},
      {"no text on the local clipboard", R"({"kind":"noClipboardText"})"},
      {"boom: root", R"({"kind":"failed","detail":"boom: root"})"},
  };
  const auto all = every_kind();
  // Stops here on a mismatch, since the loop below indexes the rows by the size of the other list.
  ASSERT_EQ(std::size(rows), all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].text(), rows[i].text) << i;
    EXPECT_EQ(all[i].to_json_text(), rows[i].json) << i;
    auto back = Problem::from_json(nlohmann::json::parse(rows[i].json));
    ASSERT_TRUE(back) << i;
    EXPECT_EQ(*back, all[i]) << i;
  }
}

TEST(Problem, Equality) {
  EXPECT_NE(Problem::server_lost("a"), Problem::server_lost("b"));
  EXPECT_EQ(Problem::of(K::HostOffline), Problem::of(K::HostOffline));
  EXPECT_NE(Problem::incompatible(7, 5), Problem::incompatible(7, 6));
  EXPECT_NE(Problem::of(K::Kicked), Problem::of(K::CodeChanged));
  // Fields a kind does not have never count.
  Problem stray = Problem::of(K::HostOffline);
  stray.detail = "x";
  EXPECT_EQ(stray, Problem::of(K::HostOffline));
}

TEST(Problem, DebugForm) {
  EXPECT_EQ(Problem::of(K::HostBusy).debug_text(), "HostBusy");
  EXPECT_EQ(Problem::incompatible(7, 5).debug_text(), "Incompatible { server: 7, client: 5 }");
  EXPECT_EQ(Problem::failed("x").debug_text(), "Failed { detail: \"x\" }");
}

TEST(Problem, JsonReaderRefusesOtherShapes) {
  // In turn: an unknown kind, a missing detail, a missing client, 70000 where 16 bits hold at most
  // 65535, a bare string instead of an object, and a number as detail.
  for (const char* text : {R"({"kind":"nope"})", R"({"kind":"failed"})", R"({"kind":"incompatible","server":7})",
                           R"({"kind":"incompatible","server":70000,"client":1})", R"("failed")",
                           R"({"kind":"serverLost","detail":3})"})
    EXPECT_FALSE(Problem::from_json(nlohmann::json::parse(text))) << text;
}

TEST(Problem, ErrorCarrier) {
  // The added context goes in front of the text but does not hide the Problem inside.
  const base::Error carried = Problem::of(K::PairingRequired).to_error().context("connecting");
  EXPECT_EQ(Problem::from_error(carried), Problem::of(K::PairingRequired));
  EXPECT_EQ(carried.chain_text(), "connecting: the host requires a pairing code");
  // With no Problem inside, the whole chain of texts becomes the detail of a Failed.
  const base::Error plain = base::Error("root").context("outer");
  EXPECT_EQ(Problem::from_error(plain), Problem::failed("outer: root"));
}

TEST(Problem, FromHandshakeRefusal) {
  using P = HandshakePattern;
  using R = HandshakeRefusal;
  // The pattern matters: UnknownKey gives HostKeyChanged under Known but a general Failed under
  // Pairing.
  EXPECT_EQ(Problem::from_handshake_refusal(R::UnknownKey, P::Known), Problem::of(K::HostKeyChanged));
  EXPECT_EQ(Problem::from_handshake_refusal(R::UnknownKey, P::Pairing),
            Problem::failed("end-to-end handshake failed: UnknownKey"));
  EXPECT_EQ(Problem::from_handshake_refusal(R::Unsupported, P::Known),
            Problem::failed("end-to-end handshake failed: Unsupported"));
  EXPECT_EQ(Problem::from_handshake_refusal(R::PairingFailed, P::First), Problem::of(K::PairingFailed));
  // A number without a name still gives a readable text.
  EXPECT_EQ(Problem::from_handshake_refusal(static_cast<R>(9), P::First),
            Problem::failed("end-to-end handshake failed: Unknown(9)"));
}

}  // namespace
}  // namespace quillet::proto
