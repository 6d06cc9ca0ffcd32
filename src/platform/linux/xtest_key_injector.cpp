/*
 * Sends synthetic Control and V key presses and releases to the X server through the XTEST
 * extension. SendKeys holds a mutex and then opens one xcb connection to the default display, or
 * reopens it after an error. It then looks up the Control_L and v keycodes in the current keyboard
 * map and sends each event as fake input on that screen's root window. Last, it waits for a
 * GetInputFocus reply so the server has taken every event. A lost connection is dropped, so the
 * next call connects again.
 */
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "platform/key_injector.h"

namespace quillo::platform {
namespace {

constexpr xcb_keysym_t kKeysymV = 0x0076;         // XK_v
constexpr xcb_keysym_t kKeysymControlL = 0xffe3;  // XK_Control_L

// xcb replies are allocated with malloc, and the caller must release them with free; this owner
// does that on every return path.
template <class T>
std::unique_ptr<T, decltype(&std::free)> wrap(T* p) {
  return {p, &std::free};
}

// Synthesises key events with the XTEST extension. Keycodes come from the
// server's current keyboard map, looked up for every sequence so that a
// changed layout is honoured.
class XTestKeyInjector : public KeyInjector {
 public:
  ~XTestKeyInjector() override {
    if (conn_) xcb_disconnect(conn_);
  }

  Error SendKeys(const std::vector<KeyEvent>& events) override {
    std::lock_guard lock(mu_);
    if (Error err = connect()) return err;
    xcb_keycode_t control = 0, v = 0;
    if (Error err = lookUp(control, v)) return err;
    for (const KeyEvent& e : events) {
      // Any key other than Key::V is sent as the Control keycode.
      xcb_test_fake_input(conn_, e.down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, e.key == Key::V ? v : control,
                          XCB_CURRENT_TIME, root_, 0, 0, 0);
    }
    // A round trip, so the server has taken every event when we return.
    auto focus = wrap(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
    if (!focus) {
      xcb_disconnect(conn_);
      conn_ = nullptr;
      return Error("X display connection lost");
    }
    return {};
  }

 private:
  Error connect() {
    // Once a connection has an error it stays unusable, so it is closed here and a fresh one is
    // opened below.
    if (conn_ && xcb_connection_has_error(conn_)) {
      xcb_disconnect(conn_);
      conn_ = nullptr;
    }
    if (conn_) return {};
    int screenNo = 0;
    // A null display name means $DISPLAY; screenNo receives the screen named there, for example 1
    // for ":0.1".
    xcb_connection_t* c = xcb_connect(nullptr, &screenNo);
    if (!c || xcb_connection_has_error(c)) {
      if (c) xcb_disconnect(c);
      return Error("no X display");
    }
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_test_id);
    if (!ext || !ext->present) {
      xcb_disconnect(c);
      return Error("the X server has no XTEST extension");
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    // Steps through the roots list to that screen, so screen 1 takes the second root.
    for (int i = 0; i < screenNo && it.rem; ++i) xcb_screen_next(&it);
    root_ = it.data->root;
    conn_ = c;
    return {};
  }

  Error lookUp(xcb_keycode_t& control, xcb_keycode_t& v) {
    const xcb_setup_t* setup = xcb_get_setup(conn_);
    // The span of keycodes the server uses; with min 8 and max 255 this is 248, which still fits
    // in a uint8_t.
    const uint8_t count = static_cast<uint8_t>(setup->max_keycode - setup->min_keycode + 1);
    auto map = wrap(xcb_get_keyboard_mapping_reply(
        conn_, xcb_get_keyboard_mapping(conn_, setup->min_keycode, count), nullptr));
    if (!map) return Error("cannot read the keyboard map");
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map.get());
    const int per = map->keysyms_per_keycode;
    // Prefer the key whose first level produces the symbol.
    for (int level = 0; level < per && (!control || !v); ++level) {
      for (int k = 0; k < count; ++k) {
        // For example, with per = 4 the keysym for keycode min+2 at level 1 is at index 2*4+1 = 9.
        const xcb_keysym_t s = syms[k * per + level];
        // Zero marks "not found yet"; X keycodes start at 8 or higher, so a found key is never 0.
        if (!v && s == kKeysymV) v = static_cast<xcb_keycode_t>(setup->min_keycode + k);
        if (!control && s == kKeysymControlL) control = static_cast<xcb_keycode_t>(setup->min_keycode + k);
      }
    }
    if (!control || !v) return Error("the keyboard map has no Control or V key");
    return {};
  }

  std::mutex mu_;
  xcb_connection_t* conn_ = nullptr;
  xcb_window_t root_ = XCB_NONE;
};

}  // namespace

std::shared_ptr<KeyInjector> makeSystemKeyInjector() { return std::make_shared<XTestKeyInjector>(); }

}  // namespace quillo::platform
