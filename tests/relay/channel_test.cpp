/*
 * Tests the relay channel client against a local TLS peer. EstablishSocketConnection first asks
 * /newChannel for a channel name and parses the JSON reply into info flags and quotas. Only after
 * a usable reply does it open the /channel socket. EstablishSocketConnectionLoop keeps the link
 * alive with keep-alive frames and reconnects after drops, and the tests also cover termination
 * and token masking. resetFlags restores the shared info record and shortens the relay timings so
 * the tests run quickly.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "app/lifecycle.h"
#include "relay/channel.h"
#include "relay_test_env.h"
#include "server/relay_link.h"
#include "tls_peer.h"

using namespace quillo;
using namespace std::chrono_literals;
using relaytest::Reply;
using relaytest::Request;
using relaytest::runIo;
using relaytest::TlsPeer;

namespace {

// A relay whose channel-creation reply the test sets.
struct FakeRelay {
  // Guards newChannelReply, which the peer's request handler reads and the test rewrites.
  std::mutex mu;
  std::string newChannelReply = R"({"channel":"ch 1&x"})";
  TlsPeer peer{relaytest::pki(), [this](const Request& r) {
                 Reply reply;
                 // Routes by prefix: /newChannel gets the set body, /channel gets 101 Switching
                 // Protocols so the socket opens, and anything else gets 404.
                 if (r.target.rfind("/newChannel", 0) == 0) {
                   std::lock_guard lock(mu);
                   reply.body = newChannelReply;
                 } else if (r.target.rfind("/channel", 0) == 0) {
                   reply.status = 101;
                 } else {
                   reply.status = 404;
                 }
                 return reply;
               }};
  void setReply(std::string body) {
    std::lock_guard lock(mu);
    newChannelReply = std::move(body);
  }
};

// Points the client at the test peer, clears termination, outdated and quota flags, version-check
// fields, quotas and the socket, and makes keep-alives and reconnect pauses short.
void resetFlags(const std::string& host) {
  isTerminating = false;
  info.Write([&](InfoFields& f) {
    f.wsServerHost = host;
    f.isOutdate = false;
    f.isOutOfQuota = false;
    f.HasNewUpdate = 0;
    f.LastCheckVersionTime = 0;
    f.dailyDataUsageQuota = 0;
    f.dailyDurationQuota = 0;
    f.dailyImageDataUsageQuota = 0;
    f.serverSocket.reset();
  });
  relayTimings() = RelayTimings{};
  relayTimings().pingPeriod = 50ms;
  relayTimings().reconnectPauseMax = 10ms;
}

}  // namespace

TEST(Channel, ReplyHandling) {
  FakeRelay relay;
  resetFlags(relay.peer.host());
  struct Case {
    const char* reply;
    const char* error;
    bool outdate, outOfQuota;
    int64_t dataQuota;
  } cases[] = {
      {R"({"errorCode":1,"reason":"too old","channel":"c","dailyDataUsageQuota":5})", "too old", true, false, 5},
      {R"({"errorCode":1.0,"reason":"too old"})", "too old", true, false, 0},
      {R"({"errorCode":2,"reason":"used up","dailyDataUsageQuota":7.8,"dailyDuration":99})", "used up", false, true, 7},
      {R"({"errorCode":1.5,"reason":"odd"})", "odd", false, false, 0},
      {R"({"errorCode":3})", "channel refused", false, false, 0},
      {R"({"errorCode":"1","channel":5})", "no channel in the reply", false, false, 0},
      {"not json", "syntax error", false, false, 0},
  };
  for (const auto& c : cases) {
    resetFlags(relay.peer.host());
    relay.setReply(c.reply);
    Error err = runIo(EstablishSocketConnection(true));
    EXPECT_NE(err.message().find(c.error), std::string::npos) << c.reply << " -> " << err.message();
    auto f = info.Copy();
    EXPECT_EQ(f.isOutdate, c.outdate) << c.reply;
    EXPECT_EQ(f.HasNewUpdate, c.outdate ? 1 : 0) << c.reply;
    EXPECT_EQ(f.LastCheckVersionTime > 0, c.outdate) << c.reply;
    EXPECT_EQ(f.isOutOfQuota, c.outOfQuota) << c.reply;
    EXPECT_EQ(f.dailyDataUsageQuota, c.dataQuota) << c.reply;
    // No case leaves a socket in the record.
    EXPECT_FALSE(f.serverSocket) << c.reply;
  }
  // dailyDuration is a separate global that resetFlags never clears, so the 99 from the third case
  // is still there.
  EXPECT_EQ(dailyDuration.load(), 99);
  EXPECT_EQ(relay.peer.countRequests("/channel"), 0u);  // a refusal never opens the socket
  auto reqs = relay.peer.requests();
  ASSERT_FALSE(reqs.empty());
  // The first request carries the machine id, the version and the token in its query.
  EXPECT_EQ(reqs.front().target, "/newChannel?id=test-machine&ver=3.3.407&token=0123456789abcdef");
}

TEST(Channel, KeepAliveReconnectAndStop) {
  FakeRelay relay;
  resetFlags(relay.peer.host());
  relay.setReply(R"({"channel":"ch 1&x","dailyDurationQuota":3600})");
  // The loop runs on its own, and nextSocket waits for the next socket the relay accepts.
  EstablishSocketConnectionLoop();

  auto first = relay.peer.nextSocket();
  ASSERT_TRUE(first);
  // The channel name is encoded into the socket URL.
  auto reqs = relay.peer.requests();
  // The space becomes "+" and "&" becomes "%26", so the name cannot split the query.
  EXPECT_EQ(reqs.back().target, "/channel?id=ch+1%26x&token=0123456789abcdef");
  EXPECT_EQ(info.Copy().dailyDurationQuota, 3600);
  // Keep-alive frames, with or without a phone.
  EXPECT_EQ(first->receive(), R"({"E":""})");
  EXPECT_EQ(first->receive(), R"({"E":""})");

  // The relay drops the link: a new channel is asked for and opened.
  size_t before = relay.peer.countRequests("/newChannel");
  first->drop();
  auto second = relay.peer.nextSocket();
  ASSERT_TRUE(second);
  EXPECT_EQ(relay.peer.countRequests("/newChannel"), before + 1);
  EXPECT_EQ(second->receive(), R"({"E":""})");

  // Outdated: the next attempt stops everything for the rest of the run.
  relay.setReply(R"({"errorCode":1,"reason":"old"})");
  second->drop();
  ASSERT_TRUE(relay.peer.waitRequests("/newChannel", before + 2));
  // After the outdated reply exactly one more channel request is made, and none follows within 300
  // ms.
  EXPECT_FALSE(relay.peer.waitRequests("/newChannel", before + 3, 300ms));
  EXPECT_TRUE(info.Copy().isOutdate);
}

TEST(Channel, TerminationWakesTheWaitingTask) {
  FakeRelay relay;
  resetFlags(relay.peer.host());
  EstablishSocketConnectionLoop();
  auto sock = relay.peer.nextSocket();
  ASSERT_TRUE(sock);
  size_t before = relay.peer.countRequests("/newChannel");
  // isTerminating is set before the reconnect signal and the break, so the woken loop sees
  // termination and asks for no new channel.
  isTerminating = true;
  sendBoolSignal(&socketReconnectChan, true);
  BreakSocketConnection(true);
  EXPECT_TRUE(sock->waitEnded());
  // A close frame with status 1000 came first.
  auto reason = sock->closeReason();
  ASSERT_TRUE(reason);
  EXPECT_EQ(reason->code, 1000);
  EXPECT_EQ(reason->reason, "");
  EXPECT_FALSE(relay.peer.waitRequests("/newChannel", before + 1, 300ms));
  isTerminating = false;
}

TEST(Channel, TokenIsMaskedInLogLines) {
  // Only the token value is replaced with ****, up to the next "&" or the end, wherever the
  // parameter sits.
  EXPECT_EQ(maskToken("wss://h/channel?id=c&token=0123456789abcdef"), "wss://h/channel?id=c&token=****");
  EXPECT_EQ(maskToken("wss://h/channel?token=abc&id=c"), "wss://h/channel?token=****&id=c");
}
