/*
 * Tests the relay's channel service end to end: /newChannel replies, PC and phone WebSockets
 * joined through a channel, frame forwarding, service frames the relay answers itself, link and
 * ticket checks for phones, phone replacement, channels across network threads, channel lifetime,
 * and daily quotas. pairUp drives the usual order: the PC gets a channel and connects, then the
 * phone connects with a link query, after which the PC receives PHONE_CONNECTED and the phone
 * receives RELAY_TICKET followed by PC_CONNECTED. Most tests run on the fixture's hand-moved
 * clock, so durations and link ages come from adding to nowMs. Refused phones still complete the
 * upgrade and are then closed with a code the tests check.
 */
#include <gtest/gtest.h>

#include <fstream>

#include <boost/json.hpp>

#include "relay_fixture.h"
#include "subprocess.h"

using namespace relaytest;
namespace json = boost::json;

namespace {

int64_t num(const json::object& o, const char* key) {
  auto it = o.find(key);
  // -999 stands for a missing or non-integer field; NewChannelReplies reads it as "no errorCode",
  // that is success.
  return it != o.end() && it->value().is_int64() ? it->value().get_int64() : -999;
}
std::string str(const json::object& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? std::string(it->value().get_string()) : "<none>";
}

// A PC with a channel and a phone joined to it, past the join notices.
struct Pair {
  std::unique_ptr<TestWs> pc, phone;
  std::string ticket;
};

Pair pairUp(RelayFixture& relay, const std::string& id, const std::string& token) {
  Pair p;
  p.pc = relay.connectPc(id, token);
  // An early return leaves the later members null, so callers check phone before use.
  if (!p.pc) return p;
  p.phone = relay.connectPhone(relay.phoneQuery(id, token));
  if (!p.phone) return p;
  // recv blocks for the next message, so these three reads also check the order of the notices.
  EXPECT_EQ(str(parse(p.pc->recv()), "INFO"), "PHONE_CONNECTED");
  p.ticket = str(parse(p.phone->recv()), "RELAY_TICKET");
  EXPECT_EQ(str(parse(p.phone->recv()), "INFO"), "PC_CONNECTED");
  return p;
}

}  // namespace

TEST(RelayService, NewChannelReplies) {
  RelayFixture relay([](auto& c) {
    c.minVersion = "3.3.0";
    c.quotaDurationSeconds = 3600;
    c.quotaTextBytes = 1000;
    c.quotaImageBytes = -1;
  });
  ASSERT_FALSE(relay.startError) << relay.startError.message();
  struct Case {
    std::string query;
    int64_t errorCode;  // -999: success
  } cases[] = {
      {"id=M&ver=3.3.407&token=T", -999},
      {"id=M&ver=3.3.0&token=T", -999},
      {"id=M&ver=3.2.999&token=T", 1},
      {"id=M&token=T", 1},
      {"id=M&ver=3.3.407&token=", 3},
      {"ver=3.3.407&token=T", 3},
  };
  for (const auto& c : cases) {
    auto reply = relay.get("/newChannel?" + c.query);
    ASSERT_EQ(reply.status, 200) << c.query;
    EXPECT_EQ(reply.contentType, "application/json");
    auto obj = parse(reply.body);
    EXPECT_EQ(num(obj, "errorCode"), c.errorCode) << c.query << " " << reply.body;
    // A successful reply carries a 32-character channel id; an error reply carries a reason
    // instead.
    if (c.errorCode == -999) EXPECT_EQ(str(obj, "channel").size(), 32u);
    else EXPECT_NE(str(obj, "reason"), "<none>");
    // The quota fields come in every reply, success or error, and -1 is passed through as given.
    EXPECT_EQ(num(obj, "dailyDurationQuota"), 3600);
    EXPECT_EQ(num(obj, "dailyDataUsageQuota"), 1000);
    EXPECT_EQ(num(obj, "dailyImageDataUsageQuota"), -1);
  }
}

TEST(RelayService, PairedChannelForwardsAndAnswersServiceFrames) {
  RelayFixture relay;
  ASSERT_FALSE(relay.startError);
  auto p = pairUp(relay, "machine-1", "tok-1");
  ASSERT_TRUE(p.pc && p.phone);
  EXPECT_NE(p.ticket, "<none>");

  // Phone frames reach the PC byte for byte, text and binary alike.
  const std::string hello = R"({"TEXT":"héllo  ","S":3,"zz":[1,2.50]})";
  ASSERT_FALSE(p.phone->send(hello));
  EXPECT_EQ(p.pc->recv(), hello);
  EXPECT_TRUE(p.pc->lastText());
  // false sends a binary frame, and lastText reports that the PC got it as binary.
  ASSERT_FALSE(p.phone->send(R"({"D":"x","S":4})", false));
  EXPECT_EQ(p.pc->recv(), R"({"D":"x","S":4})");
  EXPECT_FALSE(p.pc->lastText());

  // Keep-alives stop at the service; other PC frames reach the phone unchanged.
  ASSERT_FALSE(p.pc->send(R"({"E":""})"));
  ASSERT_FALSE(p.pc->send(R"({"E":"*"})"));
  // The phone's next frame is the second one sent, which shows the frame with an empty E was
  // dropped.
  EXPECT_EQ(p.phone->recv(), R"({"E":"*"})");
  ASSERT_FALSE(p.pc->send(R"({"MSG_SEQ":4,"SET_SEND_ENABLE":true})"));
  EXPECT_EQ(p.phone->recv(), R"({"MSG_SEQ":4,"SET_SEND_ENABLE":true})");

  // The day's usage: one session, the bytes of the two phone frames.
  relay.nowMs += 7500;
  ASSERT_FALSE(p.pc->send(R"({"GET_DAILY_USAGE":1})"));
  auto usage = parse(p.pc->recv());
  EXPECT_EQ(num(usage, "A"), 7);
  // Both phone frames count, the binary one too; frames from the PC are not counted.
  EXPECT_EQ(num(usage, "B"), static_cast<int64_t>(hello.size() + std::string(R"({"D":"x","S":4})").size()));
  EXPECT_EQ(num(usage, "F"), 0);
  EXPECT_EQ(num(usage, "C"), 1);

  // Dropping the phone: it is told not to come back, the PC hears it left.
  ASSERT_FALSE(p.pc->send(R"({"DISCONNECT_PHONE":1})"));
  // The phone is closed with 4001 after DISCONNECT_PHONE.
  EXPECT_EQ(p.phone->waitClosed(), 4001);
  EXPECT_EQ(str(parse(p.pc->recv()), "INFO"), "PHONE_DISCONNECTED");
  // Frames after that go nowhere, and the PC's channel stays usable.
  ASSERT_FALSE(p.pc->send(R"({"GET_DAILY_USAGE":1})"));
  // Still answered after the phone has gone, and the session count stays 1.
  EXPECT_EQ(num(parse(p.pc->recv()), "C"), 1);
}

TEST(RelayService, PictureFramesCountAsImageData) {
  RelayFixture relay;
  ASSERT_FALSE(relay.startError);
  auto p = pairUp(relay, "machine-img", "tok");
  ASSERT_TRUE(p.pc && p.phone);
  const std::string image = R"({"IMAGE":"data:image/png;base64,AAAA","S":1})";
  const std::string encrypted = R"({"IMAGE_ENCRYPTED":["QUJD"],"S":2})";
  ASSERT_FALSE(p.phone->send(image));
  ASSERT_FALSE(p.phone->send(encrypted));
  EXPECT_EQ(p.pc->recv(), image);
  EXPECT_EQ(p.pc->recv(), encrypted);
  ASSERT_FALSE(p.pc->send(R"({"GET_DAILY_USAGE":1})"));
  auto usage = parse(p.pc->recv());
  // IMAGE and IMAGE_ENCRYPTED frames count only toward F, never toward B.
  EXPECT_EQ(num(usage, "F"), static_cast<int64_t>(image.size() + encrypted.size()));
  EXPECT_EQ(num(usage, "B"), 0);
}

TEST(RelayService, PhoneLinkChecks) {
  // A link may be up to 900 seconds old, so 14 minutes is inside and 16 minutes is outside.
  RelayFixture relay([](auto& c) { c.phoneUrlMaxAge = std::chrono::seconds(900); });
  ASSERT_FALSE(relay.startError);
  auto pc = relay.connectPc("M", "T");
  ASSERT_TRUE(pc);
  std::string good = relay.phoneQuery("M", "T");
  struct Case {
    std::string name, query;
    uint16_t closeCode;  // 0: joins
  } cases[] = {
      {"valid", good, 0},
      {"t 14 minutes old", relay.phoneQuery("M", "T", -14 * 60 * 1000), 0},
      {"t 16 minutes old", relay.phoneQuery("M", "T", -16 * 60 * 1000), 4003},
      {"wrong token", "id=M&token=X" + good.substr(good.find("&t=")), 4003},
      {"no token", "id=M&t=1&h=x", 4003},
      {"t changed", good.substr(0, good.find("&t=")) + "&t=1" + good.substr(good.find("&h=")), 4003},
      {"wrong check value", good.substr(0, good.find("&h=")) + "&h=AAAA", 4003},
      {"unknown machine", relay.phoneQuery("N", "T"), 4004},
  };
  for (const auto& c : cases) {
    auto phone = relay.connectPhone(c.query);
    ASSERT_TRUE(phone) << c.name;
    if (c.closeCode == 0) {
      EXPECT_EQ(str(parse(pc->recv()), "INFO"), "PHONE_CONNECTED") << c.name;
      EXPECT_NE(str(parse(phone->recv()), "RELAY_TICKET"), "<none>") << c.name;
      // The PC must hear PHONE_DISCONNECTED here, or the next case would read this notice instead
      // of its own.
      phone->close();
      EXPECT_EQ(str(parse(pc->recv()), "INFO"), "PHONE_DISCONNECTED") << c.name;
    } else {
      EXPECT_EQ(phone->waitClosed(), c.closeCode) << c.name;
    }
  }
}

TEST(RelayService, TicketLetsThePhoneRejoinAfterTheLinkExpired) {
  RelayFixture relay([](auto& c) {
    c.phoneUrlMaxAge = std::chrono::seconds(60);
    c.resumeMaxAge = std::chrono::seconds(3600);
  });
  ASSERT_FALSE(relay.startError);
  // Taken before pairing, at the starting clock value, so it goes stale once the clock moves.
  std::string link = relay.phoneQuery("M", "T");
  auto p = pairUp(relay, "M", "T");
  ASSERT_TRUE(p.phone);
  p.phone->close();
  EXPECT_EQ(str(parse(p.pc->recv()), "INFO"), "PHONE_DISCONNECTED");

  // 30 minutes is past the 60-second link age but inside the 3600-second ticket age.
  relay.nowMs += 30 * 60 * 1000;  // the link is stale now
  std::string withTicket = link + "&ticket=" + p.ticket;
  struct Case {
    std::string name, query;
    uint16_t closeCode;
  } cases[] = {
      {"stale link alone", link, 4003},
      {"forged ticket", link + "&ticket=99999999999999.AAAA", 4003},
      {"ticket of another token", "id=M&token=U&ticket=" + p.ticket, 4003},
      {"stale link with ticket", withTicket, 0},
  };
  for (const auto& c : cases) {
    auto phone = relay.connectPhone(c.query);
    ASSERT_TRUE(phone);
    if (c.closeCode) {
      EXPECT_EQ(phone->waitClosed(), c.closeCode) << c.name;
    } else {
      EXPECT_EQ(str(parse(p.pc->recv()), "INFO"), "PHONE_CONNECTED") << c.name;
    }
  }
  // Two more hours puts the ticket at two and a half hours, past its one-hour age.
  relay.nowMs += 2 * 3600 * 1000;  // the ticket too
  auto late = relay.connectPhone(withTicket);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->waitClosed(), 4003);
}

TEST(RelayService, NewerPhoneReplacesOlder) {
  RelayFixture relay;
  ASSERT_FALSE(relay.startError);
  auto p = pairUp(relay, "M", "T");
  ASSERT_TRUE(p.phone);
  auto second = relay.connectPhone(relay.phoneQuery("M", "T"));
  ASSERT_TRUE(second);
  // The older phone is closed with 4000, and the PC is told a phone connected again.
  EXPECT_EQ(p.phone->waitClosed(), 4000);
  EXPECT_EQ(str(parse(p.pc->recv()), "INFO"), "PHONE_CONNECTED");
  ASSERT_FALSE(second->send(R"({"TEXT":"2","S":1})"));
  EXPECT_EQ(p.pc->recv(), R"({"TEXT":"2","S":1})");
  ASSERT_FALSE(p.pc->send(R"({"SET_VALUE":"x"})"));
  // The new phone gets its ticket and PC_CONNECTED before the PC's frame, so the join notices come
  // first.
  EXPECT_EQ(str(parse(second->recv()), "RELAY_TICKET").empty(), false);
  EXPECT_EQ(str(parse(second->recv()), "INFO"), "PC_CONNECTED");
  EXPECT_EQ(second->recv(), R"({"SET_VALUE":"x"})");
}

// Connections are served by several network threads, and a phone that arrives on another
// thread than its PC moves to the PC's before its upgrade. With three threads and three
// connections a pair (the /newChannel request, the PC, the phone), the phones arrive on
// another thread than their PC; frames, notices and the end must all still arrive.
TEST(RelayService, ChannelsWorkAcrossNetworkThreads) {
  RelayFixture relay([](auto& c) { c.threads = 3; });
  ASSERT_FALSE(relay.startError);
  std::vector<Pair> pairs;
  // Six pairs, so every thread serves several channels.
  for (int i = 0; i < 6; ++i) {
    pairs.push_back(pairUp(relay, "M" + std::to_string(i), "T"));
    ASSERT_TRUE(pairs.back().phone) << i;
  }
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < pairs.size(); ++i) {
      std::string up = R"({"TEXT":")" + std::to_string(i) + "-" + std::to_string(round) + R"(","S":1})";
      std::string down = R"({"SET_VALUE":")" + std::to_string(i) + "-" + std::to_string(round) + R"("})";
      ASSERT_FALSE(pairs[i].phone->send(up));
      ASSERT_FALSE(pairs[i].pc->send(down));
      // Each direction is checked in every round, so a frame lost on a thread change would fail
      // here.
      EXPECT_EQ(pairs[i].pc->recv(), up);
      EXPECT_EQ(pairs[i].phone->recv(), down);
    }
  }
  for (auto& p : pairs) {
    p.pc->close();
    // Closing the PC closes its phone with 4002.
    EXPECT_EQ(p.phone->waitClosed(), 4002);
  }
  // With every PC gone, no channel is left in the hub.
  EXPECT_EQ(relay.server().hub().channelCount(), 0u);
}

TEST(RelayService, PcChannelLifecycle) {
  RelayFixture relay([](auto& c) { c.channelOpenTimeout = std::chrono::seconds(1); });
  ASSERT_FALSE(relay.startError);
  // Wrong token or unknown channel: refused before the upgrade.
  auto reply = parse(relay.get("/newChannel?id=M&ver=3.3.407&token=T").body);
  std::string channel = str(reply, "channel");
  for (std::string target : {"/channel?id=" + channel + "&token=X", std::string("/channel?id=nope&token=T")}) {
    TestWs pc(relay.ca());
    // upgrade_declined means the refusal comes at the HTTP stage, before any WebSocket exists.
    EXPECT_EQ(pc.connect(relay.port(), target), websocket::error::upgrade_declined) << target;
  }
  // The right PC gets in once; a second connection to the same channel is closed.
  TestWs pc(relay.ca());
  ASSERT_FALSE(pc.connect(relay.port(), "/channel?id=" + channel + "&token=T"));
  TestWs again(relay.ca());
  ASSERT_FALSE(again.connect(relay.port(), "/channel?id=" + channel + "&token=T"));
  // The second PC on a taken channel is closed with 1008 after its upgrade.
  EXPECT_EQ(again.waitClosed(), 1008);

  // A phone joins; when the PC leaves, the phone is told the channel ended.
  auto phone = relay.connectPhone(relay.phoneQuery("M", "T"));
  ASSERT_TRUE(phone);
  EXPECT_EQ(str(parse(pc.recv()), "INFO"), "PHONE_CONNECTED");
  pc.close();
  EXPECT_EQ(phone->waitClosed(), 4002);

  // A channel whose PC never comes ends after the open time-out, with its waiting phone.
  parse(relay.get("/newChannel?id=Q&ver=3.3.407&token=T").body);
  auto waiting = relay.connectPhone(relay.phoneQuery("Q", "T"));
  ASSERT_TRUE(waiting);
  EXPECT_NE(str(parse(waiting->recv()), "RELAY_TICKET"), "<none>");
  // nowMs is not moved here, yet the phone is closed after the one-second open time-out.
  EXPECT_EQ(waiting->waitClosed(), 4002);
  // Both channels are gone: M because its PC left, Q because of the time-out.
  EXPECT_EQ(relay.server().hub().channelCount(), 0u);
}

TEST(RelayService, PcThatConnectsLateMeetsTheWaitingPhone) {
  RelayFixture relay;
  ASSERT_FALSE(relay.startError);
  std::string channel = str(parse(relay.get("/newChannel?id=M&ver=3.3.407&token=T").body), "channel");
  auto phone = relay.connectPhone(relay.phoneQuery("M", "T"));
  ASSERT_TRUE(phone);
  // Until a PC comes, a waiting phone has its ticket but no PC_CONNECTED.
  EXPECT_NE(str(parse(phone->recv()), "RELAY_TICKET"), "<none>");
  TestWs pc(relay.ca());
  ASSERT_FALSE(pc.connect(relay.port(), "/channel?id=" + channel + "&token=T"));
  // On connecting, the late PC is told at once of the phone already there.
  EXPECT_EQ(str(parse(pc.recv()), "INFO"), "PHONE_CONNECTED");
  EXPECT_EQ(str(parse(phone->recv()), "INFO"), "PC_CONNECTED");
}

struct QuotaCase {
  const char* name;
  // A -1 leaves that quota out of the case.
  int64_t durationS, textBytes, imageBytes;
  std::string frame;   // sent until the quota is passed
  int64_t advanceMs;   // clock moved before each frame
};

class RelayQuota : public ::testing::TestWithParam<QuotaCase> {};

TEST_P(RelayQuota, PassingAQuotaEndsTheChannelUntilTheNextDay) {
  const auto& c = GetParam();
  // One quota is set per case; the frame is sent until it is passed, and the case expects exactly
  // two frames to get through first.
  RelayFixture relay([&](auto& cfg) {
    cfg.quotaDurationSeconds = c.durationS;
    cfg.quotaTextBytes = c.textBytes;
    cfg.quotaImageBytes = c.imageBytes;
    cfg.dayLengthSeconds = 86400;
  });
  ASSERT_FALSE(relay.startError);
  auto p = pairUp(relay, "M", "T");
  ASSERT_TRUE(p.phone);
  json::object excess;
  int forwarded = 0;
  // Stops at the first QUOTA_EXCESS, after at most ten frames.
  for (int i = 0; i < 10 && excess.empty(); ++i) {
    relay.nowMs += c.advanceMs;
    ASSERT_FALSE(p.phone->send(c.frame));
    auto msg = parse(p.pc->recv());
    // The notice comes to the PC in place of the frame that passed the quota.
    if (msg.contains("QUOTA_EXCESS")) excess = msg;
    else ++forwarded;
  }
  ASSERT_FALSE(excess.empty()) << c.name;
  EXPECT_EQ(forwarded, 2) << "frames within the quota pass, the one that passes it does not";
  EXPECT_EQ(num(excess, "QUOTA_EXCESS"), 1);
  EXPECT_GE(num(excess, "dailyDuration"), 0);
  EXPECT_GE(num(excess, "dailyDataUsage"), 0);
  EXPECT_GE(num(excess, "dailyImageDataUsage"), 0);
  // Passing a quota closes the PC with 1000 and the phone with 4005.
  EXPECT_EQ(p.pc->waitClosed(), 1000);
  EXPECT_EQ(p.phone->waitClosed(), 4005);

  // For the rest of the day the machine gets errorCode 2, with the same usage figures as the
  // notice.
  auto refused = parse(relay.get("/newChannel?id=M&ver=3.3.407&token=T").body);
  EXPECT_EQ(num(refused, "errorCode"), 2);
  EXPECT_EQ(num(refused, "dailyDuration"), num(excess, "dailyDuration"));
  EXPECT_EQ(num(refused, "dailyDataUsage"), num(excess, "dailyDataUsage"));
  EXPECT_EQ(num(refused, "dailyImageDataUsage"), num(excess, "dailyImageDataUsage"));
  EXPECT_EQ(num(parse(relay.get("/newChannel?id=other&ver=3.3.407&token=T").body), "errorCode"), -999)
      << "usage is counted per machine";

  // One day of 86400 seconds later the machine's usage starts again from zero.
  relay.nowMs += 86400 * 1000;
  EXPECT_EQ(num(parse(relay.get("/newChannel?id=M&ver=3.3.407&token=T").body), "errorCode"), -999)
      << "a new day starts afresh";
}

const std::string kText = R"({"TEXT":"0123456789012345678901234567890123456789","S":1})";  // 50 bytes
const std::string kImage = R"({"IMAGE":"data:image/png;base64,0123456789012345","S":1})";  // 56 bytes

// In the image case, 56-byte frames pass a 150-byte quota on the third: 112 fits and 168 does not.
// In the duration case the clock moves 10 s before each frame, so 10 and 20 seconds pass and 30
// goes over 25.
INSTANTIATE_TEST_SUITE_P(
    Kinds, RelayQuota,
    ::testing::Values(QuotaCase{"text", -1, 120, -1, kText, 0}, QuotaCase{"image", -1, -1, 150, kImage, 0},
                      QuotaCase{"duration", 25, -1, -1, kText, 10'000},
                      QuotaCase{"text is not image data", -1, 120, 1, kText, 0}),
    [](const auto& info) {
      // Test parameter names may only hold letters, digits and underscores, so "text is not image
      // data" becomes "text_is_not_image_data".
      std::string n = info.param.name;
      for (auto& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

TEST(RelayService, DurationQuotaEndsAQuietChannelByItself) {
  // Real time here: the quota is one second of phone connection and nobody sends anything.
  RelayFixture relay([](auto& c) { c.quotaDurationSeconds = 1; }, /*realClock=*/true);
  ASSERT_FALSE(relay.startError);
  auto pc = relay.connectPc("M", "T");
  ASSERT_TRUE(pc);
  auto phone = relay.connectPhone(relay.phoneQuery("M", "T"));
  ASSERT_TRUE(phone);
  EXPECT_EQ(str(parse(pc->recv()), "INFO"), "PHONE_CONNECTED");
  // Waits up to 15 seconds of real time for the relay to end the quiet channel unasked.
  auto msg = parse(pc->recv(15000ms));
  EXPECT_EQ(num(msg, "QUOTA_EXCESS"), 1);
  // The notice reports the one second of connection that used up the quota.
  EXPECT_EQ(num(msg, "dailyDuration"), 1);
  EXPECT_EQ(phone->waitClosed(), 4005);
}
