// Audio datagrams: how much redundancy fits, what a receiver delivers after a
// loss, and what it refuses.
#include "quillet/link/paths/audio_datagram.hpp"

#include <gtest/gtest.h>

#include "quillet/base/testing/log_capture.hpp"
#include "quillet/link/crypto/testing/handshake_pair.hpp"
#include "quillet/link/paths/datagram.hpp"

namespace quillet::link::paths {
namespace {

// An audio packet of `size` bytes (at least 24): sequence, capture time, flags.
Bytes packet(std::size_t size, std::uint32_t seq, std::uint64_t capture_us = 0, std::uint8_t flags = 0) {
  // Bytes not set below keep the filler 0xA5, so packets of one size differ only in the fields the
  // caller chooses.
  Bytes p(size, 0xA5);
  p[0] = 3;
  p[1] = flags;
  p[3] = 24;
  base::store_le(p.data() + 4, seq);
  // Zero stands for "no time given": sequence 3 then gets 60,000.
  base::store_le(p.data() + 16, capture_us == 0 ? 20'000 * std::uint64_t{seq} : capture_us);
  return p;
}

// The packets of a payload, by their sizes.
std::vector<std::size_t> sizes_in(ByteView payload) {
  std::vector<std::size_t> out;
  // Each packet follows its 4-byte little-endian length. The length is not checked against the
  // payload: one that reaches past the end is still listed and then ends the loop.
  for (std::size_t at = 0; at + 4 <= payload.size();) {
    const std::size_t n = base::load_le<std::uint32_t>(payload.data() + at);
    out.push_back(n);
    at += 4 + n;
  }
  return out;
}

TEST(AudioPacking, WhatFitsBesideTheNewPacket) {
  struct Case {
    const char* name;
    std::vector<Bytes> earlier;
    Bytes now;
    std::optional<std::vector<std::size_t>> sizes;  // none: not sent
    std::size_t payload = 0;
  };
  // Each packet costs 4 bytes for its length, and a payload holds at most 967 bytes, which the
  // 9-byte header brings to 976. Packets of 300, 300 and 400 would need 1,012, so the oldest is
  // left out and 300 + 400 + 8 = 708 remain. In the fourth case the 100-byte packet would still
  // fit beside the 562 bytes, but no more than two earlier packets are carried.
  const Case cases[] = {
      {"the largest packet travels alone", {}, packet(963, 1), {{963}}, 967},
      {"one byte more is not sent", {}, packet(964, 1), std::nullopt},
      {"only the newer of two earlier packets fits", {packet(300, 1), packet(300, 2)}, packet(400, 3), {{300, 400}},
       708},
      {"two earlier packets, oldest first", {packet(100, 1), packet(200, 2), packet(300, 3)}, packet(50, 4),
       {{200, 300, 50}}, 562},
      {"a new stream forgets the history", {packet(100, 1), packet(100, 2)}, packet(100, 3, 0, 1), {{100}}, 104},
      {"so does a packet that is not audio", {packet(100, 1)}, Bytes{1, 0, 0, 24}, {{4}}, 8},
  };
  for (const auto& c : cases) {
    AudioHistory history;
    // The earlier packets are packed only to build up the history; their payloads are discarded.
    for (const auto& e : c.earlier) ASSERT_TRUE(pack_audio_payload(history, e)) << c.name;
    auto payload = pack_audio_payload(history, c.now);
    ASSERT_EQ(payload.has_value(), c.sizes.has_value()) << c.name;
    if (!payload) continue;
    EXPECT_EQ(sizes_in(*payload), *c.sizes) << c.name;
    EXPECT_EQ(payload->size(), c.payload) << c.name;
    EXPECT_TRUE(std::equal(c.now.begin(), c.now.end(), payload->end() - c.now.size())) << c.name << ": last";
  }
}

TEST(AudioPacking, AReceiverRecoversWhatALostDatagramCarried) {
  AudioHistory history;
  std::vector<Bytes> payloads;
  // With at most two earlier packets in each, the four payloads carry 1, then 1 and 2, then 1 to
  // 3, then 2 to 4.
  for (std::uint32_t seq = 1; seq <= 4; ++seq) payloads.push_back(*pack_audio_payload(history, packet(100, seq)));

  // Every datagram arrives: only the newest packet of each is delivered.
  AudioReceiveState all;
  std::deque<Bytes> got;
  // The result counts packets recovered after a loss, so it stays 0 when the older packets of a
  // payload were delivered before.
  for (const auto& p : payloads) EXPECT_EQ(parse_audio_datagram(all, p, got), 0u);
  ASSERT_EQ(got.size(), 4u);
  for (std::uint32_t i = 0; i < 4; ++i) EXPECT_EQ(base::load_le<std::uint32_t>(got[i].data() + 4), i + 1);

  // Datagrams 2 and 3 are lost: 4 brings them, oldest first, and counts them.
  AudioReceiveState lossy;
  std::deque<Bytes> some;
  EXPECT_EQ(parse_audio_datagram(lossy, payloads[0], some), 0u);
  EXPECT_EQ(parse_audio_datagram(lossy, payloads[3], some), 2u);
  std::vector<std::uint32_t> seqs;
  for (const auto& p : some) seqs.push_back(base::load_le<std::uint32_t>(p.data() + 4));
  EXPECT_EQ(seqs, (std::vector<std::uint32_t>{1, 2, 3, 4}));
  // A delivered packet has spare capacity for the seal overhead, so it can grow by that much
  // without reallocating.
  EXPECT_GE(some.back().capacity(), some.back().size() + crypto::kSealOverhead);
  // A datagram that came late delivers nothing older than what is out.
  EXPECT_EQ(parse_audio_datagram(lossy, payloads[2], some), 0u);
  EXPECT_EQ(some.size(), 4u);
}

TEST(AudioPacking, MalformedPayloadsDeliverNothing) {
  const Bytes good = *[] {
    AudioHistory h;
    return pack_audio_payload(h, packet(40, 1));
  }();
  auto with = [&](std::initializer_list<std::uint8_t> tail) {
    Bytes b = good;
    b.insert(b.end(), tail);
    return b;
  };
  // All 964 announced bytes are present, so the payload is consistent in itself and it is the
  // limit of 963 bytes per packet that refuses it.
  Bytes too_long(4, 0);
  base::store_le(too_long.data(), std::uint32_t{964});
  too_long.resize(4 + 964);
  Bytes beyond = good;
  // The length now says 41 while only 40 bytes follow.
  base::store_le(beyond.data(), std::uint32_t{41});
  const std::pair<const char*, Bytes> cases[] = {
      {"empty", {}},
      {"three bytes left over", with({0, 0, 0})},
      {"a length of 964", too_long},
      {"a length beyond the payload", beyond},
  };
  base::testing::LogCapture log("debug");
  for (const auto& [name, payload] : cases) {
    AudioReceiveState state;
    std::deque<Bytes> out;
    // One fault refuses the whole payload: with three bytes left over, the intact 40-byte packet
    // in front of them is not delivered either.
    EXPECT_EQ(parse_audio_datagram(state, payload, out), 0u) << name;
    EXPECT_TRUE(out.empty()) << name;
  }
  EXPECT_EQ(log.lines_with("dropped a malformed audio datagram").size(), std::size(cases));
  // A packet that is not audio is skipped, the rest delivered.
  AudioReceiveState state;
  std::deque<Bytes> out;
  Bytes mixed;
  // Both packets are framed by hand into one payload: 4 + 4 bytes, then 4 + 30.
  for (const Bytes& p : {Bytes{1, 0, 0, 24}, packet(30, 9)}) {
    Bytes one(4);
    base::store_le(one.data(), static_cast<std::uint32_t>(p.size()));
    mixed.insert(mixed.end(), one.begin(), one.end());
    mixed.insert(mixed.end(), p.begin(), p.end());
  }
  EXPECT_EQ(parse_audio_datagram(state, mixed, out), 0u);
  EXPECT_EQ(out.size(), 1u);
}

TEST(AudioPacking, SealedDatagramsOpenWithThePeersKey) {
  const auto key = crypto::testing::key_from_seed(3);
  crypto::SealState seal{crypto::AesGcmKey(key)};
  crypto::OpenState open{crypto::AesGcmKey(key), crypto::ReplayGuard::window()};
  AudioHistory history;
  auto payload = pack_audio_payload(history, packet(963, 1));
  ASSERT_TRUE(payload);
  auto sealed = seal_audio_datagram(seal, 77, *payload);
  ASSERT_TRUE(sealed) << sealed.error().chain_text();
  // The payload of 4 + 963 bytes and the 9-byte header reach exactly the plaintext limit of 976.
  EXPECT_EQ(sealed->size(), kDatagramLimit);
  EXPECT_EQ(base::load_le<std::uint64_t>(sealed->data()), 77u);
  EXPECT_EQ((*sealed)[8], kAudioDatagram);
  // The header is in clear, so opening starts behind it.
  auto opened = crypto::open(open, std::span(*sealed).subspan(kDatagramHeader));
  ASSERT_TRUE(opened);
  EXPECT_TRUE(std::ranges::equal(*opened, *payload));

  // 968 + 9 = 977, one byte over the plaintext limit.
  auto too_large = seal_audio_datagram(seal, 77, Bytes(968));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().message(), "datagram payload too large");
}

}  // namespace
}  // namespace quillet::link::paths
