/*
 * Synthesises a short sine tone and plays it through the tone player from outputDeps, opening the
 * device on first use under openMu. Asynchronous beeps run on a two-thread pool and are counted in
 * pending, so waitBeeps can block until every one has finished.
 */
#include "output/beep.h"

#include <cmath>
#include <condition_variable>
#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "output/output.h"

namespace quillo {

std::atomic<bool> gIsOpenSoundDevice{false};

namespace {

std::mutex openMu;

// Beeps started and not yet finished.
std::mutex pendingMu;
std::condition_variable pendingDone;
int pending = 0;

boost::asio::thread_pool& beepPool() {
  static boost::asio::thread_pool pool(2);
  return pool;
}

}  // namespace

std::vector<int16_t> beepSamples(int volume, int durationMs, int count, double step) {
  // The sample count scales with the player's rate. The 1024-sample fade is used only when the
  // tone has at least that many samples; otherwise the fade is a single sample.
  const int samples = static_cast<int>(durationMs / 1000.0 * platform::kToneSampleRate);
  const int rest = count > 1 ? 8820 : 0;  // 200 ms of silence between repetitions
  const int fade = samples >= 1024 ? 1024 : 1;
  // volume is a percentage of full 16-bit scale: 10 gives an amplitude of 3276.7, truncated per
  // sample.
  const double amplitude = volume / 100.0 * 32767;
  std::vector<int16_t> buffer(static_cast<size_t>(samples + rest));
  int prev = 0;
  for (int i = 0; i < samples + rest; ++i) {
    int value;
    if (i < samples - fade) {
      value = static_cast<int>(std::trunc(amplitude * std::sin(i * step)));
    } else {
      // From the fade on, including the pause, each sample moves 31 from the previous one toward
      // zero instead of following the sine.
      value = prev > 0 ? prev - 31 : prev + 31;
    }
    buffer[static_cast<size_t>(i)] = static_cast<int16_t>(value);
    prev = value;
  }
  return buffer;
}

void playBeep2(platform::TonePlayer& player, int volume, int durationMs, int count, double step) {
  const std::vector<int16_t> buffer = beepSamples(volume, durationMs, count, step);
  for (int i = 0; i < count; ++i) {
    // A true result from Play ends the repetitions early; Flush runs either way.
    if (player.Play(buffer)) break;
  }
  player.Flush();
}

void PlayBeep_() {
  auto player = outputDeps().tone;
  if (!player) return;
  {
    std::lock_guard lock(openMu);
    // A device that cannot be opened means silence; the next beep tries again.
    if (!gIsOpenSoundDevice && !player->Open("default")) gIsOpenSoundDevice = true;
    if (!gIsOpenSoundDevice) return;
  }
  playBeep2(*player, 10, 100, 1, 528.0);
}

void PlayBeep(bool async) {
  if (!async) {
    PlayBeep_();
    return;
  }
  {
    std::lock_guard lock(pendingMu);
    // The count rises before posting, so a waitBeeps call made right after PlayBeep already waits
    // for this beep.
    ++pending;
  }
  boost::asio::post(beepPool(), [] {
    PlayBeep_();
    std::lock_guard lock(pendingMu);
    // Only the last outstanding beep wakes the waiters.
    if (--pending == 0) pendingDone.notify_all();
  });
}

void closeSoundDevice() {
  std::lock_guard lock(openMu);
  if (!gIsOpenSoundDevice) return;
  if (auto player = outputDeps().tone) player->Close();
  // The flag is cleared under the same lock, so the next beep opens the device again.
  gIsOpenSoundDevice = false;
}

void waitBeeps() {
  std::unique_lock lock(pendingMu);
  pendingDone.wait(lock, [] { return pending == 0; });
}

}  // namespace quillo
