#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/error.h"

namespace quillo::platform {

// Plays 16-bit PCM at 44,100 samples per second on two channels.
class TonePlayer {
 public:
  virtual ~TonePlayer() = default;
  virtual Error Open(const std::string& device) = 0;
  virtual bool IsOpen() const = 0;
  // Plays the samples on both channels and returns once they have been played.
  virtual Error Play(std::span<const int16_t> samples) = 0;
  // Lets anything still queued play out.
  virtual void Flush() = 0;
  virtual void Close() = 0;
};

std::shared_ptr<TonePlayer> makeSystemTonePlayer();

inline constexpr int kToneSampleRate = 44100;

}  // namespace quillo::platform
