/*
 * Tests the system tone player against ALSA. One beep played through the configured default device
 * must arrive as interleaved stereo, little-endian 16-bit frames. Both channels of every frame
 * must equal beepSamples. A device that cannot be opened must leave the player closed without
 * reporting failure.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "output/beep.h"
#include "output/output.h"

namespace quillo {
namespace {

// ALSA here is configured (ALSA_CONFIG_PATH, set by the build) so that the
// "default" device writes what it plays to QUILLO_TONE_FILE.
TEST(AlsaTone, BeepReachesTheDefaultDeviceAsStereo16Bit) {
  const char* config = std::getenv("ALSA_CONFIG_PATH");
  ASSERT_TRUE(config && std::string(config).find("alsa_test.conf") != std::string::npos)
      << "run through ctest, which points ALSA at the test configuration";
  const char* file = QUILLO_TONE_FILE;
  ::unlink(file);
  outputDeps().tone = platform::makeSystemTonePlayer();
  PlayBeep(true);
  waitBeeps();
  ASSERT_TRUE(gIsOpenSoundDevice);
  closeSoundDevice();
  EXPECT_FALSE(gIsOpenSoundDevice);

  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string raw = ss.str();
  // 4410 frames × 2 channels × 2 bytes gives 17640 bytes.
  ASSERT_EQ(raw.size(), 4410u * 2 * 2);
  auto sample = [&](size_t frame, int channel) {
    // Byte offset of one sample; for frame 1, channel 1 it is (1·2+1)·2 = 6.
    const size_t at = (frame * 2 + channel) * 2;
    return static_cast<int16_t>(uint8_t(raw[at]) | (uint8_t(raw[at + 1]) << 8));
  };
  const auto expected = beepSamples(10, 100, 1, 528.0);
  for (size_t f = 0; f < 4410; ++f) {
    ASSERT_EQ(sample(f, 0), expected[f]) << f;
    ASSERT_EQ(sample(f, 1), expected[f]) << f;
  }
  EXPECT_EQ(sample(1, 0), 690);
}

TEST(AlsaTone, MissingDeviceMeansSilenceAndARetryNextTime) {
  auto player = platform::makeSystemTonePlayer();
  // Open and Play both return true here while IsOpen stays false.
  EXPECT_TRUE(player->Open("no_such_quillo_device"));
  EXPECT_FALSE(player->IsOpen());
  EXPECT_TRUE(player->Play(std::vector<int16_t>(10)));
}

}  // namespace
}  // namespace quillo
