#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/json/object.hpp>

#include "relay_config.h"
#include "store.h"

namespace quillo::relay {

// One side of a channel: a WebSocket that frames can be queued on.
class Peer {
 public:
  virtual ~Peer() = default;
  // Queues one frame; frames go out in the order they were queued.
  virtual void send(std::shared_ptr<const std::string> frame, bool text) = 0;
  // Sends a close frame after the frames already queued.
  virtual void close(uint16_t code, const std::string& reason) = 0;
};

// Close codes the phone page acts on.
enum PhoneClose : uint16_t {
  kPhoneReplaced = 4000,      // a newer phone took the channel: do not reconnect
  kPhoneDropped = 4001,       // the PC dropped the phone: do not reconnect
  kChannelEnded = 4002,       // the PC left: reconnect, a new channel will come
  kPhoneLinkInvalid = 4003,   // wrong token, check value or an expired link: scan again
  kNoChannel = 4004,          // the PC has no channel now: try again later
  kPhoneQuotaExceeded = 4005, // the day's quota is used up
};

struct Channel {
  Channel(boost::asio::any_io_executor ex) : strand(boost::asio::make_strand(ex)), openTimer(strand), quotaTimer(strand) {}
  std::string id, machineId, token;
  boost::asio::strand<boost::asio::any_io_executor> strand;  // the timers live here
  boost::asio::steady_timer openTimer, quotaTimer;

  std::mutex mu;  // guards everything below
  std::shared_ptr<Peer> pc, phone;
  bool pcAttached = false, ended = false;
  int64_t phoneLastFlushMs = 0;  // duration counted up to here
  uint64_t phoneGeneration = 0;

  // The network thread both sockets of this channel are served on, so that forwarding
  // stays on one thread; -1 until the first of them arrives. Chosen by the server.
  std::atomic<int> home{-1};
};

using Clock = std::function<int64_t()>;  // wall time, ms since the epoch
int64_t systemClockMs();

// Channels, pairing of PC and phone, forwarding and usage. Knows nothing of sockets.
class Hub {
 public:
  Hub(boost::asio::any_io_executor ex, const RelayConfig& config, std::shared_ptr<RelayStore> store, Clock clock,
      std::string ticketSecret);

  // The /newChannel reply.
  boost::json::object newChannel(const std::string& machineId, const std::string& version, const std::string& token);

  // The PC side. findForPc checks channel id and token; attachPc may still refuse (false)
  // when another PC came first or the channel ended meanwhile.
  std::shared_ptr<Channel> findForPc(const std::string& channelId, const std::string& token);
  bool attachPc(const std::shared_ptr<Channel>& ch, const std::shared_ptr<Peer>& pc);
  void pcFrame(const std::shared_ptr<Channel>& ch, std::shared_ptr<const std::string> frame, bool text);
  void pcGone(const std::shared_ptr<Channel>& ch, const Peer* pc);

  // The phone side. wsCandidates: the "ws" values the phone may have been given for this host.
  struct PhoneJoin {
    std::shared_ptr<Peer> peer;
    std::string machineId, token, t, h, ticket;
    std::vector<std::string> wsCandidates;
  };
  struct PhoneResult {
    std::shared_ptr<Channel> channel;  // null when refused
    uint16_t closeCode = 0;
    std::string reason;
  };
  PhoneResult attachPhone(const PhoneJoin& join);
  void phoneFrame(const std::shared_ptr<Channel>& ch, const Peer* phone, std::shared_ptr<const std::string> frame,
                  bool text);
  void phoneGone(const std::shared_ptr<Channel>& ch, const Peer* phone);

  int64_t nowMs() const { return clock_(); }
  int64_t dayOf(int64_t ms) const { return ms / (config_.dayLengthSeconds * 1000); }
  RelayStore& store() { return *store_; }
  size_t channelCount();
  // The newest channel of a PC, or null; only a hint, attachPhone decides.
  std::shared_ptr<Channel> newestChannelOf(const std::string& machineId);
  // Lets go of every socket the channels hold (when the server stops).
  void dropPeers();
  // A ticket with which this phone may rejoin without a fresh link.
  std::string makeTicket(const std::string& machineId, const std::string& token, int64_t nowMs) const;
  bool checkTicket(const std::string& ticket, const std::string& machineId, const std::string& token,
                   int64_t nowMs) const;

 private:
  bool usageAtOrOverQuota(const Usage& u) const;
  bool usagePastQuota(const Usage& u) const;
  // With ch->mu held: counts the phone's connected time up to now.
  Usage flushDurationLocked(Channel& ch, int64_t now);
  void endChannelLocked(Channel& ch, uint16_t phoneCode, const std::string& phoneReason);
  void quotaExcessLocked(Channel& ch, const Usage& u);
  void armQuotaTimer(const std::shared_ptr<Channel>& ch, uint64_t generation);
  void forget(const Channel& ch);
  void forwardToPhone(const std::shared_ptr<Channel>& ch, std::shared_ptr<const std::string> frame, bool text);

  boost::asio::any_io_executor ex_;
  const RelayConfig& config_;
  std::shared_ptr<RelayStore> store_;
  Clock clock_;
  std::string ticketSecret_;

  std::mutex mu_;  // the two maps; not taken on the forwarding path
  std::unordered_map<std::string, std::shared_ptr<Channel>> channels_;
  std::unordered_map<std::string, std::shared_ptr<Channel>> byMachine_;  // the newest channel of each PC
};

}  // namespace quillo::relay
