// A small X application that stands where a text editor would: it opens a window, takes the
// keyboard focus and, on Ctrl+V, pastes from the CLIPBOARD selection the way editors do: it
// asks the owner for its TARGETS, takes a file list (text/uri-list) when one is offered and
// UTF-8 text otherwise. Each paste is printed on standard output as one JSON line:
//   {"target":"UTF8_STRING","data":"..."}  or  {"error":"..."}
// The first line is {"ready":true} once the window is mapped and has the focus.
// There is no window manager under Xvfb: the window keeps the focus itself, taking it back
// whenever another client moves it away. It ends when standard input closes.
#include <poll.h>
#include <unistd.h>

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kSelectionWait = std::chrono::seconds(20);  // a busy owner under sanitizers is slow

constexpr uint32_t kKeysymLowerV = 0x76, kKeysymUpperV = 0x56;

template <class T>
using XPtr = std::unique_ptr<T, decltype(&std::free)>;

template <class T>
XPtr<T> own(T* p) {
  return XPtr<T>(p, &std::free);
}

std::string jsonString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

void emit(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

class PasteWindow {
 public:
  bool open() {
    conn_ = xcb_connect(nullptr, nullptr);
    if (!conn_ || xcb_connection_has_error(conn_)) return fail("cannot connect to the X display");
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    win_ = xcb_generate_id(conn_);
    const uint32_t mask = XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_FOCUS_CHANGE |
                          XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, win_, screen->root, 10, 10, 400, 200, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_EVENT_MASK, &mask);
    const std::string title = "paste target";
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, win_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        static_cast<uint32_t>(title.size()), title.data());
    clipboard_ = intern("CLIPBOARD");
    targets_ = intern("TARGETS");
    utf8_ = intern("UTF8_STRING");
    uriList_ = intern("text/uri-list");
    incr_ = intern("INCR");
    property_ = intern("QUILLO_E2E_PASTE");
    xcb_map_window(conn_, win_);
    xcb_flush(conn_);
    for (;;) {
      auto ev = own(xcb_wait_for_event(conn_));
      if (!ev) return fail("the X connection ended before the window was mapped");
      if ((ev->response_type & 0x7f) == XCB_MAP_NOTIFY) break;
    }
    if (!takeFocus()) return fail("the window did not get the keyboard focus");
    emit("{\"ready\":true}");
    return true;
  }

  // Until standard input closes or the display goes away.
  int run() {
    for (;;) {
      // A paste may set events aside while it waits: those come first.
      if (!pending_.empty()) {
        auto ev = std::move(pending_.front());
        pending_.pop_front();
        handle(ev.get());
        continue;
      }
      if (auto ev = own(xcb_poll_for_event(conn_))) {
        handle(ev.get());
        continue;
      }
      if (xcb_connection_has_error(conn_)) {
        emit("{\"error\":\"the X connection broke\"}");
        return 1;
      }
      pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {xcb_get_file_descriptor(conn_), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[0].revents) {
        char buf[256];
        if (::read(STDIN_FILENO, buf, sizeof buf) <= 0) return 0;
      }
    }
  }

 private:
  bool fail(const std::string& why) {
    emit("{\"error\":" + jsonString(why) + "}");
    return false;
  }

  xcb_atom_t intern(const char* name) {
    auto reply = own(xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 0, static_cast<uint16_t>(std::strlen(name)), name),
                                           nullptr));
    return reply ? reply->atom : XCB_NONE;
  }

  bool takeFocus() {
    xcb_set_input_focus(conn_, XCB_INPUT_FOCUS_POINTER_ROOT, win_, XCB_CURRENT_TIME);
    auto focus = own(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
    return focus && focus->focus == win_;
  }

  uint32_t keysym(xcb_keycode_t code) {
    auto map = own(xcb_get_keyboard_mapping_reply(conn_, xcb_get_keyboard_mapping(conn_, code, 1), nullptr));
    if (!map || xcb_get_keyboard_mapping_keysyms_length(map.get()) < 1) return 0;
    return xcb_get_keyboard_mapping_keysyms(map.get())[0];
  }

  void handle(xcb_generic_event_t* ev) {
    switch (ev->response_type & 0x7f) {
      case XCB_KEY_PRESS: {
        auto* k = reinterpret_cast<xcb_key_press_event_t*>(ev);
        if (!(k->state & XCB_MOD_MASK_CONTROL)) break;
        uint32_t sym = keysym(k->detail);
        if (sym == kKeysymLowerV || sym == kKeysymUpperV) paste(k->time);
        break;
      }
      case XCB_FOCUS_OUT: {
        auto* f = reinterpret_cast<xcb_focus_out_event_t*>(ev);
        // Focus moved by a grab comes back by itself; anything else is taken back.
        if (f->mode == XCB_NOTIFY_MODE_NORMAL && f->detail != XCB_NOTIFY_DETAIL_INFERIOR) takeFocus();
        break;
      }
      default:
        break;
    }
  }

  // The selection in the given target, as the owner hands it over; none on a refusal.
  std::optional<std::pair<xcb_atom_t, std::string>> convert(xcb_atom_t target, xcb_timestamp_t time, std::string& error) {
    xcb_delete_property(conn_, win_, property_);
    xcb_convert_selection(conn_, win_, clipboard_, target, property_, time);
    xcb_flush(conn_);
    const auto deadline = Clock::now() + kSelectionWait;
    for (;;) {
      auto ev = own(xcb_poll_for_event(conn_));
      if (!ev) {
        if (xcb_connection_has_error(conn_)) {
          error = "the X connection broke";
          return std::nullopt;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
          error = "no answer from the clipboard owner";
          return std::nullopt;
        }
        pollfd fd{xcb_get_file_descriptor(conn_), POLLIN, 0};
        ::poll(&fd, 1, static_cast<int>(left));
        continue;
      }
      if ((ev->response_type & 0x7f) != XCB_SELECTION_NOTIFY) {
        // Keys and focus changes that come meanwhile are handled after this paste.
        pending_.push_back(std::move(ev));
        continue;
      }
      auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(ev.get());
      if (n->selection != clipboard_ || n->requestor != win_) continue;
      if (n->property == XCB_NONE) {
        error = "the clipboard owner refused the target";
        return std::nullopt;
      }
      auto prop = own(xcb_get_property_reply(
          conn_, xcb_get_property(conn_, 1, win_, property_, XCB_GET_PROPERTY_TYPE_ANY, 0, 16 << 20), nullptr));
      if (!prop) {
        error = "the pasted property cannot be read";
        return std::nullopt;
      }
      if (prop->type == incr_) {
        error = "incremental transfers are not supported here";
        return std::nullopt;
      }
      const auto* data = static_cast<const char*>(xcb_get_property_value(prop.get()));
      const int length = xcb_get_property_value_length(prop.get());
      return std::pair(prop->type, std::string(data, data + length));
    }
  }

  void paste(xcb_timestamp_t time) {
    std::string error;
    auto offered = convert(targets_, time, error);
    if (!offered) {
      emit("{\"error\":" + jsonString("TARGETS: " + error) + "}");
      return;
    }
    std::vector<xcb_atom_t> atoms(offered->second.size() / sizeof(xcb_atom_t));
    std::memcpy(atoms.data(), offered->second.data(), atoms.size() * sizeof(xcb_atom_t));
    xcb_atom_t want = utf8_;
    for (xcb_atom_t a : atoms) {
      if (a == uriList_) want = uriList_;
    }
    auto got = convert(want, time, error);
    const char* name = want == uriList_ ? "text/uri-list" : "UTF8_STRING";
    if (!got) {
      emit("{\"error\":" + jsonString(std::string(name) + ": " + error) + "}");
      return;
    }
    emit("{\"target\":" + jsonString(name) + ",\"data\":" + jsonString(got->second) + "}");
  }

  xcb_connection_t* conn_ = nullptr;
  xcb_window_t win_ = 0;
  xcb_atom_t clipboard_ = XCB_NONE, targets_ = XCB_NONE, utf8_ = XCB_NONE, uriList_ = XCB_NONE, incr_ = XCB_NONE,
             property_ = XCB_NONE;
  std::deque<XPtr<xcb_generic_event_t>> pending_;
};

}  // namespace

int main() {
  PasteWindow window;
  if (!window.open()) return 1;
  return window.run();
}
