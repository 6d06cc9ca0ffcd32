#include <alsa/asoundlib.h>

#include <mutex>
#include <vector>

#include "platform/tone_player.h"

namespace quillo::platform {
namespace {

// ALSA playback, 16-bit little-endian, interleaved stereo. One stream is
// shared by every caller; its calls are serialised here because an ALSA
// handle is not safe to use from two threads at once.
class AlsaTonePlayer : public TonePlayer {
 public:
  ~AlsaTonePlayer() override { Close(); }

  Error Open(const std::string& device) override {
    std::lock_guard lock(mu_);
    if (pcm_) return {};
    snd_pcm_t* pcm = nullptr;
    int rc = snd_pcm_open(&pcm, device.c_str(), SND_PCM_STREAM_PLAYBACK, 0);
    if (rc < 0) return Error(std::string("sound device: ") + snd_strerror(rc));
    rc = snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 2, kToneSampleRate, 1,
                            100000);
    if (rc < 0) {
      snd_pcm_close(pcm);
      return Error(std::string("sound device: ") + snd_strerror(rc));
    }
    pcm_ = pcm;
    return {};
  }

  bool IsOpen() const override {
    std::lock_guard lock(mu_);
    return pcm_ != nullptr;
  }

  Error Play(std::span<const int16_t> samples) override {
    std::vector<int16_t> frames(samples.size() * 2);
    for (size_t i = 0; i < samples.size(); ++i) frames[2 * i] = frames[2 * i + 1] = samples[i];
    std::lock_guard lock(mu_);
    if (!pcm_) return Error("sound device not open");
    size_t done = 0;
    while (done < samples.size()) {
      snd_pcm_sframes_t n = snd_pcm_writei(pcm_, frames.data() + 2 * done, samples.size() - done);
      if (n < 0) {
        n = snd_pcm_recover(pcm_, static_cast<int>(n), 1);
        if (n < 0) return Error(std::string("sound output: ") + snd_strerror(static_cast<int>(n)));
        continue;
      }
      done += static_cast<size_t>(n);
    }
    // Returns once the block has been heard, then readies the stream for the next one.
    snd_pcm_drain(pcm_);
    snd_pcm_prepare(pcm_);
    return {};
  }

  void Flush() override {
    std::lock_guard lock(mu_);
    if (!pcm_) return;
    snd_pcm_drain(pcm_);
    snd_pcm_prepare(pcm_);
  }

  void Close() override {
    std::lock_guard lock(mu_);
    if (!pcm_) return;
    snd_pcm_close(pcm_);
    pcm_ = nullptr;
  }

 private:
  mutable std::mutex mu_;
  snd_pcm_t* pcm_ = nullptr;
};

}  // namespace

std::shared_ptr<TonePlayer> makeSystemTonePlayer() { return std::make_shared<AlsaTonePlayer>(); }

}  // namespace quillo::platform
