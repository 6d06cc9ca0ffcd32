/*
 * Unit tests for version comparison, the check values shared with the PC side, constant-time
 * equality, which URLs count as the relay's own phone page, query decoding, the per-address rate
 * limiter and parsing of flags and the config file.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "checks.h"
#include "rate_limiter.h"
#include "relay_config.h"
#include "relay_fixture.h"

using namespace quillo::relay;

// Components compare as numbers, not text: "3.10" beats "3.9.9" and "2" loses to "10". Missing
// components count as zero, so "1.0" equals "1" and "" equals "0". Text that is not a number sorts
// below "0.1".
TEST(RelayChecks, VersionsCompareNumerically) {
  struct Case {
    const char *a, *b;
    int expected;
  } cases[] = {
      {"3.3.407", "3.3.407", 0}, {"3.3.407", "3.3.5", 1}, {"3.10", "3.9.9", 1}, {"1.0", "1", 0},
      {"0.9", "1.0", -1},        {"", "0", 0},            {"abc", "0.1", -1},  {"2", "10", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(compareVersions(c.a, c.b), c.expected) << c.a << " vs " << c.b;
}

TEST(RelayChecks, CheckValuesMatchThePcSide) {
  // These fixed outputs must match what the PC side computes for the same inputs. The last line
  // shows that changing the timestamp by one changes the value.
  EXPECT_EQ(phoneUrlCheck("M1", "tok", "wss://h:1/channelByPhone", "1700000000000"), "aJyR");
  EXPECT_EQ(shortenCheck("M1", "https://h/en/phone.html?x=1"), "83e6");
  EXPECT_NE(phoneUrlCheck("M1", "tok", "wss://h:1/channelByPhone", "1700000000001"), "aJyR");
}

TEST(RelayChecks, ConstantTimeEquality) {
  EXPECT_TRUE(constantTimeEquals("secret-token", "secret-token"));
  EXPECT_FALSE(constantTimeEquals("secret-token", "secret-tokeN"));
  EXPECT_FALSE(constantTimeEquals("secret-token", "secret-token2"));
  // A difference in length alone, including an empty side, must compare unequal.
  EXPECT_FALSE(constantTimeEquals("", "x"));
}

// The host matches without regard to case and with an explicit :443. Userinfo before the host, a
// host that only starts with the relay's name, CR/LF, a fragment, plain http, another path or no
// query are all refused.
TEST(RelayChecks, OnlyOwnPhonePageUrlsAreShortened) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://relay.example/en/phone.html?id=1&token=2", true},
      {"https://RELAY.example:443/zh-Hant/phone.html?id=1", true},
      {"https://relay.example/en/phone.html", false},             // no parameters
      {"http://relay.example/en/phone.html?id=1", false},         // not https
      {"https://evil.example/en/phone.html?id=1", false},         // another host
      {"https://relay.example@evil.example/en/phone.html?x", false},
      {"https://relay.example.evil.example/en/phone.html?x", false},
      {"https://relay.example/en/other.html?id=1", false},        // another page
      {"https://relay.example/s/abc?x=1", false},
      {"https://relay.example/en/phone.html?id=1\r\nSet-Cookie: a", false},
      {"https://relay.example/en/phone.html?id=1#frag", false},
      {"javascript:alert(1)//https://relay.example/en/phone.html?x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isOwnPhoneUrl(c.url, "relay.example"), c.ok) << c.url;
  // An empty own host refuses every URL.
  EXPECT_FALSE(isOwnPhoneUrl("https://relay.example/en/phone.html?x", ""));
}

TEST(RelayChecks, QueryDecoding) {
  // A repeated key keeps its first value. '+' decodes to a space and %2B to '+'. A bad escape
  // stays as written, and lowercase hex decodes.
  auto q = parseQuery("/p?a=1&b=x%2By+z&c&a=2&d=%zz&e=%3a");
  EXPECT_EQ(q["a"], "1");
  EXPECT_EQ(q["b"], "x+y z");
  EXPECT_EQ(q["c"], "");
  EXPECT_EQ(q["d"], "%zz");
  EXPECT_EQ(q["e"], ":");
  EXPECT_EQ(pathOf("/s/new?x=1"), "/s/new");
  EXPECT_TRUE(parseQuery("/nothing").empty());
}

TEST(RelayRateLimiter, BurstThenRefill) {
  // Three per minute: a burst of three at one instant, then one more every 20 s (60 / 3). A limit
  // of 0 means no limit.
  RateLimiter limiter(3);
  int64_t t = 1000;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.allow("a", t));
  EXPECT_FALSE(limiter.allow("a", t));
  EXPECT_TRUE(limiter.allow("b", t)) << "addresses have their own buckets";
  EXPECT_TRUE(limiter.allow("a", t + 20000)) << "3 per minute refills one in 20 s";
  EXPECT_FALSE(limiter.allow("a", t + 20000));
  RateLimiter unlimited(0);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(unlimited.allow("a", t));
}

TEST(RelayConfigTest, FlagsAndConfigFile) {
  std::string dir = relaytest::tempDir("cfg");
  std::string file = dir + "/relay.conf";
  // The file takes comments, "key = value" with or without spaces, and bare flags. On the command
  // line, "--flag=value" and "--flag value" both work, and a later command-line value overrides
  // the file's.
  std::ofstream(file) << "# comment\nlisten = 127.0.0.1:9000\nquota-text = 500\nmin-version=3.0\nbehind-proxy\n";
  auto r = parseRelayArgs({"--config", file, "--quota-text=700", "--quota-image", "-1", "--ws-idle-timeout", "5"});
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r.value.listenAddress, "127.0.0.1");
  EXPECT_EQ(r.value.listenPort, 9000);
  EXPECT_EQ(r.value.quotaTextBytes, 700) << "the command line wins over the file";
  EXPECT_EQ(r.value.quotaImageBytes, -1);
  EXPECT_EQ(r.value.minVersion, "3.0");
  EXPECT_TRUE(r.value.behindProxy);
  EXPECT_EQ(r.value.wsIdleTimeout, std::chrono::seconds(5));

  // Each case must be refused: a listen address with no port, a cert with no key and no
  // --behind-proxy, an unknown flag, a quota that is not a number, zero day seconds, a frame size
  // of 10, a flag missing its value and a config file that does not exist.
  struct Bad {
    std::vector<std::string> args;
  } bad[] = {
      {{"--listen", "nowhere"}},
      {{"--cert", "c.pem"}},  // no key, no --behind-proxy
      {{"--behind-proxy", "--no-such-flag", "1"}},
      {{"--behind-proxy", "--quota-text", "lots"}},
      {{"--behind-proxy", "--day-seconds", "0"}},
      {{"--behind-proxy", "--max-frame", "10"}},
      {{"--behind-proxy", "--threads"}},
      {{"--config", dir + "/missing.conf"}},
  };
  for (const auto& b : bad) EXPECT_FALSE(parseRelayArgs(b.args).ok()) << b.args[0] << " " << b.args.back();
}
