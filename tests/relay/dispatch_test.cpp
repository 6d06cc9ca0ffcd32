/*
 * Tests of dispatchPhoneMessage, the handler of phone frames. The fixture swaps the global
 * DispatchActions for recorders that append labelled effects under a mutex, resets the shared info
 * fields and end-to-end keys, and restores the real actions in TearDown. Each test runs frames
 * through the dispatch on the network thread with runIo. It then compares the effects taken, the
 * frames sent back over the WsPair (read up to a marker) and the info fields. The version
 * comparison and log redaction helpers are covered at the end.
 */
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json.hpp>
#include <openssl/rsa.h>

#include "common/base64.h"
#include "relay/dispatch.h"
#include "relay_test_env.h"
#include "server/relay_link.h"
#include "ws_pair.h"

using namespace quillo;
namespace json = boost::json;
using relaytest::runIo;

namespace {

// Records what the dispatch set in motion, in order.
class DispatchTest : public testing::Test {
 protected:
  void SetUp() override {
    auto& a = dispatchActions();
    saved = a;
    a = DispatchActions{};
    // The raw frame is kept so that a test can check that the text action receives the frame
    // exactly as received.
    a.pasteText = [this](const std::string& t, bool, const std::string& frame) { note("text:" + t, frame); };
    a.pasteImage = [this](const std::string& t, bool, const std::string& frame) { note("image:" + t, frame); };
    a.Chi_TradToSimp = [this](const std::string& t, bool enc, const std::shared_ptr<WsConn>&) {
      note(std::string("t2s") + (enc ? "+enc:" : ":") + t);
    };
    a.Chi_SimpToTrad = [this](const std::string& t, bool enc, const std::shared_ptr<WsConn>&) {
      note(std::string("s2t") + (enc ? "+enc:" : ":") + t);
    };
    a.delHistory = [this](const std::string& t) {
      note("del:" + t);
      // Only "present" reports a deletion; the cases show that "save" follows only a true result.
      return t == "present";
    };
    a.saveConfig = [this] { note("save"); };
    a.QrcodeConnectClosed = [this] { note("qrclosed"); };
    a.redirectIndex = [this](const json::object& e) { note("page:" + json::serialize(e)); };
    a.quotaExcesseScreen = [this](const json::object& m) { note("quota:" + json::serialize(m)); };
    a.SetSysTrayIcon = [this] { note("tray"); };
    // With no keys, encrypted entries start out unanswerable.
    setE2eKeys({});
    // Known state for every test: sending enabled, sequence 0, a valid output mode of 3, a
    // two-entry history with the newest first, and the quota values the usage test reads back.
    info.Write([](InfoFields& f) {
      f.isPhoneSendEnable = true;
      f.phoneMsgSeq = 0;
      f.OutputMode = 3;
      f.isPhoneConnected = false;
      f.History = std::vector<std::string>{"newest", "older"};
      f.HistoryLimit = 5;
      f.IsTrimKeyStroke = false;
      f.dailyDurationQuota = 3600;
      f.dailyDataUsageQuota = -1;
      f.dailyImageDataUsageQuota = 1000;
    });
  }
  void TearDown() override { dispatchActions() = saved; }

  void note(std::string what, const std::string& frame = "") {
    // Actions may run on the network thread while the test thread reads, hence the lock.
    std::lock_guard lock(mu);
    effects.push_back(std::move(what));
    lastFrame = frame;
  }
  // Returns the effects so far and clears them, so each check sees only what the last dispatch
  // did.
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(effects, {});
  }
  // Dispatches as a non-encrypted frame. It returns whether the reader should keep reading.
  bool dispatch(const std::string& frame) { return runIo(dispatchPhoneMessage(frame, false, pair.conn)); }
  // The frames the program sent since the last call.
  std::vector<std::string> replies() {
    // The marker goes out after every earlier reply, so reading up to it collects exactly the
    // replies sent since the last call. This relies on frames arriving in send order; an empty
    // read (the connection closed) also stops the loop.
    pair.conn->sendText("--mark--");
    std::vector<std::string> out;
    for (std::string f = pair.read(); f != "--mark--" && !f.empty(); f = pair.read()) out.push_back(f);
    return out;
  }

  relaytest::WsPair pair;
  DispatchActions saved;
  std::mutex mu;
  std::vector<std::string> effects;
  std::string lastFrame;
};

using V = std::vector<std::string>;

}  // namespace

// Each frame acts through at most the first entry it matches, in a fixed entry order; INFO is
// handled after that. A missing or non-numeric S, or a value of the wrong type, makes the entry
// not match.
TEST_F(DispatchTest, FirstMatchingEntryActsThenInfo) {
  struct Case { const char* frame; V effects; } cases[] = {
      {R"({"TEXT":"hi"})", {}},                                          // no S
      {R"({"TEXT":"hi","S":"1"})", {}},                                  // S of the wrong type
      {R"({"TEXT":5,"S":1})", {}},                                       // value of the wrong type
      {R"({"TEXT":"hi","S":1})", {"text:hi"}},
      {R"({"TEXT":"hi","IMAGE":"data:x","S":2})", {"image:data:x"}},     // the image entry comes first
      {R"({"CHI_TRAD_SIMP":"漢","S":3})", {"t2s:漢"}},
      {R"({"CHI_SIMP_TRAD":"汉","S":3})", {"s2t:汉"}},
      {R"({"DEL_HISTORY":"absent","S":4})", {"del:absent"}},
      {R"({"DEL_HISTORY":"present","S":4})", {"del:present", "save"}},
      {R"({"TEXT":"x","S":5,"INFO":"PHONE_CONNECTED"})", {"text:x", "tray"}},
      {R"({"INFO":"PHONE_DISCONNECTED"})", {"tray"}},
      {R"({"INFO":"SOMETHING_ELSE"})", {}},
      {R"({"CONNECTED":"0.9"})", {"save"}},
      {R"({"CONNECTED":1.0})", {}},
      {R"({"QUOTA_EXCESS":1,"dailyDuration":60,"INFO":"PHONE_CONNECTED"})",
       {"qrclosed", R"(quota:{"QUOTA_EXCESS":1,"dailyDuration":60,"INFO":"PHONE_CONNECTED"})"}},
      {"not json", {}},
      {"[1,2]", {}},
      {"null", {}},
  };
  for (const auto& c : cases) {
    bool goOn = dispatch(c.frame);
    EXPECT_EQ(take(), c.effects) << c.frame;
    // The reader goes on for every frame except the quota excess, whose case also closes the QR
    // code window and shows the quota screen with the whole message.
    EXPECT_EQ(goOn, std::string(c.frame).find("QUOTA_EXCESS") == std::string::npos) << c.frame;
  }
  // None of these frames made the program send anything to the phone.
  EXPECT_TRUE(replies().empty());
  // The frame as received goes along with the text.
  dispatch(R"({"TEXT":"hello","S":9})");
  EXPECT_EQ(lastFrame, R"({"TEXT":"hello","S":9})");
}

TEST_F(DispatchTest, SendSwitchPassesEntriesOverButKeepsTheSequence) {
  // With sending disabled, TEXT does not act, yet the frame's S still becomes phoneMsgSeq.
  info.Write([](InfoFields& f) { f.isPhoneSendEnable = false; });
  dispatch(R"({"TEXT":"hidden","S":41})");
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(info.Copy().phoneMsgSeq, 41);

  // With TEXT passed over, the usage entry further down acts. The request waits
  // first: the queue has no room of its own.
  std::promise<DailyUsage> taken;
  // The receiver is spawned on the network thread before the dispatch so that the usage offer
  // finds a taker waiting.
  boost::asio::co_spawn(
      runtime().io(),
      [&]() -> boost::asio::awaitable<void> {
        taken.set_value(co_await apiDailyUsageChannel().async_receive(boost::asio::use_awaitable));
      },
      boost::asio::detached);
  // A is 12.9 and is cut to 12, B is a string and counts as 0, C gives the session count of 2. The
  // quotas are copied from the info fields set in SetUp.
  dispatch(R"({"TEXT":"hidden","S":42,"A":12.9,"B":"7","C":2})");
  auto usage = taken.get_future();
  DailyUsage u = usage.get();
  EXPECT_EQ(u.DailyUsageDuration, 12);
  EXPECT_EQ(u.DailyUsageData, 0);  // not a number
  EXPECT_EQ(u.DailyUsageImageData, 0);
  EXPECT_EQ(u.DailySessionCount, 2);
  EXPECT_EQ(u.DailyDurationQuota, 3600);
  EXPECT_EQ(u.DailyDataUsageQuota, -1);
  EXPECT_EQ(u.DailyImageDataUsageQuota, 1000);
  EXPECT_GT(u.Timestamp, 0);
  EXPECT_TRUE(take().empty());

  // The key exchange reply carries the sequence of the passed-over text.
  dispatch(R"({"CONNECTED":"1.0"})");
  auto r = replies();
  ASSERT_EQ(r.size(), 1u);
  auto reply = json::parse(r[0]).as_object();
  EXPECT_EQ(reply.at("MSG_SEQ"), 42);
  EXPECT_EQ(reply.at("SET_SEND_ENABLE"), false);
}

TEST_F(DispatchTest, UnaskedAnswersNeverStallTheReader) {
  // Nobody waits on the hand-off queues: every offer is dropped at once.
  EXPECT_TRUE(dispatch(R"({"REPLY_PHONE_INFO":"7","S":7})"));
  EXPECT_TRUE(dispatch(R"({"D":"x","S":7})"));
  EXPECT_TRUE(dispatch(R"({"A":1})"));
  // An empty phone info matches and ends the chain: the round trip below is not looked at.
  std::atomic<bool> got{false};
  boost::asio::co_spawn(
      runtime().io(),
      [&]() -> boost::asio::awaitable<void> {
        // as_tuple turns a closed or cancelled channel into an error code instead of an exception;
        // got is set only on success.
        auto [ec, v] = co_await apiPhoneRoundTripIntervalChannel().async_receive(
            boost::asio::as_tuple(boost::asio::use_awaitable));
        if (!ec) got = true;
      },
      boost::asio::detached);
  // REPLY_PHONE_INFO comes before D in the entry order, so the waiting taker gets nothing from
  // this frame.
  dispatch(R"({"REPLY_PHONE_INFO":"","D":"x","S":7})");
  EXPECT_FALSE(got.load());
  dispatch(R"({"D":"x","S":8})");  // now it is taken by the waiting request
  relaytest::runIo([]() -> boost::asio::awaitable<void> { co_return; }());  // the taker has run
  EXPECT_TRUE(got.load());
}

TEST_F(DispatchTest, OutputModeIsRepairedOnEveryWellFormedMessage) {
  // Out-of-range modes 0, 4 and -1 each become 1, even for an empty object. A frame that is not
  // JSON leaves the mode alone, and a valid 2 is kept.
  for (int64_t bad : {0, 4, -1}) {
    info.Write([&](InfoFields& f) { f.OutputMode = bad; });
    dispatch("{}");
    EXPECT_EQ(info.Copy().OutputMode, 1) << bad;
  }
  info.Write([](InfoFields& f) { f.OutputMode = 0; });
  dispatch("not json");
  EXPECT_EQ(info.Copy().OutputMode, 0);
  info.Write([](InfoFields& f) { f.OutputMode = 2; });
  dispatch("{}");
  EXPECT_EQ(info.Copy().OutputMode, 2);
}

// The settings reply carries HistoryLimit and IsTrimKeyStroke from SetUp, and the history goes out
// newest first. The encrypted request sends nothing, so exactly two replies come back.
TEST_F(DispatchTest, SettingsAndHistoryReplies) {
  dispatch(R"({"GET_PHONE_SETTINGS":1,"S":1})");
  dispatch(R"({"GET_HISTORY_LIST":1,"S":2})");
  dispatch(R"({"GET_HISTORY_LIST_ENCRYPTED":1,"S":3})");  // no phone key yet: not answered
  EXPECT_EQ(replies(), (V{R"({"SET_PHONE_SETTINGS":{"HistoryLimit":5,"IsTrimKeyStroke":false}})",
                          R"({"SET_HISTORY_LIST":["newest","older"]})"}));
}

TEST_F(DispatchTest, KeyExchangeAndEncryptedMessages) {
  // Before any key exchange an encrypted text is ignored, never answered in clear.
  dispatch(R"({"TEXT_ENCRYPTED":["AAAA"],"S":1})");
  EXPECT_TRUE(take().empty());

  // The phone's key pair is made directly with OpenSSL, playing the phone side.
  RsaKey phone(EVP_RSA_gen(1024), EVP_PKEY_free);
  std::string phonePem = PublicKeyToPemStr(phone).value;
  json::object connected{{"CONNECTED", "1.0.1"}, {"P2P_PUBLIC_KEY", phonePem}};
  dispatch(json::serialize(connected));
  // Version 1.0.1 with a key: the QR code window closes, the page goes to the dashboard on the
  // port set in the test main, and the settings are saved.
  EXPECT_EQ(take(), (V{"qrclosed", R"(page:{"iframe":"dashboard.html?port=8899"})", "save"}));
  auto r = replies();
  ASSERT_EQ(r.size(), 1u);
  auto reply = json::parse(r[0]).as_object();
  // Exactly three keys, in this order: sequence, our public key, send switch.
  ASSERT_EQ(reply.size(), 3u);
  auto it = reply.begin();
  EXPECT_EQ(it++->key(), "MSG_SEQ");
  EXPECT_EQ(it++->key(), "P2P_PUBLIC_KEY");
  EXPECT_EQ(it++->key(), "SET_SEND_ENABLE");
  // Our new public key is read back so the test can encrypt exactly as the phone would.
  auto pcKey = ParsePublicKeyFromPemStr(std::string(reply.at("P2P_PUBLIC_KEY").as_string()));
  ASSERT_FALSE(pcKey.err);

  auto encrypt = [&](const std::string& text) {
    json::array a;
    for (auto& p : EncrpytBytesToBase64(text, pcKey.value)) a.emplace_back(p);
    return a;
  };
  // More than 62 bytes, with multi-byte characters, so the text needs several pieces.
  std::string text = "encrypted 你好 " + std::string(100, '!');
  dispatch(json::serialize(json::object{{"TEXT_ENCRYPTED", encrypt(text)}, {"S", 2}}));
  dispatch(json::serialize(json::object{{"CHI_SIMP_TRAD_ENCRYPTED", encrypt("汉字")}, {"S", 3}}));
  dispatch(json::serialize(json::object{{"DEL_HISTORY_ENCRYPTED", encrypt("present")}, {"S", 4}}));
  dispatch(R"({"TEXT_ENCRYPTED":["AAAA",5],"S":5})");  // a piece that is not a text: skipped
  // The encrypted simplified-to-traditional entry passes enc=true to its action; the frame with S
  // 5 adds no effect.
  EXPECT_EQ(take(), (V{"text:" + text, "s2t+enc:汉字", "del:present", "save"}));

  // The history goes back encrypted with the phone's key.
  dispatch(R"({"GET_HISTORY_LIST_ENCRYPTED":1,"S":6})");
  r = replies();
  ASSERT_EQ(r.size(), 1u);
  // One entry per history item, each an array of pieces; the second decrypts with the phone's
  // private key to "older".
  auto list = json::parse(r[0]).as_object().at("SET_HISTORY_LIST_ENCRYPTED").as_array();
  ASSERT_EQ(list.size(), 2u);
  std::vector<std::string> pieces;
  for (auto& p : list[1].as_array()) pieces.emplace_back(p.as_string());
  EXPECT_EQ(DecryptBase64ToBytes(pieces, phone), "older");

  // A new exchange replaces our pair; a key that does not parse leaves no phone key.
  dispatch(R"({"CONNECTED":"2","P2P_PUBLIC_KEY":"garbage"})");
  replies();
  EXPECT_FALSE(e2eKeys().p2pPonePublicKey);
  dispatch(json::serialize(json::object{{"TEXT_ENCRYPTED", encrypt("old key")}, {"S", 7}}));
  // The text action still runs, but pieces encrypted for the replaced pair no longer decrypt and
  // are left out, so the text is empty.
  EXPECT_EQ(take(), (V{"qrclosed", R"(page:{"iframe":"dashboard.html?port=8899"})", "save", "text:"}));
}

TEST(Versions, DottedComparison) {
  // Missing components count as equal ("1" and "1.0"), components compare as numbers (10 beats 9),
  // and in these cases a non-numeric or empty component ranks the left side lower.
  struct Case { const char* a; const char* b; int want; } cases[] = {
      {"1.0", "1.0", 0}, {"1", "1.0", 0}, {"1.0.0", "1.0", 0}, {"0.9", "1.0", -1}, {"1.10", "1.9", 1},
      {"2", "1.0", 1},   {"abc", "1.0", -1}, {"1.x", "1.0", -1}, {"", "1.0", -1}, {"1..0", "1.0", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(compareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(Redaction, ContentStaysOutOfTheLog) {
  auto shown = redactFrame(json::parse(R"({"TEXT":"secret words","S":1,"TEXT_ENCRYPTED":["a","b"],"INFO":"X"})")
                               .as_object());
  // String content becomes its byte count ("secret words" is 12 bytes) and arrays become their
  // piece count. S and INFO stay as they are, in the original key order.
  EXPECT_EQ(shown, R"({"TEXT":"<12 bytes>","S":1,"TEXT_ENCRYPTED":"<2 pieces>","INFO":"X"})");
}
