/*
 * Keeps the registry of relay channels, pairs one PC socket and one phone socket on each channel,
 * forwards frames between them and charges the phone's connected time and bytes to a per-machine
 * daily usage record in the store. newChannel registers a channel under a random id and under its
 * machine id; the PC then finds it by id and token and attaches, and a phone attaches by machine
 * id with either a fresh signed link or a rejoin ticket. Hub::mu_ guards only the two maps, while
 * each Channel's own mu guards its peers, flags and counters; the timers run on the channel's
 * strand and hold only weak references. phoneGeneration rises whenever the phone slot changes, so
 * a quota timer armed for an earlier phone stops by itself.
 */
#include "hub.h"

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <string_view>

#include <boost/asio/post.hpp>
#include <boost/json.hpp>

#include "checks.h"
#include "common/crypto.h"
#include "common/env.h"
#include "common/json_util.h"
#include "common/log.h"

namespace quillo::relay {
namespace json = boost::json;
namespace net = boost::asio;

namespace {

// Serializes once into an immutable shared string, the form Peer::send takes, so one frame can be
// queued without building it again.
std::shared_ptr<const std::string> frameOf(const json::object& obj) {
  return std::make_shared<const std::string>(json::serialize(obj));
}

// Lowercase hex, two digits per byte, high nibble first: byte 0xA5 gives "a5", so 16 random bytes
// make a 32-character channel id.
std::string hexOf(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Members the service acts on itself; a PC frame made only of these is not forwarded.
bool isServiceMember(const json::key_value_pair& kv) {
  // Only an "E" whose value is the empty string is the service's; an "E" with any other value
  // belongs to the phone, so a frame holding it is forwarded.
  if (kv.key() == "E") return kv.value().is_string() && kv.value().get_string().empty();
  return kv.key() == "GET_DAILY_USAGE" || kv.key() == "DISCONNECT_PHONE";
}

// Whether a frame's text may hold one of the given member names. Without a backslash a
// name can only be written plainly, so its absence in quotes rules the member out and the
// frame need not be parsed; anything else goes to the full parse.
bool mayHoldMember(std::string_view frame, std::initializer_list<std::string_view> quotedNames) {
  if (frame.find('\\') != std::string_view::npos) return true;
  for (auto name : quotedNames)
    if (frame.find(name) != std::string_view::npos) return true;
  return false;
}

// "{}" with any JSON white space: an object with no members at all.
bool isEmptyObject(std::string_view frame) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  size_t b = 0, e = frame.size();
  while (b < e && isSpace(frame[b])) ++b;
  while (e > b && isSpace(frame[e - 1])) --e;
  // After trimming, at least the two braces must remain: "  { }\n" trims to "{ }", and the loop
  // below then checks only the space between them.
  if (e - b < 2 || frame[b] != '{' || frame[e - 1] != '}') return false;
  for (size_t i = b + 1; i + 1 < e; ++i)
    if (!isSpace(frame[i])) return false;
  return true;
}

}  // namespace

// The default Clock; dayOf divides this value, so usage days begin at multiples of
// dayLengthSeconds counted from the epoch.
int64_t systemClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Hub::Hub(net::any_io_executor ex, const RelayConfig& config, std::shared_ptr<RelayStore> store, Clock clock,
         std::string ticketSecret)
    : ex_(std::move(ex)), config_(config), store_(std::move(store)), clock_(std::move(clock)),
      ticketSecret_(std::move(ticketSecret)) {}

// Used before a session starts (new channel, phone join): a negative quota means unlimited, and
// reaching a byte quota exactly already refuses. Seconds are scaled to ms: a 3600 s quota compares
// against 3 600 000 ms.
bool Hub::usageAtOrOverQuota(const Usage& u) const {
  return (config_.quotaDurationSeconds >= 0 && u.durationMs >= config_.quotaDurationSeconds * 1000) ||
         (config_.quotaTextBytes >= 0 && u.textBytes >= config_.quotaTextBytes) ||
         (config_.quotaImageBytes >= 0 && u.imageBytes >= config_.quotaImageBytes);
}

// Used while a phone is connected: bytes must go strictly above the quota, so a frame landing
// exactly on it still passes, while duration stops on reaching it as in usageAtOrOverQuota.
bool Hub::usagePastQuota(const Usage& u) const {
  return (config_.quotaDurationSeconds >= 0 && u.durationMs >= config_.quotaDurationSeconds * 1000) ||
         (config_.quotaTextBytes >= 0 && u.textBytes > config_.quotaTextBytes) ||
         (config_.quotaImageBytes >= 0 && u.imageBytes > config_.quotaImageBytes);
}

// All three quota members are in every reply, errors included. errorCode 3 means a missing id or
// token, 1 a version below minVersion, 2 a machine already at its quota today.
json::object Hub::newChannel(const std::string& machineId, const std::string& version, const std::string& token) {
  json::object reply;
  reply["dailyDurationQuota"] = config_.quotaDurationSeconds;
  reply["dailyDataUsageQuota"] = config_.quotaTextBytes;
  reply["dailyImageDataUsageQuota"] = config_.quotaImageBytes;
  if (machineId.empty() || token.empty()) {
    reply["errorCode"] = 3;
    reply["reason"] = "id and token are required";
    return reply;
  }
  if (compareVersions(version, config_.minVersion) < 0) {
    reply["errorCode"] = 1;
    reply["reason"] = "version " + version + " is outdated; " + config_.minVersion + " or later is required";
    return reply;
  }
  int64_t now = clock_();
  Usage u = store_->usage(machineId, dayOf(now));
  if (usageAtOrOverQuota(u)) {
    reply["errorCode"] = 2;
    reply["reason"] = "daily quota exceeded";
    // Whole seconds, truncated: 2 999 ms reports 2.
    reply["dailyDuration"] = u.durationMs / 1000;
    reply["dailyDataUsage"] = u.textBytes;
    reply["dailyImageDataUsage"] = u.imageBytes;
    return reply;
  }

  auto ch = std::make_shared<Channel>(ex_);
  ch->id = hexOf(randomBytes(16));
  ch->machineId = machineId;
  ch->token = token;
  {
    std::lock_guard lock(mu_);
    // byMachine_ now points at this channel; an older channel of the same machine stays in
    // channels_ until it ends.
    channels_[ch->id] = ch;
    byMachine_[machineId] = ch;
  }
  // A channel whose PC never comes is dropped.
  std::weak_ptr<Channel> weak = ch;
  // openTimer is bound to the strand, so it is set there; the weak pointer lets an ended channel
  // be freed without waiting for the timer. After channelOpenTimeout without a PC the channel ends
  // and any phone gets kChannelEnded; a cancel from attachPc arrives as an error code and does
  // nothing.
  net::post(ch->strand, [this, weak] {
    auto ch = weak.lock();
    if (!ch) return;
    ch->openTimer.expires_after(config_.channelOpenTimeout);
    ch->openTimer.async_wait([this, weak](boost::system::error_code ec) {
      auto ch = weak.lock();
      if (ec || !ch) return;
      std::lock_guard lock(ch->mu);
      if (!ch->pcAttached && !ch->ended) endChannelLocked(*ch, kChannelEnded, "the PC did not come");
    });
  });
  reply["channel"] = ch->id;
  return reply;
}

// An unknown id and a wrong token both give null; the token is compared after the map lock is
// released.
std::shared_ptr<Channel> Hub::findForPc(const std::string& channelId, const std::string& token) {
  std::shared_ptr<Channel> ch;
  {
    std::lock_guard lock(mu_);
    auto it = channels_.find(channelId);
    if (it != channels_.end()) ch = it->second;
  }
  if (!ch || !constantTimeEquals(ch->token, token)) return nullptr;
  return ch;
}

// pcAttached stays true after that PC leaves, so a channel takes at most one PC in its life. When
// a phone joined before the PC, both sides are told here; otherwise attachPhone tells them.
bool Hub::attachPc(const std::shared_ptr<Channel>& ch, const std::shared_ptr<Peer>& pc) {
  std::lock_guard lock(ch->mu);
  if (ch->ended || ch->pcAttached) return false;
  ch->pc = pc;
  ch->pcAttached = true;
  // The timer is touched only on its strand, so the cancel is posted there instead of being done
  // under ch->mu.
  net::post(ch->strand, [weak = std::weak_ptr<Channel>(ch)] {
    if (auto ch = weak.lock()) ch->openTimer.cancel();
  });
  if (ch->phone) {
    pc->send(frameOf({{"INFO", "PHONE_CONNECTED"}}), true);
    ch->phone->send(frameOf({{"INFO", "PC_CONNECTED"}}), true);
  }
  return true;
}

void Hub::pcFrame(const std::shared_ptr<Channel>& ch, std::shared_ptr<const std::string> frame, bool text) {
  // Most PC frames are for the phone: only those that may name a service member are parsed.
  if (!mayHoldMember(*frame, {"\"E\"", "\"GET_DAILY_USAGE\"", "\"DISCONNECT_PHONE\""})) {
    // The fast path: no backslash and no quoted service name, e.g. {"TEXT":"hi"}, goes straight to
    // the phone; an empty object is not forwarded.
    if (!isEmptyObject(*frame)) forwardToPhone(ch, std::move(frame), text);
    return;
  }
  boost::system::error_code ec;
  json::value v = json::parse(*frame, ec);
  // Text that is not valid JSON or not an object keeps forward true and reaches the phone
  // unchanged.
  bool forward = true;
  if (!ec && v.is_object()) {
    const json::object& obj = v.get_object();
    // Forwarded when at least one member is not the service's: {"GET_DAILY_USAGE":1,"TEXT":"x"} is
    // answered and forwarded, while {"E":""} alone is not.
    forward = std::any_of(obj.begin(), obj.end(), [](const auto& kv) { return !isServiceMember(kv); });
    if (obj.contains("GET_DAILY_USAGE")) {
      Usage u;
      std::lock_guard lock(ch->mu);
      int64_t now = clock_();
      // With a phone connected its time so far is flushed into the store first, so the reply
      // includes it; without one the stored day is read as is.
      u = ch->phone ? flushDurationLocked(*ch, now) : store_->usage(ch->machineId, dayOf(now));
      if (ch->pc) {
        ch->pc->send(frameOf({{"A", u.durationMs / 1000}, {"B", u.textBytes}, {"F", u.imageBytes}, {"C", u.sessions}}),
                     true);
      }
      // Past the quota the channel ends and the frame is not forwarded.
      if (ch->phone && usagePastQuota(u)) {
        quotaExcessLocked(*ch, u);
        return;
      }
    }
    if (obj.contains("DISCONNECT_PHONE")) {
      std::lock_guard lock(ch->mu);
      // The channel stays open for another phone; the generation bump stops the dropped phone's
      // quota timer, and the phone gets kPhoneDropped.
      if (ch->phone) {
        flushDurationLocked(*ch, clock_());
        ch->phone->close(kPhoneDropped, "disconnected by the PC");
        ch->phone.reset();
        ++ch->phoneGeneration;
        if (ch->pc) ch->pc->send(frameOf({{"INFO", "PHONE_DISCONNECTED"}}), true);
      }
    }
  }
  if (forward) forwardToPhone(ch, std::move(frame), text);
}

void Hub::forwardToPhone(const std::shared_ptr<Channel>& ch, std::shared_ptr<const std::string> frame, bool text) {
  std::shared_ptr<Peer> phone;
  {
    std::lock_guard lock(ch->mu);
    // The pointer is copied under the lock and send runs after it is released, so send never runs
    // with ch->mu held.
    phone = ch->phone;
  }
  if (phone) phone->send(std::move(frame), text);
}

void Hub::pcGone(const std::shared_ptr<Channel>& ch, const Peer* pc) {
  std::lock_guard lock(ch->mu);
  // Ignores a socket that is not the attached PC and calls after the end; the PC leaving ends the
  // whole channel and the phone gets kChannelEnded.
  if (ch->pc.get() != pc || ch->ended) return;
  ch->pc.reset();
  endChannelLocked(*ch, kChannelEnded, "the PC left");
}

Hub::PhoneResult Hub::attachPhone(const PhoneJoin& join) {
  PhoneResult result;
  std::shared_ptr<Channel> ch;
  {
    std::lock_guard lock(mu_);
    auto it = byMachine_.find(join.machineId);
    if (it != byMachine_.end()) ch = it->second;
  }
  int64_t now = clock_();
  // An empty join token is refused before any comparison, so it can never match.
  if (!ch || join.token.empty() || !constantTimeEquals(ch->token, join.token)) {
    // A wrong token and a PC without a channel look alike from outside.
    result.closeCode = ch ? kPhoneLinkInvalid : kNoChannel;
    result.reason = ch ? "this link is not valid" : "the PC is not connected";
    return result;
  }
  // A valid unexpired ticket is enough; otherwise t must lie within phoneUrlMaxAge of now either
  // way and h must match one ws candidate. With a 900 s max age and now = 1 000 000 000 ms, t from
  // 999 100 000 to 1 000 900 000 is fresh.
  bool linkOk = !join.ticket.empty() && checkTicket(join.ticket, join.machineId, join.token, now);
  if (!linkOk) {
    auto t = parseInt64(join.t);
    int64_t maxAgeMs = std::chrono::duration_cast<std::chrono::milliseconds>(config_.phoneUrlMaxAge).count();
    bool fresh = t && *t <= now + maxAgeMs && *t >= now - maxAgeMs;
    bool checkOk = std::any_of(join.wsCandidates.begin(), join.wsCandidates.end(), [&](const std::string& ws) {
      return phoneUrlCheck(join.machineId, join.token, ws, join.t) == join.h;
    });
    if (!fresh || !checkOk) {
      result.closeCode = kPhoneLinkInvalid;
      // A stale t reports expiry whatever h is; only a fresh t with a wrong h reports an invalid
      // link.
      result.reason = fresh ? "this link is not valid" : "this link has expired";
      return result;
    }
  }

  std::lock_guard lock(ch->mu);
  // The channel may have ended between the map lookup and taking its lock.
  if (ch->ended) {
    result.closeCode = kNoChannel;
    result.reason = "the PC is not connected";
    return result;
  }
  Usage u = store_->usage(ch->machineId, dayOf(now));
  // A connected phone's time is flushed first so the check sees the current total; if that total
  // is at the quota, the current phone's session ends too, ending the channel.
  if (ch->phone) u = flushDurationLocked(*ch, now);
  if (usageAtOrOverQuota(u)) {
    if (ch->phone) quotaExcessLocked(*ch, u);
    result.closeCode = kPhoneQuotaExceeded;
    result.reason = "the daily quota is used up";
    return result;
  }
  // The old phone is closed with kPhoneReplaced; the generation bump below stops its quota timer.
  if (ch->phone) ch->phone->close(kPhoneReplaced, "another phone joined");
  ch->phone = join.peer;
  // Time for the new phone counts from now, not from the previous phone's last flush.
  ch->phoneLastFlushMs = now;
  uint64_t generation = ++ch->phoneGeneration;
  // Records the join in the store as a usage delta carrying no time or bytes.
  store_->addUsage(ch->machineId, dayOf(now), Usage{0, 0, 0, 1});
  // The ticket goes first, letting this phone rejoin within resumeMaxAge without a fresh link.
  join.peer->send(frameOf({{"RELAY_TICKET", makeTicket(join.machineId, join.token, now)}}), true);
  if (ch->pc) {
    ch->pc->send(frameOf({{"INFO", "PHONE_CONNECTED"}}), true);
    join.peer->send(frameOf({{"INFO", "PC_CONNECTED"}}), true);
  }
  // No timer when duration is unlimited; byte quotas are checked per frame in phoneFrame.
  if (config_.quotaDurationSeconds >= 0) armQuotaTimer(ch, generation);
  result.channel = ch;
  return result;
}

void Hub::phoneFrame(const std::shared_ptr<Channel>& ch, const Peer* phone, std::shared_ptr<const std::string> frame,
                     bool text) {
  // Pictures count apart from everything else.
  bool image = false;
  // Only frames that may name an image member are parsed; all others count as text.
  if (mayHoldMember(*frame, {"\"IMAGE\"", "\"IMAGE_ENCRYPTED\""})) {
    boost::system::error_code ec;
    json::value v = json::parse(*frame, ec);
    if (!ec && v.is_object()) image = v.get_object().contains("IMAGE") || v.get_object().contains("IMAGE_ENCRYPTED");
  }
  std::shared_ptr<Peer> pc;
  {
    std::lock_guard lock(ch->mu);
    // Frames from a replaced phone or after the end are dropped and not counted.
    if (ch->phone.get() != phone || ch->ended) return;
    int64_t now = clock_();
    Usage delta;
    delta.durationMs = std::max<int64_t>(0, now - ch->phoneLastFlushMs);
    ch->phoneLastFlushMs = now;
    (image ? delta.imageBytes : delta.textBytes) = static_cast<int64_t>(frame->size());
    Usage u = store_->addUsage(ch->machineId, dayOf(now), delta);
    if (usagePastQuota(u)) {
      quotaExcessLocked(*ch, u);
      return;
    }
    pc = ch->pc;
  }
  if (pc) pc->send(std::move(frame), text);
}

void Hub::phoneGone(const std::shared_ptr<Channel>& ch, const Peer* phone) {
  std::lock_guard lock(ch->mu);
  // A replaced phone's late close is ignored because the slot already holds the newer phone.
  if (ch->phone.get() != phone) return;
  flushDurationLocked(*ch, clock_());
  ch->phone.reset();
  ++ch->phoneGeneration;
  if (ch->pc && !ch->ended) ch->pc->send(frameOf({{"INFO", "PHONE_DISCONNECTED"}}), true);
}

// With last flush at 10 000 and now 12 500, 2 500 ms are added and the mark moves to 12 500, so no
// period is counted twice. The whole period goes to the day of now; the day's total is returned.
Usage Hub::flushDurationLocked(Channel& ch, int64_t now) {
  Usage delta;
  delta.durationMs = std::max<int64_t>(0, now - ch.phoneLastFlushMs);
  ch.phoneLastFlushMs = now;
  return store_->addUsage(ch.machineId, dayOf(now), delta);
}

// The PC gets the day's totals before its close; endChannelLocked then closes the phone with
// kPhoneQuotaExceeded.
void Hub::quotaExcessLocked(Channel& ch, const Usage& u) {
  Log("relay quota exceeded on a channel");
  if (ch.pc) {
    ch.pc->send(frameOf({{"QUOTA_EXCESS", 1},
                         {"dailyDuration", u.durationMs / 1000},
                         {"dailyDataUsage", u.textBytes},
                         {"dailyImageDataUsage", u.imageBytes}}),
                true);
    ch.pc->close(1000, "daily quota exceeded");
  }
  endChannelLocked(ch, kPhoneQuotaExceeded, "the daily quota is used up");
}

void Hub::endChannelLocked(Channel& ch, uint16_t phoneCode, const std::string& phoneReason) {
  // Runs at most once per channel. It needs ch.mu held and takes mu_ inside forget, while other
  // paths release mu_ before taking a channel's mu, so the two locks are never taken in the other
  // order.
  if (ch.ended) return;
  ch.ended = true;
  // Gone from the maps before either side can hear of the end.
  forget(ch);
  if (ch.phone) {
    flushDurationLocked(ch, clock_());
    ch.phone->close(phoneCode, phoneReason);
    ch.phone.reset();
    ++ch.phoneGeneration;
  }
  if (ch.pc) {
    ch.pc->close(1000, "channel ended");
    ch.pc.reset();
  }
}

// The byMachine_ entry is removed only while it still points at this channel, so ending an older
// channel does not unregister a newer one of the same machine.
void Hub::forget(const Channel& ch) {
  std::lock_guard lock(mu_);
  channels_.erase(ch.id);
  auto it = byMachine_.find(ch.machineId);
  if (it != byMachine_.end() && it->second.get() == &ch) byMachine_.erase(it);
}

// Waits for the time left: quota ms minus stored ms minus unflushed ms. With a 3600 s quota, 3 000
// 000 stored and 100 000 unflushed, leftMs is 500 000 and the wait 500 005 ms, the 5 ms placing
// the wake after the quota is reached. Setting the expiry again cancels an earlier wait on
// quotaTimer, whose handler then returns on its error code.
void Hub::armQuotaTimer(const std::shared_ptr<Channel>& ch, uint64_t generation) {
  net::post(ch->strand, [this, weak = std::weak_ptr<Channel>(ch), generation] {
    auto ch = weak.lock();
    if (!ch) return;
    int64_t leftMs;
    {
      std::lock_guard lock(ch->mu);
      if (ch->phoneGeneration != generation || ch->ended) return;
      int64_t now = clock_();
      Usage u = store_->usage(ch->machineId, dayOf(now));
      leftMs = config_.quotaDurationSeconds * 1000 - u.durationMs - (now - ch->phoneLastFlushMs);
    }
    ch->quotaTimer.expires_after(std::chrono::milliseconds(std::max<int64_t>(leftMs, 0) + 5));
    ch->quotaTimer.async_wait([this, weak, generation](boost::system::error_code ec) {
      auto ch = weak.lock();
      if (ec || !ch) return;
      {
        std::lock_guard lock(ch->mu);
        if (ch->phoneGeneration != generation || ch->ended) return;
        Usage u = flushDurationLocked(*ch, clock_());
        if (usagePastQuota(u)) {
          quotaExcessLocked(*ch, u);
          return;
        }
      }
      armQuotaTimer(ch, generation);  // not yet: a new day began, or frames counted less than thought
    });
  });
}

std::shared_ptr<Channel> Hub::newestChannelOf(const std::string& machineId) {
  std::lock_guard lock(mu_);
  auto it = byMachine_.find(machineId);
  return it == byMachine_.end() ? nullptr : it->second;
}

void Hub::dropPeers() {
  // Only releases the references: no close is sent, nothing is marked ended and the channels stay
  // in the maps.
  std::vector<std::shared_ptr<Channel>> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, ch] : channels_) all.push_back(ch);
  }
  for (auto& ch : all) {
    std::lock_guard lock(ch->mu);
    ch->pc.reset();
    ch->phone.reset();
  }
}

size_t Hub::channelCount() {
  std::lock_guard lock(mu_);
  return channels_.size();
}

// The ticket is "<expiry ms>.<tag>", the tag an HMAC over machine id, token and expiry text. With
// now 1 000 000 000 ms and resumeMaxAge 86400 s the expiry is 1 086 400 000.
std::string Hub::makeTicket(const std::string& machineId, const std::string& token, int64_t nowMs) const {
  int64_t expires = nowMs + std::chrono::duration_cast<std::chrono::milliseconds>(config_.resumeMaxAge).count();
  std::string e = std::to_string(expires);
  return e + "." + hmacTag(ticketSecret_, machineId + "\n" + token + "\n" + e);
}

bool Hub::checkTicket(const std::string& ticket, const std::string& machineId, const std::string& token,
                      int64_t nowMs) const {
  // An expiry equal to now still passes. The tag covers the expiry text as written, so changing it
  // breaks the match, and a ticket made under another ticketSecret_ fails.
  auto dot = ticket.find('.');
  if (dot == std::string::npos) return false;
  std::string e = ticket.substr(0, dot);
  auto expires = parseInt64(e);
  if (!expires || *expires < nowMs) return false;
  return constantTimeEquals(ticket.substr(dot + 1), hmacTag(ticketSecret_, machineId + "\n" + token + "\n" + e));
}

}  // namespace quillo::relay
