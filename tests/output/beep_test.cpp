/*
 * Checks the samples beepSamples builds and how PlayBeep handles the device through a fake output.
 * The fake counts opens and closes and records each played buffer. A failed open means silence,
 * the next beep opens again, and closeSoundDevice closes only once.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "app/lifecycle.h"
#include "output/beep.h"
#include "tests/output/fakes.h"

namespace quillo {
namespace {

TEST(BeepSamples, ToneThenFadeTowardZero) {
  const auto s = beepSamples(10, 100, 1, 528.0);
  ASSERT_EQ(s.size(), 4410u);
  EXPECT_EQ(s[0], 0);
  EXPECT_EQ(s[1], 690);
  // Before sample 3386 each value is trunc(3276.7·sin(i·528)); for i = 1 this gives 690.
  for (int i : {2, 100, 3385}) EXPECT_EQ(s[i], static_cast<int16_t>(std::trunc(3276.7 * std::sin(i * 528.0)))) << i;
  // From sample 3386 on each value steps by 31 toward zero, then stays within 31 of it.
  for (size_t i = 3386; i < s.size(); ++i) {
    const int prev = s[i - 1];
    EXPECT_EQ(s[i], prev > 0 ? prev - 31 : prev + 31) << i;
  }
  // The peak is at most 3276, and 3276/31 is under 106 steps, so 200 steps always reach the band
  // around zero.
  for (size_t i = 3386 + 200; i < s.size(); ++i) EXPECT_LE(std::abs(s[i]), 31) << i;
  int peak = 0;
  for (size_t i = 0; i < 3386; ++i) peak = std::max(peak, std::abs(int(s[i])));
  EXPECT_LE(peak, 3276);
  EXPECT_GT(peak, 3200);
}

TEST(BeepSamples, RepetitionsAddSilenceAndShortTonesHaveNoFade) {
  EXPECT_EQ(beepSamples(10, 100, 2, 528.0).size(), 4410u + 8820u);
  const auto tiny = beepSamples(100, 10, 1, 528.0);  // 441 samples: fade of one
  ASSERT_EQ(tiny.size(), 441u);
  EXPECT_EQ(tiny[439], static_cast<int16_t>(std::trunc(32767 * std::sin(439 * 528.0))));
}

TEST(PlayBeep, OpensOnceRetriesAfterFailureAndClosesAtExit) {
  testing::FakeOutput out;
  // Only the first open fails, so opens ends at 2: the failed one, then one open reused for both
  // beeps.
  out.tone->failOpens = 1;
  PlayBeep(false);  // the device cannot be opened: silence
  EXPECT_FALSE(gIsOpenSoundDevice);
  EXPECT_TRUE(out.tone->played.empty());
  PlayBeep(true);
  PlayBeep(true);
  waitBeeps();
  EXPECT_TRUE(gIsOpenSoundDevice);
  EXPECT_EQ(out.tone->opens, 2);
  ASSERT_EQ(out.tone->played.size(), 2u);
  EXPECT_EQ(out.tone->played[0].size(), 4410u);
  EXPECT_EQ(out.tone->played[0][1], 690);

  closeSoundDevice();
  EXPECT_FALSE(gIsOpenSoundDevice);
  EXPECT_EQ(out.tone->closes, 1);
  // With the device already closed, the second call does nothing and closes stays 1.
  closeSoundDevice();
  EXPECT_EQ(out.tone->closes, 1);
}

}  // namespace
}  // namespace quillo
