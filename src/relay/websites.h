#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>

#include "common/error.h"
#include "common/signal.h"

namespace quillo {

// The result for one host and one service path.
struct WebSite {
  std::string Host;  // as in the host list, trimmed; may carry ":port"
  std::string url;   // "https://" + Host + path
  std::atomic<int64_t> ThroughputMs{0};  // GET time; -2 running, -1 failed, 0 not started
  std::atomic<int64_t> DnsMs{0};         // HEAD time; -2 running, 0 not started
};

// One measurement of every host for every service path.
class WebSites : public std::enable_shared_from_this<WebSites> {
 public:
  std::map<std::string, std::vector<std::shared_ptr<WebSite>>> Sites;

  // Index into Sites[path] of the fastest successful host so far, or -1.
  int fastest(const std::string& path);
  int probesEnded();
  // {"host", "throughputMs", "dnsMs"} per host of the path.
  boost::json::array sitesJson(const std::string& path) const;

  // Starts the probe task of one host for one path.
  void testSpeed(const std::string& path, size_t index);

 private:
  friend boost::asio::awaitable<std::shared_ptr<WebSites>> NewWebSitesSpeed(std::chrono::milliseconds,
                                                                           std::vector<std::string>,
                                                                           std::vector<std::string>);
  boost::asio::awaitable<void> probe(std::string path, size_t index);

  std::mutex mux;
  int counter = 0;
  std::map<std::string, int> fastestIdx;
  BoolChannelVar singal;
  std::string userAgent;
  boost::asio::any_io_executor ex_;
};

// The three service paths, in this order.
extern const std::vector<std::string> kServicePaths;

// Probes every host for every path at once; returns when every path has a
// successful host or the limit has passed (a limit of 0 or less waits without end).
boost::asio::awaitable<std::shared_ptr<WebSites>> NewWebSitesSpeed(std::chrono::milliseconds limit,
                                                                  std::vector<std::string> paths,
                                                                  std::vector<std::string> hosts);

// Waits until a HEAD request to url gets any answer, at most the given time.
boost::asio::awaitable<bool> WaitInternetReady(std::string url, std::chrono::milliseconds limit,
                                               std::chrono::milliseconds retryPause = std::chrono::seconds(1));

struct HostTestLimits {
  std::chrono::milliseconds connectivityWait{std::chrono::seconds(60)};
  std::chrono::milliseconds measureLimit{8000};
};

// The host test of the main process: picks the web, shortener and relay hosts
// and sets the service URLs of the record.
boost::asio::awaitable<Error> testPhoneWebSites(HostTestLimits limits = {});

// The measurement of this run (for the server-speed route), or none.
std::shared_ptr<WebSites> currentWebSites();

}  // namespace quillo
