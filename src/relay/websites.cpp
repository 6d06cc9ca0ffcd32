/*
 * Finds which configured host answers fastest for each service path and writes the winners into
 * info. For every host and path, a detached probe times a HEAD and then a GET. The probe updates
 * the shared WebSites under its mutex and wakes the measurer through a one-slot bool channel.
 * NewWebSitesSpeed waits until each path has a winner or its time limit passes. testPhoneWebSites
 * first waits for connectivity, runs the measurement, stores it for currentWebSites and records
 * the web, shortener and relay hosts.
 */
#include "relay/websites.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "common/log.h"
#include "relay/https.h"
#include "state/info.h"

namespace quillo {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using std::chrono::steady_clock;

// testPhoneWebSites reads the winner of "/" as the web host, "/s/test" as the shortener and
// "/testChannel" as the relay.
const std::vector<std::string> kServicePaths = {"/", "/s/test", "/testChannel"};

namespace {

// Read and replaced only under websitesMu; null until the first host test stores a result.
std::shared_ptr<WebSites>& websitesStore() {
  static std::shared_ptr<WebSites> w;
  return w;
}
std::mutex websitesMu;

// A string of only whitespace gives "".
std::string trim(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

int64_t msSince(steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - start).count();
}

std::string userAgent() {
  return "quillo/" + info.Read([](const InfoFields& f) { return f.VERSION; });
}

// Waits for a value on the channel or for the time limit; true when woken.
asio::awaitable<bool> waitSignal(BoolChannel& ch, std::optional<std::chrono::milliseconds> limit) {
  boost::system::error_code ec;
  if (!limit) {
    co_await ch.async_receive(asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }
  boost::system::error_code timerEc;  // the losing operation is cancelled and reports into its own code
  asio::steady_timer timer(co_await asio::this_coro::executor, *limit);
  auto r = co_await (ch.async_receive(asio::redirect_error(asio::use_awaitable, ec)) ||
                     timer.async_wait(asio::redirect_error(asio::use_awaitable, timerEc)));
  co_return r.index() == 0 && !ec;
}

}  // namespace

int WebSites::fastest(const std::string& path) {
  std::lock_guard lock(mux);
  auto it = fastestIdx.find(path);
  // -1 when the path was not measured or no probe for it succeeded.
  return it == fastestIdx.end() ? -1 : it->second;
}

int WebSites::probesEnded() {
  std::lock_guard lock(mux);
  return counter;
}

// Takes no lock: the map's shape is fixed once NewWebSitesSpeed fills it, and the times are
// atomics. -2 means the HEAD is still running, and a throughput of -1 means the GET has not
// succeeded.
boost::json::array WebSites::sitesJson(const std::string& path) const {
  boost::json::array out;
  auto it = Sites.find(path);
  if (it == Sites.end()) return out;
  for (const auto& site : it->second) {
    boost::json::object o;
    o["host"] = site->Host;
    o["throughputMs"] = site->ThroughputMs.load();
    o["dnsMs"] = site->DnsMs.load();
    out.push_back(std::move(o));
  }
  return out;
}

void WebSites::testSpeed(const std::string& path, size_t index) {
  asio::co_spawn(ex_, probe(path, index), asio::detached);
}

asio::awaitable<void> WebSites::probe(std::string path, size_t index) {
  // The detached probe holds a shared_ptr so the WebSites outlives NewWebSitesSpeed's return.
  auto self = shared_from_this();
  WebSite& e = *Sites[path][index];
  e.ThroughputMs = -2;
  e.DnsMs = -2;
  HttpOptions o;
  o.userAgent = userAgent;
  o.readBody = false;  // the answer is closed unread once its status is known
  auto start = steady_clock::now();
  auto head = co_await httpDo("HEAD", e.url, o);
  // Measures the whole HEAD request, not only name resolution.
  e.DnsMs = msSince(start);
  e.ThroughputMs = -1;
  // Needs a HEAD status below 400 and then a GET status from 200 to 399. For example, GETs of 120
  // ms for host 0 and 80 ms for host 1 leave index 1 as the best.
  if (!head.err && head.value.status < 400) {
    start = steady_clock::now();
    auto get = co_await httpDo("GET", e.url, o);
    if (!get.err && get.value.status >= 200 && get.value.status <= 399) {
      e.ThroughputMs = msSince(start);
      std::lock_guard lock(mux);
      int& best = fastestIdx[path];
      if (best == -1 || e.ThroughputMs.load() < Sites[path][static_cast<size_t>(best)]->ThroughputMs.load()) {
        best = static_cast<int>(index);
      }
    }
  }
  // Every probe counts and signals, failed or not, so the measurer rechecks the winners after each
  // one. The measurer clears singal under this same mutex.
  std::lock_guard lock(mux);
  ++counter;
  sendBoolSignal(&singal, true);
}

asio::awaitable<std::shared_ptr<WebSites>> NewWebSitesSpeed(std::chrono::milliseconds limit,
                                                           std::vector<std::string> paths,
                                                           std::vector<std::string> hosts) {
  auto ex = co_await asio::this_coro::executor;
  auto ws = std::make_shared<WebSites>();
  for (const auto& p : paths) ws->fastestIdx[p] = -1;
  // With no hosts, Sites stays empty and every path reads -1.
  if (hosts.empty()) co_return ws;
  ws->userAgent = userAgent();
  ws->ex_ = ex;
  for (const auto& p : paths) {
    auto& list = ws->Sites[p];
    // Each path gets one entry per host in host order, so index i means host i for every path.
    for (size_t i = 0; i < hosts.size(); ++i) list.push_back(std::make_shared<WebSite>());
  }
  // Room for one wake-up, so a probe that ends while the measurer is between
  // waits is not lost.
  auto channel = makeBoolChannel(ex, 1);
  ws->singal.store(channel);
  for (size_t i = 0; i < hosts.size(); ++i) {
    std::string host = trim(hosts[i]);
    for (const auto& p : paths) {
      auto& e = *ws->Sites[p][i];
      e.Host = host;
      e.url = "https://" + host + p;
      ws->testSpeed(p, i);
    }
  }
  auto start = steady_clock::now();
  for (;;) {
    std::optional<std::chrono::milliseconds> left;
    // A limit of zero or less means no time limit. With 5000 ms and 4800 ms elapsed, the wait is
    // 200 ms; past 5000 ms it clamps to 0.
    if (limit.count() > 0) {
      left = limit - std::chrono::milliseconds(msSince(start));
      if (left->count() < 0) left = std::chrono::milliseconds(0);
    }
    if (!co_await waitSignal(*channel, left)) {
      Log("timeout");
      break;
    }
    std::lock_guard lock(ws->mux);
    size_t found = 0;
    for (const auto& p : paths) found += ws->fastestIdx[p] != -1;
    // Stops as soon as every path has a winner; slower probes keep running and may still improve
    // the result.
    if (found == paths.size()) break;
  }
  {
    std::lock_guard lock(ws->mux);
    // Done under mux so a probe ending now sees the cleared singal rather than a closed channel.
    channel->close();
    ws->singal.store(nullptr);
  }
  co_return ws;
}

// Retries the HEAD every retryPause until a response arrives, of any status, since only transport
// errors retry. stop and done are shared so the retry coroutine can outlive this call. stop is
// checked only between attempts.
asio::awaitable<bool> WaitInternetReady(std::string url, std::chrono::milliseconds limit,
                                        std::chrono::milliseconds retryPause) {
  auto ex = co_await asio::this_coro::executor;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto done = std::make_shared<BoolChannel>(ex, 1);
  std::string agent = userAgent();
  asio::co_spawn(
      ex,
      [url, stop, done, agent, retryPause]() -> asio::awaitable<void> {
        HttpOptions o;
        o.userAgent = agent;
        o.readBody = false;
        while (!*stop) {
          auto r = co_await httpDo("HEAD", url, o);
          if (!r.err) {
            done->try_send(boost::system::error_code{}, true);  // never waits
            co_return;
          }
          asio::steady_timer t(co_await asio::this_coro::executor, retryPause);
          co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        }
      },
      asio::detached);
  bool ok = co_await waitSignal(*done, limit);
  *stop = true;
  co_return ok;
}

asio::awaitable<Error> testPhoneWebSites(HostTestLimits limits) {
  // Points every URL at the local listen port first, so they stay usable if measurement fails.
  auto hosts = info.Write([](InfoFields& f) {
    f.preferredHost = "http://127.0.0.1:" + std::to_string(f.ListenPort);
    f.phoneHost = f.preferredHost + f.phoneSitePath;
    f.uiUrlPrefix = f.preferredHost + f.uiPath;
    f.terminationUrl = f.uiUrlPrefix + f.terminationPath;
    f.outdateUrl = f.uiUrlPrefix + f.outdateUrl;
    return f.phoneHosts;
  });
  // The connectivity result is not checked; measurement runs either way.
  if (!hosts.empty()) co_await WaitInternetReady("https://" + hosts.front(), limits.connectivityWait);
  auto ws = co_await NewWebSitesSpeed(limits.measureLimit, kServicePaths, hosts);
  {
    std::lock_guard lock(websitesMu);
    // Stored even when no winner was found, so measuredSites still reports the times.
    websitesStore() = ws;
  }
  int web = ws->fastest("/");
  // Paths are resolved in order and the first path with no winner returns an error; values written
  // for earlier paths remain.
  if (web == -1) co_return Error("get web server error");
  std::string webHost = ws->Sites["/"][static_cast<size_t>(web)]->Host;
  info.Write([&](InfoFields& f) {
    // phoneHost is rebuilt from the site path, while the termination and packages values are
    // prefixed in place.
    f.phoneHost = "https://" + webHost + f.phoneSitePath;
    f.phoneTerminationPath = "https://" + webHost + f.phoneTerminationPath;
    f.packagesUrl = "https://" + webHost + f.packagesUrl;
  });
  Log("web ", webHost);
  int shorten = ws->fastest("/s/test");
  if (shorten == -1) co_return Error("get shorten server error");
  std::string shortenHost = ws->Sites["/s/test"][static_cast<size_t>(shorten)]->Host;
  info.Write([&](InfoFields& f) { f.shortenUrlHost = shortenHost; });
  Log("shorten ", shortenHost);
  int relay = ws->fastest("/testChannel");
  if (relay == -1) co_return Error("get websocket server error");
  std::string relayHost = ws->Sites["/testChannel"][static_cast<size_t>(relay)]->Host;
  info.Write([&](InfoFields& f) { f.wsServerHost = relayHost; });
  Log("ws ", relayHost);
  co_return Error();
}

std::shared_ptr<WebSites> currentWebSites() {
  std::lock_guard lock(websitesMu);
  return websitesStore();
}

}  // namespace quillo
