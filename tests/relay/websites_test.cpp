/*
 * Tests the website speed measurement and the service checks against loopback TLS peers whose
 * handler chooses each status and delay. Each test builds its peers and runs the coroutine under
 * test to completion with runIo. It then checks both the results and the requests each peer
 * received.
 */
#include <gtest/gtest.h>

#include "relay/https.h"
#include "relay/websites.h"
#include "relay_test_env.h"
#include "tls_peer.h"

using namespace quillo;
using namespace std::chrono_literals;
using relaytest::Reply;
using relaytest::Request;
using relaytest::runIo;
using relaytest::TlsPeer;

namespace {

// Builds a handler that answers HEAD with headStatus and every other method with getStatus. Only
// GET replies wait getDelay, and location goes on every reply. For example, answer(405, 200)
// refuses the HEAD probe but would serve a GET.
TlsPeer::HttpHandler answer(unsigned headStatus, unsigned getStatus, std::chrono::milliseconds getDelay = 0ms,
                            std::string location = "") {
  return [=](const Request& r) {
    Reply reply;
    reply.status = r.method == "HEAD" ? headStatus : getStatus;
    if (r.method == "GET") reply.delay = getDelay;
    reply.location = location;
    return reply;
  };
}

}  // namespace

TEST(HostTest, PicksPerServiceAndRecordsEachProbe) {
  TlsPeer target(relaytest::pki(), answer(200, 200));
  TlsPeer good(relaytest::pki(), answer(200, 200));
  TlsPeer refusesHead(relaytest::pki(), answer(405, 200));
  TlsPeer redirects(relaytest::pki(), answer(301, 301, 0ms, "https://" + target.host() + "/"));
  // The spaces around the first two hosts check that trimming happens. List order gives the
  // indexes used by Sites and fastest(): 0 refusesHead, 1 good, 2 redirects.
  std::vector<std::string> hosts{"  " + refusesHead.host(), good.host() + " ", redirects.host()};

  auto ws = runIo(NewWebSitesSpeed(8000ms, kServicePaths, hosts));
  for (const auto& path : kServicePaths) {
    ASSERT_EQ(ws->Sites[path].size(), 3u);
    int best = ws->fastest(path);
    EXPECT_TRUE(best == 1 || best == 2) << path << " " << best;  // never the host that refused HEAD
    const auto& refused = *ws->Sites[path][0];
    EXPECT_EQ(refused.Host, refusesHead.host());  // trimmed
    EXPECT_EQ(refused.url, "https://" + refusesHead.host() + path);
    EXPECT_GE(refused.DnsMs.load(), 0);
    // -1 marks a host whose throughput was never measured because its HEAD probe was refused.
    EXPECT_EQ(refused.ThroughputMs.load(), -1);
    EXPECT_EQ(ws->Sites[path][1]->Host, good.host());
  }
  // The refusing host never got a GET; the redirect was not followed.
  for (const auto& r : refusesHead.requests()) EXPECT_EQ(r.method, "HEAD");
  // redirects points its Location at target, so an empty request list on target shows that no
  // redirect was followed.
  EXPECT_TRUE(target.requests().empty());
  for (const auto& r : good.requests()) EXPECT_EQ(r.userAgent, "quillo/3.3.407");

  auto json = ws->sitesJson("/s/test");
  ASSERT_EQ(json.size(), 3u);
  EXPECT_EQ(json[0].as_object().at("host").as_string(), refusesHead.host());
  EXPECT_EQ(json[0].as_object().at("throughputMs"), -1);
}

TEST(HostTest, FasterHostWinsAndTheMeasurementEndsWithoutWaitingForSlowOnes) {
  // Only GET waits the 5 s, so the HEAD probe still succeeds and the slow host's throughput
  // measurement is still running when the fast one finishes.
  TlsPeer slow(relaytest::pki(), answer(200, 200, 5s));
  TlsPeer fast(relaytest::pki(), answer(200, 200));
  auto start = std::chrono::steady_clock::now();
  auto ws = runIo(NewWebSitesSpeed(20000ms, kServicePaths, {slow.host(), fast.host()}));
  // Finishing under the 5 s delay shows the call ends once a winner is known, without waiting for
  // every host.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  for (const auto& path : kServicePaths) {
    EXPECT_EQ(ws->fastest(path), 1) << path;
    EXPECT_LT(ws->Sites[path][0]->ThroughputMs.load(), 0);  // still running
  }
}

TEST(HostTest, ServiceErrorsInOrderAndInfoUrls) {
  // Web and shortener answer, the relay path fails everywhere.
  auto noRelay = [](const Request& r) {
    Reply reply;
    // Every other target keeps the default 200, so only the relay path fails.
    if (r.target == "/testChannel") reply.status = 500;
    return reply;
  };
  TlsPeer peer(relaytest::pki(), noRelay);
  // The relative paths written here are checked below to come back as absolute URLs on the peer's
  // host.
  info.Write([&](InfoFields& f) {
    f.phoneHosts = {peer.host()};
    f.outdateUrl = "/hostOutdated.html";
    f.phoneTerminationPath = "/en/phoneTerminated.html";
    f.packagesUrl = "/download/packages.json";
    f.wsServerHost.clear();
  });
  Error err = runIo(testPhoneWebSites({2000ms, 300ms}));
  EXPECT_EQ(err.message(), "get websocket server error");
  auto f = info.Copy();
  EXPECT_EQ(f.preferredHost, "http://127.0.0.1:8899");
  EXPECT_EQ(f.uiUrlPrefix, "http://127.0.0.1:8899");
  EXPECT_EQ(f.terminationUrl, "http://127.0.0.1:8899/terminated.html");
  EXPECT_EQ(f.outdateUrl, "http://127.0.0.1:8899/hostOutdated.html");
  EXPECT_EQ(f.phoneHost, "https://" + peer.host() + "/en/phone.html");
  EXPECT_EQ(f.phoneTerminationPath, "https://" + peer.host() + "/en/phoneTerminated.html");
  EXPECT_EQ(f.packagesUrl, "https://" + peer.host() + "/download/packages.json");
  EXPECT_EQ(f.shortenUrlHost, peer.host());
  EXPECT_EQ(f.wsServerHost, "");
  ASSERT_TRUE(currentWebSites());
  // -1 from fastest means no host served that path.
  EXPECT_EQ(currentWebSites()->fastest("/testChannel"), -1);

  // Every service found: no error and the relay host recorded.
  TlsPeer all(relaytest::pki(), answer(200, 200));
  info.Write([&](InfoFields& f) {
    f.phoneHosts = {all.host()};
    f.outdateUrl = "/hostOutdated.html";
    f.phoneTerminationPath = "/en/phoneTerminated.html";
    f.packagesUrl = "/download/packages.json";
  });
  EXPECT_FALSE(runIo(testPhoneWebSites({2000ms, 8000ms})));
  EXPECT_EQ(info.Copy().wsServerHost, all.host());

  // No hosts at all: the web service decides.
  info.Write([](InfoFields& f) { f.phoneHosts.clear(); });
  // With an empty host list the returned error names the web server check rather than the
  // websocket check seen above.
  EXPECT_EQ(runIo(testPhoneWebSites({100ms, 100ms})).message(), "get web server error");
}

TEST(HostTest, WaitInternetReady) {
  TlsPeer anyAnswer(relaytest::pki(), answer(405, 405));
  // A 405 still counts as an answer: the check needs a response, not a success status.
  EXPECT_TRUE(runIo(WaitInternetReady("https://" + anyAnswer.host(), 5000ms)));

  // A port nobody listens on: retried until the limit.
  int freePort;
  {
    TlsPeer gone(relaytest::pki(), answer(200, 200));
    // The peer is destroyed at the end of the block, leaving a port that was just in use and now
    // has no listener.
    freePort = gone.port();
  }
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(runIo(WaitInternetReady("https://127.0.0.1:" + std::to_string(freePort), 300ms, 20ms)));
  // The call must fail, and only after the full 300 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

// A URL that cannot be parsed is reported without its query, which may hold the machine id
// and the pairing token.
TEST(HostTest, MalformedUrlIsReportedWithoutItsQuery) {
  auto r = runIo(httpDo("GET", "https://relay.example:notaport/newChannel?id=MACHINE-ID&token=SECRET-TOKEN", {}));
  ASSERT_TRUE(r.err);
  // The expected text keeps scheme, host and path but replaces the query with "?...".
  EXPECT_EQ(r.err.message(), "parse \"https://relay.example:notaport/newChannel?...\": invalid URL");
}
