#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "platform/tone_player.h"

namespace quillo {

// Whether this process has opened the sound device.
extern std::atomic<bool> gIsOpenSoundDevice;

// The acknowledgement beep. true: on a task of its own, returning at once.
void PlayBeep(bool async);
// Opens the device if needed and plays one beep on the calling task.
void PlayBeep_();
// Builds the tone and plays it count times, then flushes the player.
void playBeep2(platform::TonePlayer& player, int volume, int durationMs, int count, double step);
// The samples of one repetition (tone, fade and the pause between repetitions).
std::vector<int16_t> beepSamples(int volume, int durationMs, int count, double step);
// Closes the device at exit when it was opened.
void closeSoundDevice();
// Waits until every beep started so far has finished.
void waitBeeps();

}  // namespace quillo
