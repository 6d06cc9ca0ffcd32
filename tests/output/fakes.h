/*
 * Test doubles for the output layer. An in-memory clipboard, a key injector and a tone player each
 * record what is done to them, under their own mutex. FakeOutput installs them into the global
 * outputDeps, together with sleep, forward and save hooks that also record their calls. It writes
 * the given Settings into the shared info record, and its destructor drains beeps and puts the
 * default dependencies back. Because it writes globals, a second live FakeOutput would replace the
 * wiring of the first.
 */
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "output/beep.h"
#include "output/output.h"
#include "platform/clipboard.h"
#include "platform/key_injector.h"
#include "platform/tone_player.h"
#include "state/info.h"

namespace quillo::testing {

// A clipboard in memory that remembers what was done to it.
class FakeClipboard : public platform::Clipboard {
 public:
  std::mutex mu;
  platform::ClipboardSnapshot content;
  bool snapshotFails = false;
  bool readFails = false;
  // Each method appends its name, and the setters also append their argument. Tests can then
  // compare the exact order of clipboard operations.
  std::vector<std::string> calls;

  // Builds a snapshot with a single UTF8_STRING format, which is the only format GetString looks
  // for.
  static platform::ClipboardSnapshot text(const std::string& t) { return {{{"UTF8_STRING", t, ""}}}; }

  Result<std::string> GetString() override {
    std::lock_guard lock(mu);
    calls.push_back("GetString");
    // readFails wins over any content, which is how tests make the fallback read fail.
    if (readFails) return {{}, Error("cannot read")};
    for (auto& f : content.formats) {
      if (f.name == "UTF8_STRING") return {f.data, {}};
    }
    return {{}, Error("no text on the clipboard")};
  }
  Error SetString(const std::string& t) override {
    std::lock_guard lock(mu);
    calls.push_back("SetString:" + t);
    content = text(t);
    return {};
  }
  Error SetFiles(const std::vector<std::string>& paths) override {
    std::lock_guard lock(mu);
    // Only the first path is recorded and stored, as one file URI line, and an empty list stores
    // an empty URI list.
    calls.push_back("SetFiles:" + (paths.empty() ? std::string() : paths[0]));
    content = {{{"text/uri-list", paths.empty() ? "" : "file://" + paths[0] + "\r\n", ""}}};
    return {};
  }
  // The size argument is ignored, and snapshotFails makes the snapshot fail.
  Result<platform::ClipboardSnapshot> Snapshot(size_t) override {
    std::lock_guard lock(mu);
    calls.push_back("Snapshot");
    if (snapshotFails) return {{}, Error("too large")};
    return {content, {}};
  }
  Error Restore(const platform::ClipboardSnapshot& s) override {
    std::lock_guard lock(mu);
    calls.push_back("Restore");
    content = s;
    return {};
  }
};

class FakeKeys : public platform::KeyInjector {
 public:
  std::mutex mu;
  std::vector<platform::KeyEvent> events;
  Error SendKeys(const std::vector<platform::KeyEvent>& e) override {
    std::lock_guard lock(mu);
    events.insert(events.end(), e.begin(), e.end());
    return {};
  }
};

class FakeTone : public platform::TonePlayer {
 public:
  std::mutex mu;
  int opens = 0;
  int closes = 0;
  // Each failed open uses up one of failOpens, so later opens succeed.
  int failOpens = 0;  // this many opens fail first
  bool open = false;
  std::vector<std::vector<int16_t>> played;
  Error Open(const std::string&) override {
    std::lock_guard lock(mu);
    ++opens;
    if (failOpens > 0) {
      --failOpens;
      return Error("no sound device");
    }
    open = true;
    return {};
  }
  bool IsOpen() const override { return open; }
  Error Play(std::span<const int16_t> s) override {
    std::lock_guard lock(mu);
    played.emplace_back(s.begin(), s.end());
    return {};
  }
  void Flush() override {}
  void Close() override {
    std::lock_guard lock(mu);
    ++closes;
    open = false;
  }
};

// Output wired to fakes, and the shared record back at its defaults.
struct FakeOutput {
  std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
  std::shared_ptr<FakeKeys> keys = std::make_shared<FakeKeys>();
  std::shared_ptr<FakeTone> tone = std::make_shared<FakeTone>();
  std::mutex mu;
  std::vector<std::chrono::milliseconds> sleeps;
  std::vector<std::pair<FrameType, std::string>> forwarded;
  int saves = 0;

  explicit FakeOutput(Settings settings = {}) {
    // Only the Settings part of InfoFields is assigned, so the other fields of the shared record
    // keep their current values.
    info.Write([&](InfoFields& f) { static_cast<Settings&>(f) = settings; });
    OutputDeps d = defaultOutputDeps();
    d.clipboard = clipboard;
    d.keys = keys;
    d.tone = tone;
    d.sleep = [this](std::chrono::milliseconds ms) {
      std::lock_guard lock(mu);
      sleeps.push_back(ms);
    };
    d.forwardToOutput = [this](FrameType t, std::string_view b) {
      std::lock_guard lock(mu);
      forwarded.emplace_back(t, std::string(b));
    };
    d.saveConfig = [this] {
      std::lock_guard lock(mu);
      ++saves;
      return Error();
    };
    outputDeps() = d;
    // The sound-device flag starts cleared, so a device opened in an earlier test does not carry
    // over.
    gIsOpenSoundDevice = false;
  }
  ~FakeOutput() {
    // Queued beeps are drained before the dependencies are reset, so a beep still pending cannot
    // run once the fakes are unwired.
    waitBeeps();
    outputDeps() = defaultOutputDeps();
    gIsOpenSoundDevice = false;
  }

  // Returns an empty vector when History is unset.
  std::vector<std::string> history() {
    return info.Read([](const InfoFields& f) { return f.History.value_or(std::vector<std::string>{}); });
  }
};

}  // namespace quillo::testing
