/*
 * Implements the Clipboard interface over the X11 CLIPBOARD selection with xcb. All X work runs on
 * a single thread started on first use: each public method queues a job through run() and blocks
 * on its future. The thread's loop runs queued jobs, serves pending events, and polls the X
 * connection and a wake pipe. Owning the clipboard means keeping the offered formats in owned_ and
 * answering other clients' selection requests from them; large formats go out in INCR pieces
 * tracked in outgoing_. Reading means asking the owner to convert into a property on a hidden
 * window and waiting for its reply, while other events keep being served.
 */
#include "platform/linux/x11_clipboard.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/clipboard_formats.h"
#include "platform/utf.h"

namespace quillo::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Bigger transfers go in pieces (INCR), which every client understands.
constexpr size_t kChunk = 256 * 1024;
// Wait for another client's answer; a client that does not answer in time
// counts as having refused.
constexpr std::chrono::milliseconds kReplyWait{1000};
// Most UTF-8 bytes that kMaxTextUnits UTF-16 units can take.
constexpr size_t kMaxTextBytes = kMaxTextUnits * 3 + 4;

// One offered format: the target that clients ask for, the property type the bytes are delivered
// as, and the bytes. The bytes are shared, so several targets can use one buffer and a transfer in
// flight keeps its data after ownership moves on.
struct Served {
  xcb_atom_t target;
  xcb_atom_t type;
  std::shared_ptr<const std::string> data;
};

// A transfer in pieces to another client, waiting for it to take each piece.
struct OutgoingIncr {
  xcb_window_t requestor;
  xcb_atom_t property;
  xcb_atom_t type;
  std::shared_ptr<const std::string> data;
  // Next byte of data to send.
  size_t offset = 0;
  // When the transfer began; expireTransfers drops the transfer 30 seconds after this time.
  Clock::time_point started;
};

// xcb replies and events are malloc'd, so they are released with free.
template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <class T>
Reply<T> wrap(T* p) {
  return Reply<T>(p, &std::free);
}

// Code points above U+00FF become '?', so "é€" becomes the bytes E9 3F.
std::string latin1FromUtf8(const std::string& text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    char32_t cp = decodeUtf8At(text, i);
    out += cp < 0x100 ? static_cast<char>(cp) : '?';
  }
  return out;
}

// Each byte is read as the code point of the same value, from U+0000 to U+00FF.
std::string utf8FromLatin1(const std::string& text) {
  std::string out;
  for (unsigned char c : text) appendUtf8(out, c);
  return out;
}

}  // namespace

class X11Clipboard::Impl {
 public:
  explicit Impl(std::string display) : display_(std::move(display)) {
    // The non-blocking ends let wake() never stall on a full pipe, and let the loop stop reading
    // once the pipe is empty.
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  }

  // The stop flag is set under the lock, then the loop is woken so it returns. The thread is
  // joined before disconnect() because it uses the connection.
  ~Impl() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
    disconnect();
    if (wake_[0] >= 0) ::close(wake_[0]);
    if (wake_[1] >= 0) ::close(wake_[1]);
  }

  // Runs fn on the clipboard thread and waits for its result.
  template <class R>
  R run(std::function<R()> fn) {
    // The task is held by a shared_ptr because std::function needs a copyable callable. Its future
    // carries the result, or any exception, back to the caller.
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    auto fut = task->get_future();
    {
      std::lock_guard lock(mu_);
      jobs_.push_back([task] { (*task)(); });
      // Started on first use: processes that never touch the clipboard keep no thread for it.
      if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    }
    wake();
    // Blocks until the clipboard thread has run fn. Calling run from that thread would wait on
    // itself and never return.
    return fut.get();
  }

  // --- everything below runs on the clipboard thread ---

  Result<std::string> getString() {
    if (Error err = ensureConnected()) return {{}, err};
    // While this window owns the clipboard, the text comes straight from owned_.
    if (ownsClipboard()) {
      for (const auto& s : owned_) {
        if (s.target == utf8_) return {cutTextUnits(*s.data, kMaxTextUnits), {}};
      }
      return {{}, Error("no text on the clipboard")};
    }
    if (currentOwner() == XCB_NONE) return {{}, Error("no text on the clipboard")};
    const auto deadline = Clock::now() + kReplyWait;
    // The targets are tried in this order, and a refused one moves on to the next. A timeout ends
    // the search, because all attempts share one deadline.
    for (xcb_atom_t target : std::initializer_list<xcb_atom_t>{utf8_, textPlainUtf8_, XCB_ATOM_STRING}) {
      auto got = convert(target, deadline, kMaxTextBytes, true);
      if (!got.ok()) {
        if (got.err.message() == "timeout") return {{}, Error("the clipboard owner did not answer")};
        continue;
      }
      std::string text = got.value.second;
      // STRING data is Latin-1, so it is widened to UTF-8 here.
      if (got.value.first == XCB_ATOM_STRING) text = utf8FromLatin1(text);
      // convert has already cut the data to kMaxTextBytes. This cut keeps at most kMaxTextUnits
      // UTF-16 units.
      return {cutTextUnits(text, kMaxTextUnits), {}};
    }
    return {{}, Error("no text on the clipboard")};
  }

  Error setString(const std::string& text) {
    if (text.find('\0') != std::string::npos) return Error("text holds a zero character");
    if (Error err = ensureConnected()) return err;
    auto utf8 = std::make_shared<const std::string>(text);
    auto latin1 = std::make_shared<const std::string>(latin1FromUtf8(text));
    // The text is offered as UTF8_STRING, as text/plain;charset=utf-8, and as TEXT delivered with
    // type UTF8_STRING; these three share one buffer. STRING gets its own Latin-1 copy.
    return takeOwnership({{utf8_, utf8_, utf8},
                          {textPlainUtf8_, textPlainUtf8_, utf8},
                          {text_, utf8_, utf8},
                          {XCB_ATOM_STRING, XCB_ATOM_STRING, latin1}});
  }

  Error setFiles(const std::vector<std::string>& paths) {
    auto uris = BuildUriList(paths);
    if (!uris.ok()) return uris.err;
    // This build cannot fail once BuildUriList has succeeded, since both run the same path check.
    auto gnome = BuildGnomeCopiedFiles(paths);
    if (Error err = ensureConnected()) return err;
    return takeOwnership({{uriList_, uriList_, std::make_shared<const std::string>(uris.value)},
                          {gnomeFiles_, gnomeFiles_, std::make_shared<const std::string>(gnome.value)}});
  }

  Result<ClipboardSnapshot> snapshot(size_t maxBytes) {
    if (Error err = ensureConnected()) return {{}, err};
    ClipboardSnapshot snap;
    size_t total = 0;
    // The type names are kept so that restore can offer each format again under its original type,
    // such as TEXT delivered as UTF8_STRING.
    if (ownsClipboard()) {
      for (const auto& s : owned_) {
        total += s.data->size();
        if (total > maxBytes) return {{}, Error("clipboard content too large")};
        snap.formats.push_back({atomName(s.target), *s.data, atomName(s.type)});
      }
      return {snap, {}};
    }
    // No owner gives an empty snapshot, which restore reads as "the clipboard held nothing".
    if (currentOwner() == XCB_NONE) return {snap, {}};
    const auto deadline = Clock::now() + kReplyWait;
    // The TARGETS reply is a list of 32-bit atoms. A reply longer than 64 KiB fails the snapshot.
    auto targets = convert(targets_, deadline, 64 * 1024, false);
    if (!targets.ok()) return {{}, targets.err.wrap("targets")};
    const std::string& raw = targets.value.second;
    // A trailing partial atom, if any, is dropped.
    std::vector<xcb_atom_t> atoms(raw.size() / 4);
    std::memcpy(atoms.data(), raw.data(), atoms.size() * 4);
    // Other forms of the same text are not fetched; they are offered again from it.
    const bool hasUtf8 = std::find(atoms.begin(), atoms.end(), utf8_) != atoms.end();
    for (xcb_atom_t target : atoms) {
      if (isMetaTarget(target)) continue;
      if (hasUtf8 && isTextAlias(target)) continue;
      // Targets with the same name are fetched only once.
      if (std::find_if(snap.formats.begin(), snap.formats.end(), [&](const ClipboardFormat& f) {
            return f.name == atomName(target);
          }) != snap.formats.end()) {
        continue;
      }
      // The limit lets the format fill exactly what is left while one byte more is still seen.
      // With maxBytes 100 and 60 already taken, the limit is 41: a 40-byte format brings the total
      // to exactly 100, and a 41-byte one makes it 101 and fails the snapshot.
      auto got = convert(target, deadline, maxBytes - total + 1, false);
      if (!got.ok()) {
        if (got.err.message() == "timeout") return {{}, Error("the clipboard owner did not answer")};
        continue;  // a format the owner would not give
      }
      total += got.value.second.size();
      if (total > maxBytes) return {{}, Error("clipboard content too large")};
      snap.formats.push_back({atomName(target), std::move(got.value.second), atomName(got.value.first)});
    }
    return {snap, {}};
  }

  Error restore(const ClipboardSnapshot& snap) {
    if (Error err = ensureConnected()) return err;
    if (snap.formats.empty()) {
      // The clipboard held nothing before: give it up if it is still ours.
      if (ownsClipboard()) {
        // Ownership is given up with the same server time at which it was taken.
        xcb_set_selection_owner(conn_, XCB_NONE, clipboard_, ownTime_);
        owned_.clear();
        // The round trip ensures the server has processed the release before restore returns.
        currentOwner();  // a round trip: given up before we return
      }
      return {};
    }
    std::vector<Served> served;
    std::shared_ptr<const std::string> text;
    for (const auto& f : snap.formats) {
      xcb_atom_t target = intern(f.name);
      // A format without a recorded type is delivered under its own name.
      xcb_atom_t type = intern(f.type.empty() ? f.name : f.type);
      // If any name cannot be interned, nothing is taken and the earlier owner keeps the
      // clipboard.
      if (target == XCB_NONE || type == XCB_NONE) return Error("cannot name a clipboard format");
      served.push_back({target, type, std::make_shared<const std::string>(f.data)});
      // Snapshots skip the other text forms when UTF8_STRING is present, so they are rebuilt from
      // this buffer.
      if (target == utf8_) text = served.back().data;
    }
    if (text) {
      // The other forms of the text, unless the snapshot holds them itself.
      const Served aliases[] = {{textPlainUtf8_, textPlainUtf8_, text},
                                {text_, utf8_, text},
                                {XCB_ATOM_STRING, XCB_ATOM_STRING, std::make_shared<const std::string>(latin1FromUtf8(*text))}};
      for (const auto& alias : aliases) {
        if (std::none_of(served.begin(), served.end(), [&](const Served& x) { return x.target == alias.target; })) {
          served.push_back(alias);
        }
      }
    }
    return takeOwnership(std::move(served));
  }

 private:
  // The write result is ignored: a full pipe already means a wake is pending.
  void wake() {
    if (wake_[1] >= 0) {
      char b = 1;
      [[maybe_unused]] ssize_t n = ::write(wake_[1], &b, 1);
    }
  }

  // Jobs are swapped out under the lock, so run() can queue new ones while these execute. Poll
  // waits at most one second while connected, so expireTransfers runs regularly. Without a
  // connection it waits until a job wakes it.
  void loop() {
    for (;;) {
      std::deque<std::function<void()>> jobs;
      {
        std::lock_guard lock(mu_);
        if (stopping_) return;
        jobs.swap(jobs_);
      }
      for (auto& job : jobs) job();
      drainEvents();
      pollfd fds[2] = {{wake_[0], POLLIN, 0}, {conn_ ? xcb_get_file_descriptor(conn_) : -1, POLLIN, 0}};
      ::poll(fds, 2, conn_ ? 1000 : -1);
      if (fds[0].revents & POLLIN) {
        char buf[64];
        // The read end is non-blocking, so this loop ends once every wake byte is consumed.
        while (::read(wake_[0], buf, sizeof buf) > 0) {
        }
      }
      expireTransfers();
    }
  }

  // A connection in an error state is dropped first, together with its atoms and ownership. An
  // empty display name passes nullptr, so xcb uses $DISPLAY.
  Error ensureConnected() {
    if (conn_ && xcb_connection_has_error(conn_)) disconnect();
    if (conn_) return {};
    int screenNo = 0;
    xcb_connection_t* c = xcb_connect(display_.empty() ? nullptr : display_.c_str(), &screenNo);
    if (!c || xcb_connection_has_error(c)) {
      if (c) xcb_disconnect(c);
      return Error("no X display");
    }
    conn_ = c;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
    // Walks to the root of the screen that the display name selected.
    for (int i = 0; i < screenNo && it.rem; ++i) xcb_screen_next(&it);
    window_ = xcb_generate_id(conn_);
    const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    // A 1x1 input-only window that is never mapped. It owns the selection and receives
    // conversions, and its PropertyChange mask delivers the events that serverTime and incoming
    // INCR transfers wait for.
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window_, it.data->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    clipboard_ = intern("CLIPBOARD");
    targets_ = intern("TARGETS");
    multiple_ = intern("MULTIPLE");
    timestamp_ = intern("TIMESTAMP");
    incr_ = intern("INCR");
    utf8_ = intern("UTF8_STRING");
    text_ = intern("TEXT");
    textPlainUtf8_ = intern("text/plain;charset=utf-8");
    textPlain_ = intern("text/plain");
    compoundText_ = intern("COMPOUND_TEXT");
    uriList_ = intern("text/uri-list");
    gnomeFiles_ = intern("x-special/gnome-copied-files");
    property_ = intern("QUILLO_CLIPBOARD");
    timeProperty_ = intern("QUILLO_TIME");
    for (const char* name : {"SAVE_TARGETS", "DELETE", "INSERT_SELECTION", "INSERT_PROPERTY"}) {
      metaTargets_.push_back(intern(name));
    }
    // A failed intern returns XCB_NONE; here only CLIPBOARD is checked for it.
    if (xcb_connection_has_error(conn_) || clipboard_ == XCB_NONE) {
      disconnect();
      return Error("no X display");
    }
    return {};
  }

  // The owned formats, the transfers and the atom caches all belong to the connection, so they go
  // with it and are rebuilt by the next ensureConnected.
  void disconnect() {
    if (!conn_) return;
    xcb_disconnect(conn_);
    conn_ = nullptr;
    owned_.clear();
    outgoing_.clear();
    atomNames_.clear();
    atomsByName_.clear();
    metaTargets_.clear();
  }

  // only_if_exists is 0, so the server creates the atom if it is missing. The first use costs a
  // round trip, and the result is then cached in both maps.
  xcb_atom_t intern(const std::string& name) {
    if (auto it = atomsByName_.find(name); it != atomsByName_.end()) return it->second;
    auto reply = wrap(xcb_intern_atom_reply(
        conn_, xcb_intern_atom(conn_, 0, static_cast<uint16_t>(name.size()), name.data()), nullptr));
    if (!reply) return XCB_NONE;
    atomNames_[reply->atom] = name;
    atomsByName_[name] = reply->atom;
    return reply->atom;
  }

  // Returns an empty name when the server gives no reply. The result is cached both ways.
  std::string atomName(xcb_atom_t atom) {
    if (auto it = atomNames_.find(atom); it != atomNames_.end()) return it->second;
    auto reply = wrap(xcb_get_atom_name_reply(conn_, xcb_get_atom_name(conn_, atom), nullptr));
    if (!reply) return {};
    std::string name(xcb_get_atom_name_name(reply.get()), xcb_get_atom_name_name_length(reply.get()));
    atomNames_[atom] = name;
    atomsByName_[name] = atom;
    return name;
  }

  // Targets that are requests about the selection rather than data; XCB_NONE counts as one too.
  bool isMetaTarget(xcb_atom_t t) const {
    return t == targets_ || t == multiple_ || t == timestamp_ || t == XCB_NONE ||
           std::find(metaTargets_.begin(), metaTargets_.end(), t) != metaTargets_.end();
  }

  // Textual forms that restore can rebuild from UTF8_STRING.
  bool isTextAlias(xcb_atom_t t) const {
    return t == text_ || t == XCB_ATOM_STRING || t == textPlainUtf8_ || t == textPlain_ || t == compoundText_;
  }

  // Waiting for this reply also flushes every request sent before it, so the call doubles as a
  // synchronisation point.
  xcb_window_t currentOwner() {
    auto reply = wrap(xcb_get_selection_owner_reply(conn_, xcb_get_selection_owner(conn_, clipboard_), nullptr));
    return reply ? reply->owner : XCB_NONE;
  }

  // owned_ is cleared when another client takes the clipboard, and the server is also asked for
  // confirmation.
  bool ownsClipboard() { return !owned_.empty() && currentOwner() == window_; }

  // Waits for an event that pred accepts, serving every other event meanwhile.
  std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> waitFor(
      const std::function<bool(xcb_generic_event_t*)>& pred, Clock::time_point deadline) {
    for (;;) {
      // Flushing on every round makes sure the requests being waited on reach the server.
      xcb_flush(conn_);
      while (xcb_generic_event_t* ev = xcb_poll_for_event(conn_)) {
        if (pred(ev)) return {ev, &std::free};
        // Events that do not match are served, so other clients' requests and INCR pieces keep
        // moving during the wait.
        dispatch(ev);
        std::free(ev);
      }
      // A broken connection returns nullptr, the same result as a timeout.
      if (xcb_connection_has_error(conn_)) return {nullptr, &std::free};
      // Each poll lasts at most 101 ms, and the deadline is checked again after every round.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return {nullptr, &std::free};
      pollfd fd{xcb_get_file_descriptor(conn_), POLLIN, 0};
      ::poll(&fd, 1, static_cast<int>(std::min<long long>(left, 100)) + 1);
    }
  }

  void drainEvents() {
    if (!conn_) return;
    while (xcb_generic_event_t* ev = xcb_poll_for_event(conn_)) {
      dispatch(ev);
      std::free(ev);
    }
    xcb_flush(conn_);
  }

  // A server time stamp: the time of a property change on our own window.
  xcb_timestamp_t serverTime() {
    // Appending zero bytes leaves the property unchanged but still produces a PropertyNotify
    // carrying the server's time. If that event does not come in time, CURRENT_TIME is used
    // instead.
    xcb_change_property(conn_, XCB_PROP_MODE_APPEND, window_, timeProperty_, XCB_ATOM_STRING, 8, 0, "");
    auto ev = waitFor(
        [this](xcb_generic_event_t* e) {
          if ((e->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
          auto* p = reinterpret_cast<xcb_property_notify_event_t*>(e);
          return p->window == window_ && p->atom == timeProperty_;
        },
        Clock::now() + kReplyWait);
    if (!ev) return XCB_CURRENT_TIME;
    return reinterpret_cast<xcb_property_notify_event_t*>(ev.get())->time;
  }

  // owned_ is filled before the ownership request, so requests that arrive right after it can be
  // answered. Ownership is confirmed by a round trip and retried every millisecond until
  // kClipboardRetryWindow runs out. On failure nothing stays offered.
  Error takeOwnership(std::vector<Served> served) {
    const auto deadline = Clock::now() + kClipboardRetryWindow;
    const xcb_timestamp_t time = serverTime();
    owned_ = std::move(served);
    for (;;) {
      xcb_set_selection_owner(conn_, window_, clipboard_, time);
      if (currentOwner() == window_) {
        ownTime_ = time;
        return {};
      }
      if (xcb_connection_has_error(conn_) || Clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    owned_.clear();
    return Error("the clipboard cannot be had");
  }

  // Asks the owner for one format. The value is the property type and bytes.
  Result<std::pair<xcb_atom_t, std::string>> convert(xcb_atom_t target, Clock::time_point deadline, size_t maxBytes,
                                                     bool keepPrefix) {
    // Deleting the property first means an old value cannot be mistaken for the answer.
    xcb_delete_property(conn_, window_, property_);
    xcb_convert_selection(conn_, window_, clipboard_, target, property_, XCB_CURRENT_TIME);
    auto ev = waitFor(
        [&](xcb_generic_event_t* e) {
          if ((e->response_type & 0x7f) != XCB_SELECTION_NOTIFY) return false;
          auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(e);
          return n->requestor == window_ && n->selection == clipboard_ && n->target == target;
        },
        deadline);
    if (!ev) return {{}, Error("timeout")};
    auto* note = reinterpret_cast<xcb_selection_notify_event_t*>(ev.get());
    // A notify without a property means the owner refused this target.
    if (note->property == XCB_NONE) return {{}, Error("format refused")};

    // Asking for maxBytes/4+1 words lets one byte too many be seen: with maxBytes 10 it reads up
    // to 12 bytes, so an 11-byte value is caught. Delete is set, so the server removes the
    // property once it has been read whole. For INCR, that deletion tells the owner to send the
    // first piece.
    const uint32_t words = static_cast<uint32_t>(std::min<size_t>(maxBytes / 4 + 1, UINT32_MAX / 4));
    auto prop = wrap(xcb_get_property_reply(
        conn_, xcb_get_property(conn_, 1, window_, property_, XCB_GET_PROPERTY_TYPE_ANY, 0, words), nullptr));
    if (!prop) return {{}, Error("format unreadable")};
    const xcb_atom_t type = prop->type;
    if (type != incr_) {
      std::string data(static_cast<const char*>(xcb_get_property_value(prop.get())),
                       xcb_get_property_value_length(prop.get()));
      // bytes_after above 0 means the value was longer than what was read. With keepPrefix, the
      // first maxBytes bytes are kept instead of failing.
      if (prop->bytes_after > 0 || data.size() > maxBytes) {
        if (!keepPrefix) return {{}, Error("clipboard content too large")};
        data.resize(std::min(data.size(), maxBytes));
      }
      return {{type, std::move(data)}, {}};
    }
    // In pieces: each new value of the property is the next piece, an empty one ends.
    std::string data;
    xcb_atom_t pieceType = XCB_NONE;
    for (;;) {
      auto more = waitFor(
          [this](xcb_generic_event_t* e) {
            if ((e->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
            auto* p = reinterpret_cast<xcb_property_notify_event_t*>(e);
            return p->window == window_ && p->atom == property_ && p->state == XCB_PROPERTY_NEW_VALUE;
          },
          deadline);
      if (!more) return {{}, Error("timeout")};
      auto piece = wrap(xcb_get_property_reply(
          conn_, xcb_get_property(conn_, 1, window_, property_, XCB_GET_PROPERTY_TYPE_ANY, 0, UINT32_MAX / 4),
          nullptr));
      // A notify whose read finds no property is skipped.
      if (!piece || piece->type == XCB_NONE) continue;
      const size_t len = xcb_get_property_value_length(piece.get());
      if (len == 0) break;
      // The reported type is that of the last non-empty piece.
      pieceType = piece->type;
      data.append(static_cast<const char*>(xcb_get_property_value(piece.get())), len);
      if (data.size() > maxBytes) {
        if (!keepPrefix) return {{}, Error("clipboard content too large")};
        data.resize(maxBytes);
        break;  // enough; the owner gives up on the rest by itself
      }
    }
    return {{pieceType, std::move(data)}, {}};
  }

  void dispatch(xcb_generic_event_t* ev) {
    // Masking off the top bit also matches events that other clients sent with SendEvent.
    switch (ev->response_type & 0x7f) {
      case XCB_SELECTION_REQUEST:
        serve(reinterpret_cast<xcb_selection_request_event_t*>(ev));
        break;
      case XCB_SELECTION_CLEAR: {
        auto* c = reinterpret_cast<xcb_selection_clear_event_t*>(ev);
        // Another client took the clipboard, so nothing more is offered. Transfers already in
        // outgoing_ continue from their own data.
        if (c->selection == clipboard_) owned_.clear();
        break;
      }
      case XCB_PROPERTY_NOTIFY:
        continueTransfer(reinterpret_cast<xcb_property_notify_event_t*>(ev));
        break;
      default:
        break;
    }
  }

  void serve(xcb_selection_request_event_t* req) {
    // A request without a property gets its answer stored in a property named after the target.
    xcb_atom_t property = req->property == XCB_NONE ? req->target : req->property;
    bool ok = false;
    // Only requests for CLIPBOARD, addressed to this window while formats are held, are answered.
    // Everything else is refused.
    if (req->selection == clipboard_ && !owned_.empty() && req->owner == window_) {
      if (req->target == targets_) {
        // The list holds TARGETS, TIMESTAMP and each owned target. MULTIPLE is not handled, so
        // requests for it are refused.
        std::vector<xcb_atom_t> list{targets_, timestamp_};
        for (const auto& s : owned_) list.push_back(s.target);
        xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, req->requestor, property, XCB_ATOM_ATOM, 32,
                            static_cast<uint32_t>(list.size()), list.data());
        ok = true;
      } else if (req->target == timestamp_) {
        xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, req->requestor, property, XCB_ATOM_INTEGER, 32, 1,
                            &ownTime_);
        ok = true;
      } else {
        for (const auto& s : owned_) {
          if (s.target != req->target) continue;
          // Data larger than kChunk (256 KiB) goes out in pieces. Anything smaller is written in a
          // single property change.
          if (s.data->size() > kChunk) {
            startTransfer(req->requestor, property, s);
          } else {
            xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, req->requestor, property, s.type, 8,
                                static_cast<uint32_t>(s.data->size()), s.data->data());
          }
          ok = true;
          break;
        }
      }
    }
    // A notify is always sent, with property NONE on refusal, so the requestor does not have to
    // wait out its own timeout.
    xcb_selection_notify_event_t note{};
    note.response_type = XCB_SELECTION_NOTIFY;
    note.time = req->time;
    note.requestor = req->requestor;
    note.selection = req->selection;
    note.target = req->target;
    note.property = ok ? property : XCB_NONE;
    xcb_send_event(conn_, 0, req->requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&note));
    xcb_flush(conn_);
  }

  void startTransfer(xcb_window_t requestor, xcb_atom_t property, const Served& s) {
    // A new request on the same window and property replaces any unfinished transfer.
    std::erase_if(outgoing_, [&](const OutgoingIncr& t) { return t.requestor == requestor && t.property == property; });
    const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    // Watching the requestor's property changes lets each deletion of the property announce that
    // the next piece is wanted.
    xcb_change_window_attributes(conn_, requestor, XCB_CW_EVENT_MASK, &mask);
    // The INCR property holds the total size as a single 32-bit value, capped at the largest such
    // value.
    const uint32_t size = static_cast<uint32_t>(std::min<size_t>(s.data->size(), UINT32_MAX));
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, requestor, property, incr_, 32, 1, &size);
    outgoing_.push_back({requestor, property, s.type, s.data, 0, Clock::now()});
  }

  void continueTransfer(xcb_property_notify_event_t* ev) {
    // Each deletion of the requestor's property asks for the next piece. For 600 KiB of data, the
    // pieces are 256, 256 and 88 KiB. A zero-length write then ends the transfer, and the entry is
    // removed.
    if (ev->state != XCB_PROPERTY_DELETE) return;
    for (auto it = outgoing_.begin(); it != outgoing_.end(); ++it) {
      if (it->requestor != ev->window || it->property != ev->atom) continue;
      const size_t n = std::min(kChunk, it->data->size() - it->offset);
      xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, it->requestor, it->property, it->type, 8,
                          static_cast<uint32_t>(n), it->data->data() + it->offset);
      it->offset += n;
      // The zero-length piece written just above ends the transfer. The requestor's events are
      // then no longer watched.
      if (n == 0) {
        const uint32_t none = XCB_EVENT_MASK_NO_EVENT;
        xcb_change_window_attributes(conn_, it->requestor, XCB_CW_EVENT_MASK, &none);
        outgoing_.erase(it);
      }
      xcb_flush(conn_);
      return;
    }
  }

  // A client that stopped taking pieces is given up after a while.
  void expireTransfers() {
    // The 30 seconds count from the start of the transfer, so even a transfer still in progress is
    // dropped after that time.
    const auto limit = Clock::now() - std::chrono::seconds(30);
    std::erase_if(outgoing_, [&](const OutgoingIncr& t) { return t.started < limit; });
  }

  std::string display_;
  // The loop reads from [0], and wake() writes to [1].
  int wake_[2] = {-1, -1};
  // Guards stopping_, jobs_ and the starting of thread_. The members from conn_ on are touched
  // only on the clipboard thread.
  std::mutex mu_;
  bool stopping_ = false;
  std::deque<std::function<void()>> jobs_;
  std::thread thread_;

  xcb_connection_t* conn_ = nullptr;
  xcb_window_t window_ = XCB_NONE;
  xcb_atom_t clipboard_ = XCB_NONE, targets_ = XCB_NONE, multiple_ = XCB_NONE, timestamp_ = XCB_NONE,
             incr_ = XCB_NONE, utf8_ = XCB_NONE, text_ = XCB_NONE, textPlainUtf8_ = XCB_NONE, textPlain_ = XCB_NONE, compoundText_ = XCB_NONE, uriList_ = XCB_NONE,
             gnomeFiles_ = XCB_NONE, property_ = XCB_NONE, timeProperty_ = XCB_NONE;
  std::vector<xcb_atom_t> metaTargets_;
  std::map<xcb_atom_t, std::string> atomNames_;
  std::map<std::string, xcb_atom_t> atomsByName_;
  std::vector<Served> owned_;
  // The server time at which ownership was taken. It answers TIMESTAMP requests and is used when
  // giving ownership up.
  xcb_timestamp_t ownTime_ = XCB_CURRENT_TIME;
  std::vector<OutgoingIncr> outgoing_;
};

X11Clipboard::X11Clipboard(std::string display) : impl_(std::make_unique<Impl>(std::move(display))) {}
X11Clipboard::~X11Clipboard() = default;

// Capturing by reference is sound here because run blocks until the job has finished.
Result<std::string> X11Clipboard::GetString() {
  return impl_->run<Result<std::string>>([this] { return impl_->getString(); });
}
Error X11Clipboard::SetString(const std::string& text) {
  return impl_->run<Error>([&] { return impl_->setString(text); });
}
Error X11Clipboard::SetFiles(const std::vector<std::string>& paths) {
  return impl_->run<Error>([&] { return impl_->setFiles(paths); });
}
Result<ClipboardSnapshot> X11Clipboard::Snapshot(size_t maxBytes) {
  return impl_->run<Result<ClipboardSnapshot>>([&] { return impl_->snapshot(maxBytes); });
}
Error X11Clipboard::Restore(const ClipboardSnapshot& snapshot) {
  return impl_->run<Error>([&] { return impl_->restore(snapshot); });
}

// The default display name is empty, so the connection uses $DISPLAY.
std::shared_ptr<Clipboard> makeSystemClipboard() { return std::make_shared<X11Clipboard>(); }

}  // namespace quillo::platform
