// Arbitrary and mutated input through the reader, `skip` and the declarative
// decoders: no crash, no read past the end (the sanitizer build watches), no
// allocation out of proportion to the input. A bounded, seeded run, so that
// it is the same on every machine; its rounds are split into shards, tests of
// their own with seeds of their own, so that the work spreads over the
// machine's cores.
#include <cstdlib>
#include <new>
#include <random>

#include <gtest/gtest.h>

#include "quillet/proto/controller_msg.hpp"
#include "quillet/proto/handshake.hpp"
#include "quillet/proto/host_msg.hpp"
#include "quillet/proto/relay_msg.hpp"
#include "quillet/proto/schema_test_types.hpp"
#include "quillet/proto/test_hex.hpp"

namespace {
// Bytes allocated on this thread while `counting` is set.
thread_local bool counting = false;
thread_local std::size_t allocated = 0;
}  // namespace

// g++ pairs these replaced operators with the library's own new and warns
// about free() on its pointers; here both sides are ours.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  if (counting) allocated += n;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace quillet::proto {
namespace {

using namespace testing;

// One input through every reader; returns the bytes allocated.
std::size_t exercise(ByteView input) {
  allocated = 0;
  counting = true;
  {
    Reader r(input);
    if (r.skip()) {
      EXPECT_LE(r.position(), input.size());
    }
    (void)decode<Sample>(input);
    (void)decode<Scalars>(input);
    (void)decode<Holder>(input);
    (void)decode<Answer>(input);
    (void)decode<std::vector<View>>(input);
    (void)decode_message<Shape>(input);
    (void)decode_server_msg(input);
    (void)ControllerMsg::decode(input);
    (void)HostMsg::decode(input);
    (void)decode<ControllerIntro>(input);
    (void)decode_host_answer(input);
    (void)decode_host_verdict(input);
    (void)decode_handshake_init(input);
    (void)variant_index_position(input);
    (void)read_top_level_variant(input);
  }
  counting = false;
  return allocated;
}

// 100000 rounds in all.
constexpr int kShards = 8;
constexpr int kRounds = 100000 / kShards;  // in each shard

class CborFuzz : public ::testing::TestWithParam<int> {};

TEST_P(CborFuzz, ArbitraryAndMutatedInput) {
  const Bytes seeds[] = {
      hex("83 07 F6 42 61 62"),
      hex("85 82 01 80 01 9F 82 00 81 FA 3F 00 00 00 82 18 63 81 01 FF 82 00 81 FA 3E 80 00 00 F6"),
      hex("BF 00 09 02 40 18 20 9F 01 FF FF"),
      hex("8C 01 02 03 04 25 26 27 F5 FA 3F 00 00 00 61 78 41 00 44 01 02 03 04"),
      hex("82 01 82 05 01"),
      hex("9F 82 00 00 81 01 FF"),
      hex("5F 41 01 42 02 03 FF 7F 61 61 FF C1 1A 00 00 00 01"),
      hex("82 03 84 05 82 61 41 82 00 44 0A 00 00 01 82 00 82 44 0A 00 00 02 01 41 01"),
      hex("82 01 82 1A 00 01 E2 40 82 82 00 82 FA 3F 00 00 00 FA 3E 80 00 00 82 04 82 64 4B 65 79 41 F5"),
      hex("82 0C 81 82 04 87 07 03 82 61 61 65 62 2E 74 78 74 00 18 64 F6 1A 00 01 00 00"),
      hex("82 01 81 8B 61 68 61 6F 61 31 81 87 00 61 64 20 00 19 07 80 19 04 38 F5 00 82 00 09 02 "
          "F4 81 01 82 00 01 02"),
      hex("82 0D 81 82 00 82 01 81 83 81 61 78 00 05"),
      hex("A3 00 02 01 41 41 02 40"),
  };
  std::mt19937_64 rng(20240611 + GetParam());
  auto byte = [&] { return static_cast<std::uint8_t>(rng()); };
  std::size_t worst = 0;
  for (int i = 0; i < kRounds; ++i) {
    Bytes input;
    if (i % 4 == 0) {
      input.resize(rng() % 64);
      for (auto& b : input) b = byte();
    } else {
      input = seeds[rng() % std::size(seeds)];
      const int edits = 1 + static_cast<int>(rng() % 4);
      for (int k = 0; k < edits && !input.empty(); ++k) {
        const std::size_t at = rng() % input.size();
        switch (rng() % 4) {
          case 0: input[at] = byte(); break;
          case 1: input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), byte()); break;
          case 2: input.erase(input.begin() + static_cast<std::ptrdiff_t>(at)); break;
          // Large lengths and counts in heads.
          default: input[at] = static_cast<std::uint8_t>((byte() & 0xE0) | 0x1B); break;
        }
      }
    }
    const std::size_t used = exercise(input);
    worst = std::max(worst, used / (input.size() + 1));
    // Decoded values are built element by element: what they hold is bounded
    // by the input, whatever a head announces.
    ASSERT_LE(used, 4096 + 512 * input.size()) << to_hex(input);
  }
  RecordProperty("worst_bytes_per_input_byte", static_cast<int>(worst));
}

INSTANTIATE_TEST_SUITE_P(Shard, CborFuzz, ::testing::Range(0, kShards));

}  // namespace
}  // namespace quillet::proto
