#include "quillet/app/host/audio/silence_gate.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quillet::audio {
namespace {

TEST(SilenceGate, SendsFifteenSilentFramesAfterSoundThenNothingUntilTheNextSound) {
  SilenceGate gate;
  // Silence before any sound is never sent.
  EXPECT_FALSE(gate.admit(true).send);
  auto first = gate.admit(false);
  EXPECT_TRUE(first.send && first.start);
  auto more = gate.admit(false);
  EXPECT_TRUE(more.send && !more.start);
  for (int i = 1; i <= 15; ++i) {
    auto d = gate.admit(true);
    EXPECT_TRUE(d.send && !d.start) << i;
  }
  EXPECT_FALSE(gate.admit(true).send);  // the 16th
  EXPECT_FALSE(gate.active());
  EXPECT_FALSE(gate.admit(true).send);
  auto again = gate.admit(false);
  EXPECT_TRUE(again.send && again.start);
  // Sound inside the 15 keeps the gate open and starts the count again.
  for (int i = 0; i < 10; ++i) (void)gate.admit(true);
  EXPECT_FALSE(gate.admit(false).start);
  for (int i = 0; i < 15; ++i) EXPECT_TRUE(gate.admit(true).send);
}

TEST(SilenceGate, SilenceIsEverySampleWithinTwoToTheMinus15) {
  std::vector<float> frame(1920, 0x1p-15F);
  frame[7] = -0x1p-15F;
  EXPECT_TRUE(is_silent(frame));
  frame[1919] = 0x1.1p-15F;
  EXPECT_FALSE(is_silent(frame));
}

}  // namespace
}  // namespace quillet::audio
