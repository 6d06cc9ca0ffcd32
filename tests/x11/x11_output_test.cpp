// Desktop output against a real X server (Xvfb in the test script): our
// clipboard owner, XTEST keystrokes, and other X clients that hold, read and
// paste from the CLIPBOARD selection.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <xcb/xcb.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "common/base64.h"
#include "output/image_output.h"
#include "output/output.h"
#include "output/png_codec.h"
#include "output/text_output.h"
#include "platform/linux/x11_clipboard.h"

namespace quillo {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 10s;  // bound for events that normally come at once

// One key event as the focus window received it; state holds the modifier mask the server reports
// with the event.
struct KeySeen {
  bool press;
  uint8_t keycode;
  uint16_t state;
};

// A small X application with the keyboard focus. Ctrl+V makes it paste: it
// calls onPaste, which reads the clipboard as the application would.
class FocusWindow {
 public:
  // Connects its own X client, creates and maps a 200x50 window that listens for key and structure
  // events, gives it the input focus and starts a thread that records keys. The constructor blocks
  // until the window is mapped.
  explicit FocusWindow(std::function<void()> onPaste) : onPaste_(std::move(onPaste)) {
    conn_ = xcb_connect(nullptr, nullptr);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    win_ = xcb_generate_id(conn_);
    const uint32_t mask = XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, win_, screen->root, 0, 0, 200, 50, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_EVENT_MASK, &mask);
    xcb_map_window(conn_, win_);
    xcb_flush(conn_);
    // The input focus can only be set on a viewable window, so events are consumed until the
    // MapNotify arrives.
    while (xcb_generic_event_t* ev = xcb_wait_for_event(conn_)) {
      // The mask drops the high bit that X sets on events sent by other clients.
      const bool mapped = (ev->response_type & 0x7f) == XCB_MAP_NOTIFY;
      std::free(ev);
      if (mapped) break;
    }
    xcb_set_input_focus(conn_, XCB_INPUT_FOCUS_POINTER_ROOT, win_, XCB_CURRENT_TIME);
    auto* focus = xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr);
    // The focus is read back rather than assumed, and tests assert focused() before relying on
    // keystrokes reaching this window.
    focused_ = focus && focus->focus == win_;
    std::free(focus);
    // The read end of the pipe wakes the event thread's poll so that the destructor can stop it.
    [[maybe_unused]] int rc = ::pipe(stop_);
    thread_ = std::thread([this] { loop(); });
  }

  ~FocusWindow() {
    // Writing one byte makes the stop fd readable. The thread returns and is joined before the
    // connection it polls is closed.
    [[maybe_unused]] ssize_t n = ::write(stop_[1], "x", 1);
    thread_.join();
    ::close(stop_[0]);
    ::close(stop_[1]);
    xcb_disconnect(conn_);
  }

  bool focused() const { return focused_; }

  // Returns a copy taken under the lock, because the event thread keeps appending.
  std::vector<KeySeen> keys() {
    std::lock_guard lock(mu_);
    return keys_;
  }

  // The symbol the server's keyboard map gives a keycode without modifiers.
  uint32_t keysym(uint8_t keycode) {
    // Asks for the mapping of one keycode. The first keysym of the row is the one without
    // modifiers, and 0 is returned when the reply fails.
    auto* map = xcb_get_keyboard_mapping_reply(conn_, xcb_get_keyboard_mapping(conn_, keycode, 1), nullptr);
    uint32_t sym = map ? xcb_get_keyboard_mapping_keysyms(map)[0] : 0;
    std::free(map);
    return sym;
  }

 private:
  void loop() {
    for (;;) {
      // Blocks without a timeout until either the stop pipe or the X connection has input.
      pollfd fds[2] = {{stop_[0], POLLIN, 0}, {xcb_get_file_descriptor(conn_), POLLIN, 0}};
      ::poll(fds, 2, -1);
      if (fds[0].revents) return;
      // One read from the socket can queue several events, so every queued event is handled before
      // polling again.
      while (xcb_generic_event_t* ev = xcb_poll_for_event(conn_)) {
        const uint8_t type = ev->response_type & 0x7f;
        if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
          auto* k = reinterpret_cast<xcb_key_press_event_t*>(ev);
          {
            std::lock_guard lock(mu_);
            keys_.push_back({type == XCB_KEY_PRESS, k->detail, k->state});
          }
          // X reports the modifiers held before the event, so the Control press itself does not
          // trigger this, but the V press with Control held does. onPaste_ runs on this thread and
          // fires again for any later press made with Control held, which is why the callbacks
          // guard themselves with a once flag.
          if (type == XCB_KEY_PRESS && (k->state & XCB_MOD_MASK_CONTROL)) onPaste_();
        }
        std::free(ev);
      }
      // A broken connection ends the loop instead of polling its fd again.
      if (xcb_connection_has_error(conn_)) return;
    }
  }

  std::function<void()> onPaste_;
  xcb_connection_t* conn_;
  xcb_window_t win_;
  bool focused_ = false;
  int stop_[2] = {-1, -1};
  std::mutex mu_;
  std::vector<KeySeen> keys_;
  std::thread thread_;
};

class X11Output : public ::testing::Test {
 protected:
  // Tests are skipped, not failed, when DISPLAY is unset or no X server accepts a connection.
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) GTEST_SKIP() << "no X display: DISPLAY is not set";
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    const bool ok = !xcb_connection_has_error(c);
    xcb_disconnect(c);
    if (!ok) GTEST_SKIP() << "no X display: cannot connect to " << display;

    // mine_ is the clipboard the output code drives. peer_ is a second client that plays the other
    // applications reading and setting CLIPBOARD.
    mine_ = std::make_shared<platform::X11Clipboard>();
    peer_ = std::make_shared<platform::X11Clipboard>();
    OutputDeps d = defaultOutputDeps();
    d.clipboard = mine_;
    d.keys = platform::makeSystemKeyInjector();
    // Saving the configuration does nothing here, so tests never write the config file.
    d.saveConfig = [] { return Error(); };
    // The restore waits until the focused application has pasted, instead of for a fixed time.
    d.sleep = [this](std::chrono::milliseconds ms) {
      // Only the 200 ms sleep waits, bounded by kWait, for the focused window's paste. Every other
      // requested sleep returns at once.
      if (ms == 200ms) pasted_.wait_for(kWait);
    };
    // outputDeps() is global, and TearDown puts the defaults back.
    outputDeps() = d;
  }

  void TearDown() override { outputDeps() = defaultOutputDeps(); }

  void settings(int64_t mode, bool keep) {
    info.Write([&](InfoFields& f) {
      // The Settings part of info is reset to its defaults first, so one test's choices never leak
      // into the next.
      static_cast<Settings&>(f) = Settings{};
      f.OutputMode = mode;
      f.IsCopyToClipboard = keep;
      f.IsSoundEffect = false;
    });
  }

  // A focused window that, on Ctrl+V, reads the clipboard text through the peer client.
  std::unique_ptr<FocusWindow> textPasteWindow() {
    auto w = std::make_unique<FocusWindow>([this] {
      // A promise may be set only once, and later presses made with Control held call back again.
      if (pastedOnce_.exchange(true)) return;
      auto got = peer_->GetString();
      // An error is delivered as text, so the comparison shows it instead of hanging.
      pastedPromise_.set_value(got.ok() ? got.value : "error: " + got.err.message());
    });
    EXPECT_TRUE(w->focused());
    return w;
  }

  std::string pastedText() {
    // The wait is bounded: a paste that never happens fails the comparison with this text.
    if (pasted_.wait_for(kWait) != std::future_status::ready) return "nothing pasted";
    return pasted_.get();
  }

  std::shared_ptr<platform::X11Clipboard> mine_, peer_;
  std::promise<std::string> pastedPromise_;
  // The future is shared so that both the sleep hook and pastedText() can wait on the same result.
  std::shared_future<std::string> pasted_ = pastedPromise_.get_future().share();
  std::atomic<bool> pastedOnce_{false};
};

const platform::ClipboardFormat* findFormat(const platform::ClipboardSnapshot& s, const std::string& name) {
  for (const auto& f : s.formats) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

TEST_F(X11Output, TextIsPastedIntoTheFocusedWindowAndTheEarlierTextComesBack) {
  settings(1, false);
  // The setters return an error that converts to false on success.
  ASSERT_FALSE(peer_->SetString("what the user had"));
  auto window = textPasteWindow();

  pasteText("héllo 文字 \U0001F600", FrameType::Text, "{}");

  EXPECT_EQ(pastedText(), "héllo 文字 \U0001F600");
  auto after = peer_->GetString();
  ASSERT_TRUE(after.ok()) << after.err.message();
  // After the paste, the user's earlier text is back on the clipboard.
  EXPECT_EQ(after.value, "what the user had");

  // Control down, V down (with Control held), Control up, V up.
  const auto keys = window->keys();
  ASSERT_EQ(keys.size(), 4u);
  EXPECT_TRUE(keys[0].press && keys[1].press && !keys[2].press && !keys[3].press);
  EXPECT_EQ(keys[0].keycode, keys[2].keycode);
  EXPECT_EQ(keys[1].keycode, keys[3].keycode);
  EXPECT_EQ(window->keysym(keys[0].keycode), 0xffe3u);  // Control_L
  EXPECT_EQ(window->keysym(keys[1].keycode), uint32_t('v'));
  // V was pressed with Control held and released after Control went up.
  EXPECT_TRUE(keys[1].state & XCB_MOD_MASK_CONTROL);
  EXPECT_FALSE(keys[3].state & XCB_MOD_MASK_CONTROL);
}

TEST_F(X11Output, CopyToClipboardLeavesTheNewText) {
  settings(1, true);
  ASSERT_FALSE(peer_->SetString("what the user had"));
  auto window = textPasteWindow();
  pasteText("kept", FrameType::Text, "{}");
  EXPECT_EQ(pastedText(), "kept");
  auto after = peer_->GetString();
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after.value, "kept");
}

TEST_F(X11Output, AnEarlierPictureComesBackWithAllItsFormats) {
  settings(1, false);
  std::string picture(600 * 1024, '\0');  // more than one piece of a transfer
  // Because 31 is odd, each block of 256 bytes holds every byte value, zero included, so the data
  // must pass as raw bytes.
  for (size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<char>(i * 31 + 7);
  ASSERT_FALSE(peer_->Restore({{{"image/png", picture, ""}, {"text/html", "<img src=x>", ""}}}));
  auto window = textPasteWindow();

  pasteText("over the picture", FrameType::Text, "{}");
  EXPECT_EQ(pastedText(), "over the picture");

  auto snap = peer_->Snapshot(64u << 20);
  ASSERT_TRUE(snap.ok()) << snap.err.message();
  ASSERT_EQ(snap.value.formats.size(), 2u);
  ASSERT_NE(findFormat(snap.value, "image/png"), nullptr);
  EXPECT_TRUE(findFormat(snap.value, "image/png")->data == picture);
  ASSERT_NE(findFormat(snap.value, "text/html"), nullptr);
  EXPECT_EQ(findFormat(snap.value, "text/html")->data, "<img src=x>");
  EXPECT_FALSE(peer_->GetString().ok());  // no text appeared in its place
}

TEST_F(X11Output, AnEmptyClipboardIsEmptyAgainAfterThePaste) {
  settings(1, false);
  ASSERT_FALSE(peer_->SetString("x"));
  ASSERT_FALSE(peer_->Restore({}));  // gives the selection up: nobody owns it
  auto window = textPasteWindow();
  pasteText("transient", FrameType::Text, "{}");
  EXPECT_EQ(pastedText(), "transient");
  auto snap = peer_->Snapshot(1024);
  ASSERT_TRUE(snap.ok());
  // The restore left the selection unowned, so the snapshot has no formats.
  EXPECT_TRUE(snap.value.formats.empty());
}

TEST_F(X11Output, FilesAreOfferedAsAUriList) {
  ASSERT_FALSE(mine_->SetFiles({"/tmp/a b/ql42.png"}));
  auto snap = peer_->Snapshot(1 << 20);
  ASSERT_TRUE(snap.ok()) << snap.err.message();
  ASSERT_NE(findFormat(snap.value, "text/uri-list"), nullptr);
  // The space is percent-encoded, and the list line ends in CRLF.
  EXPECT_EQ(findFormat(snap.value, "text/uri-list")->data, "file:///tmp/a%20b/ql42.png\r\n");
  ASSERT_NE(findFormat(snap.value, "x-special/gnome-copied-files"), nullptr);
  // The GNOME format starts with the copy action and has no trailing line end.
  EXPECT_EQ(findFormat(snap.value, "x-special/gnome-copied-files")->data, "copy\nfile:///tmp/a%20b/ql42.png");
  EXPECT_TRUE(mine_->SetFiles({std::string("/tmp/a\0b", 7)}));  // an error
}

TEST_F(X11Output, LongTextsTravelInPiecesAndAreReadCutAtTheLimit) {
  std::string text;
  // Each character takes three bytes in UTF-8. The text is kMaxTextUnits + 7 characters long, and
  // the read keeps exactly kMaxTextUnits of them, which is kMaxTextUnits * 3 bytes.
  for (size_t i = 0; i < platform::kMaxTextUnits + 7; ++i) text += "文";
  ASSERT_FALSE(mine_->SetString(text));
  auto got = peer_->GetString();
  ASSERT_TRUE(got.ok()) << got.err.message();
  EXPECT_EQ(got.value.size(), platform::kMaxTextUnits * 3);
  EXPECT_TRUE(got.value == text.substr(0, platform::kMaxTextUnits * 3));

  // An embedded NUL is refused with an error.
  EXPECT_TRUE(mine_->SetString(std::string("a\0b", 3)));  // an error
  // An empty string is still offered and reads back as an empty success, unlike the unowned
  // selection left after Restore({}).
  ASSERT_FALSE(mine_->SetString(""));
  auto empty = peer_->GetString();
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.value, "");
}

TEST_F(X11Output, APictureIsPastedAsAFile) {
  settings(1, false);
  char dirTemplate[] = "/tmp/quillo-x11-image.XXXXXX";
  ASSERT_NE(mkdtemp(dirTemplate), nullptr);
  const std::string dir = dirTemplate;
  // The picture file goes into this private directory, which is removed at the end.
  outputDeps().tempDir = [dir] { return Result<std::string>{dir, {}}; };
  // The test starts with no current or previous image file left from earlier tests.
  cb.DeleteCurrImageFile();
  cb.DeletePrevImageFile();

  std::promise<std::string> uriList;
  std::atomic<bool> once{false};
  FocusWindow window([&] {
    if (once.exchange(true)) return;
    auto snap = peer_->Snapshot(1 << 20);
    const auto* f = snap.ok() ? findFormat(snap.value, "text/uri-list") : nullptr;
    uriList.set_value(f ? f->data : "no file list");
  });
  ASSERT_TRUE(window.focused());

  PngImage img;
  img.width = 3;
  img.height = 2;
  img.colorType = 2;
  // Colour type 2 is PNG truecolour, so 3 x 2 pixels of three bytes each give these 18 bytes.
  img.pixels = {255, 0, 0, 0, 255, 0, 0, 0, 255, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  auto png = encodePng(img, 6);
  ASSERT_TRUE(png.ok());
  pasteImage("data:image/png;base64," + base64Encode(png.value), FrameType::Text, "{}");
  // Waits for the image paste to finish before reading the file it wrote.
  waitImagePasteTasks();

  auto fut = uriList.get_future();
  ASSERT_EQ(fut.wait_for(kWait), std::future_status::ready);
  const std::string uri = fut.get();
  const std::string path = cb.currImageFile();
  // The clipboard offered exactly the file the output wrote, as one CRLF-terminated URI.
  EXPECT_EQ(uri, "file://" + path + "\r\n");
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  auto decoded = decodePng(bytes.str(), 100);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded.value.pixels, img.pixels);
  cb.DeleteCurrImageFile();
  ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace quillo
