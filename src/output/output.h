#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "platform/clipboard.h"
#include "platform/key_injector.h"
#include "platform/tone_player.h"

namespace quillo {

// The kind of a WebSocket frame, kept so a forwarded frame goes out as it came in.
enum class FrameType { Text = 1, Binary = 2 };

// What desktop output reaches outside itself. installOutput() fills it with the
// desktop's parts; tests put fakes in.
struct OutputDeps {
  std::shared_ptr<platform::Clipboard> clipboard;
  std::shared_ptr<platform::KeyInjector> keys;
  std::shared_ptr<platform::TonePlayer> tone;
  // The pauses around the paste keystroke.
  std::function<void(std::chrono::milliseconds)> sleep;
  // Writes a frame to the local output socket; does nothing while none is connected.
  std::function<void(FrameType, std::string_view)> forwardToOutput;
  // Writes the configuration file.
  std::function<Error()> saveConfig;
  // Encrypts bytes for the phone, one base64 text per piece; nothing while no
  // phone key is held.
  std::function<std::optional<std::vector<std::string>>(std::string_view)> EncrpytBytesToBase64;
  // Where temporary image files go.
  std::function<Result<std::string>()> tempDir;
  // The wall clock used for image file names.
  std::function<std::chrono::system_clock::time_point()> now;
  // An earlier clipboard larger than this is put back as text only.
  size_t snapshotLimit = 64u << 20;
  // Pictures with more pixels are refused rather than decoded.
  uint64_t maxImagePixels = 100'000'000;
};

OutputDeps& outputDeps();
// Default parts: real sleeps, the configuration file, the user's temporary
// directory; no clipboard, keys or sound; nothing forwarded or encrypted.
OutputDeps defaultOutputDeps();

// Connects desktop output to the desktop and to the program's shutdown.
void installOutput();

}  // namespace quillo
