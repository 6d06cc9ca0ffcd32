// Load driver for quillo-relay: N paired channels (a PC and a phone socket each) on loopback.
// Measures the relay's memory per channel, its forwarding rate, and phone -> PC latency at a
// fixed rate. Run by hand through bench/relay_load.sh.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>

#include "checks.h"
#include "tls_socket.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using net::awaitable;
using Clock = std::chrono::steady_clock;
// Every co_await through this token returns the error as the first tuple element instead of
// throwing, so each caller checks the error code itself and a failed socket ends only its own
// coroutine.
constexpr auto kAwait = net::as_tuple(net::use_awaitable);

// Defaults for each setting; main overwrites them from "--name value" pairs on the command line.
struct Options {
  uint16_t port = 8443;
  std::string ca;
  int channels = 1000;
  int connectWorkers = 64;
  int throughputChannels = 1000;
  double throughputSeconds = 5;
  int latencyRate = 20000;
  double latencySeconds = 5;
  int threads = 1;
  int relayPid = 0;
};

// The client sockets use the relay's own TLS stream: lighter than asio::ssl::stream, so that
// the driver's CPU goes to load rather than to itself on a machine shared with the relay.
using quillo::relay::TlsSocket;
using Ws = websocket::stream<TlsSocket>;

// A null pc or phone pointer means that side never opened, and both load phases skip such a
// channel; phoneBusy allows at most one paced write in flight per phone socket.
struct Channel {
  std::unique_ptr<Ws> pc, phone;
  bool phoneBusy = false;  // touched only by the pacer's strand
};

// Counts every PC-side message carrying a "T" field, across all phases; the phases read
// differences of it, so relaxed ordering is enough.
std::atomic<int64_t> g_received{0};
// Set only during the latency phase, so throughput frames are counted but not timed.
std::atomic<bool> g_recordLatency{false};
std::mutex g_latencyMu;
// Microseconds per received frame, appended by readers on many threads and guarded by g_latencyMu.
std::vector<uint32_t> g_latencyUs;

// Steady-clock time is comparable only inside one process, which works here because this same
// process stamps frames and receives them.
int64_t nowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// CPU seconds (user + system) a process has used so far.
double cpuSeconds(int pid) {
  // The fields are parsed after the last ')' because the command name inside parentheses may
  // itself hold spaces or ')'.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  // Skipping ") " makes the first extracted field number 3, so i follows the field numbering of
  // /proc/pid/stat.
  std::istringstream fields(stat.substr(close + 2));
  std::string f;
  double ticks = 0;
  for (int i = 3; fields >> f; ++i) {
    // Fields 14 and 15 are user and system time in clock ticks; with 250 and 50 ticks at 100 ticks
    // per second the result is 3.0 s.
    if (i == 14 || i == 15) ticks += std::stod(f);
    if (i == 15) break;
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Reads the resident size in KB from the VmRSS line; std::stol skips the padding after the label,
// and -1 means no such line was found.
long rssKb(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Loopback has a whole /8: spreading the client side over several source addresses keeps
// 20,000 sockets clear of the ephemeral port range.
tcp::endpoint sourceFor(int i) { return tcp::endpoint(net::ip::make_address_v4("127.0.0." + std::to_string(2 + i % 16)), 0); }

// Connects a socket on the given executor and makes the TLS handshake.
awaitable<beast::error_code> openTls(std::unique_ptr<TlsSocket>& out, net::any_io_executor ex, ssl::context& ctx,
                                     uint16_t port, int i) {
  // The socket is bound before connecting so the source address comes from sourceFor; an open or
  // bind error returns before any connect.
  tcp::socket sock(ex);
  beast::error_code ec;
  sock.open(tcp::v4(), ec);
  if (!ec) sock.bind(sourceFor(i), ec);
  if (ec) co_return ec;
  auto [cec] = co_await sock.async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), kAwait);
  if (cec) co_return cec;
  sock.set_option(tcp::no_delay(true), ec);
  // The TLS stream takes over the connected socket; the client context's CA file and peer
  // verification apply to the handshake.
  out = std::make_unique<TlsSocket>(std::move(sock), ctx.native_handle(), true);
  // Sets the server name sent in the handshake to "localhost".
  SSL_set_tlsext_host_name(out->native_handle(), "localhost");
  auto [hec] = co_await out->async_handshake(kAwait);
  co_return hec;
}

// On any failure the caller's ws stays null, which the load phases later treat as a missing side.
awaitable<beast::error_code> openWs(std::unique_ptr<Ws>& ws, net::any_io_executor ex, ssl::context& ctx, uint16_t port,
                                    const std::string& target, int i) {
  std::unique_ptr<TlsSocket> tls;
  if (auto ec = co_await openTls(tls, ex, ctx, port, i)) co_return ec;
  ws = std::make_unique<Ws>(std::move(*tls));
  auto [ec] = co_await ws->async_handshake("127.0.0.1:" + std::to_string(port), target, kAwait);
  co_return ec;
}

// Reads a PC socket: counts phone frames and takes their latency from the send time they carry.
awaitable<void> readPc(Ws& ws) {
  // The buffer is emptied after each message, so each read holds exactly one message.
  beast::flat_buffer buf;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buf, kAwait);
    if (ec) co_return;
    std::string_view text(static_cast<const char*>(buf.data().data()), buf.size());
    auto at = text.find("\"T\":");
    if (at != std::string_view::npos) {
      g_received.fetch_add(1, std::memory_order_relaxed);
      if (g_recordLatency.load(std::memory_order_relaxed)) {
        // strtoll stops at the closing brace; a frame stamped at 1,000,000,000 ns and read at
        // 1,000,450,000 ns records 450 us.
        int64_t sent = std::strtoll(text.data() + at + 4, nullptr, 10);
        uint32_t us = static_cast<uint32_t>((nowNs() - sent) / 1000);
        // Readers run on separate strands across the thread pool, so appends need the mutex.
        std::lock_guard lock(g_latencyMu);
        g_latencyUs.push_back(us);
      }
    }
    buf.consume(buf.size());
  }
}

// Reads and discards every message the relay sends to a phone socket until a read fails.
awaitable<void> drain(Ws& ws) {
  beast::flat_buffer buf;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buf, kAwait);
    if (ec) co_return;
    buf.consume(buf.size());
  }
}

// T is the last field, so readPc can parse the number right after "T": up to the closing brace; S
// is the sender's sequence number.
std::string frame(int64_t s) {
  return "{\"TEXT\":\"bench text\",\"S\":" + std::to_string(s) + ",\"T\":" + std::to_string(nowNs()) + "}";
}

int main(int argc, char** argv) {
  Options o;
  // Options come in pairs; a trailing argument without a value is ignored, and an unknown name
  // exits with status 2.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--port") o.port = static_cast<uint16_t>(std::stoi(v));
    else if (k == "--ca") o.ca = v;
    else if (k == "--channels") o.channels = std::stoi(v);
    else if (k == "--connect-workers") o.connectWorkers = std::stoi(v);
    else if (k == "--throughput-channels") o.throughputChannels = std::stoi(v);
    else if (k == "--throughput-seconds") o.throughputSeconds = std::stod(v);
    else if (k == "--latency-rate") o.latencyRate = std::stoi(v);
    else if (k == "--latency-seconds") o.latencySeconds = std::stod(v);
    else if (k == "--threads") o.threads = std::stoi(v);
    else if (k == "--relay-pid") o.relayPid = std::stoi(v);
    else {
      std::cerr << "unknown option " << k << "\n";
      return 2;
    }
  }
  // The soft descriptor limit is raised to the hard one because each channel holds two sockets and
  // each worker one more.
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);

  net::io_context ioc(o.threads);
  ssl::context ctx(ssl::context::tls_client);
  // The relay's certificate must chain to the --ca file.
  ctx.load_verify_file(o.ca);
  ctx.set_verify_mode(ssl::verify_peer);
  // Lets OpenSSL free idle per-connection read and write buffers, which keeps the driver's memory
  // down with thousands of TLS connections.
  SSL_CTX_set_mode(ctx.native_handle(), SSL_MODE_RELEASE_BUFFERS);

  // Sized once and never resized, so references into it held by coroutines stay valid for the
  // whole run.
  std::vector<Channel> chans(o.channels);
  // Baseline taken before any channel exists.
  long rssBefore = o.relayPid ? rssKb(o.relayPid) : -1;
  // next hands out channel indices; setup is over once opened plus failed reaches o.channels.
  std::atomic<int> next{0}, opened{0}, failed{0};
  auto t0 = Clock::now();

  // Each worker keeps one HTTPS connection for its /newChannel requests.
  auto worker = [&](int w) -> awaitable<void> {
    auto ex = co_await net::this_coro::executor;
    std::unique_ptr<TlsSocket> httpSocket;
    // The whole channel count is added to failed so that the setup wait in main can still end.
    if (auto ec = co_await openTls(httpSocket, ex, ctx, o.port, w)) {
      std::cerr << "https: " << ec.message() << "\n";
      failed += o.channels;
      co_return;
    }
    TlsSocket& http = *httpSocket;
    beast::flat_buffer hbuf;
    // fetch_add gives each index to exactly one worker; a worker stops once all indices are taken.
    for (int i; (i = next.fetch_add(1)) < o.channels;) {
      std::string id = "bench-" + std::to_string(i), token = "token-" + std::to_string(i);
      // HTTP/1.1 with keep-alive reuses the worker's one connection; hbuf persists because it may
      // hold bytes read past one response.
      http::request<http::empty_body> req{http::verb::get, "/newChannel?id=" + id + "&ver=3.3.407&token=" + token, 11};
      req.set(http::field::host, "127.0.0.1:" + std::to_string(o.port));
      req.keep_alive(true);
      co_await http::async_write(http, req, kAwait);
      http::response<http::string_body> res;
      auto [rec, rn] = co_await http::async_read(http, hbuf, res, kAwait);
      boost::system::error_code jec;
      auto reply = boost::json::parse(res.body(), jec);
      if (rec || jec || !reply.is_object() || !reply.as_object().contains("channel")) {
        // Every failure is counted, but only the first three are printed.
        if (failed++ < 3) std::cerr << "newChannel: " << rec.message() << " " << res.body() << "\n";
        continue;
      }
      std::string channel(reply.as_object()["channel"].as_string());
      auto& ch = chans[i];
      // Each socket gets its own strand, so its reads and writes are serialised while channels run
      // in parallel on the pool.
      if (auto ec = co_await openWs(ch.pc, net::make_strand(ioc), ctx, o.port, "/channel?id=" + channel + "&token=" + token, i)) {
        if (failed++ < 3) std::cerr << "pc: " << ec.message() << "\n";
        continue;
      }
      std::string ws = "wss://127.0.0.1:" + std::to_string(o.port) + "/channelByPhone";
      // Wall-clock milliseconds, unlike the steady nanoseconds in frames.
      std::string t = std::to_string(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
      std::string h = quillo::relay::phoneUrlCheck(id, token, ws, t);
      std::string hq;
      // '+' and '/' from the base64 check are percent-encoded because a bare '+' would decode to a
      // space in the relay's query parsing.
      for (char c : h) hq += c == '+' ? "%2B" : c == '/' ? "%2F" : std::string(1, c);
      // i + 7 moves the phone to another source address than its PC: sourceFor gives 127.0.0.(2 +
      // (i + 7) % 16).
      if (auto ec = co_await openWs(ch.phone, net::make_strand(ioc), ctx, o.port, "/channelByPhone?id=" + id + "&token=" + token + "&t=" + t + "&h=" + hq, i + 7)) {
        if (failed++ < 3) std::cerr << "phone: " << ec.message() << "\n";
        continue;
      }
      // Readers start only once both sides are open, so a half-opened channel has none.
      net::co_spawn(ch.pc->get_executor(), readPc(*ch.pc), net::detached);
      net::co_spawn(ch.phone->get_executor(), drain(*ch.phone), net::detached);
      ++opened;
    }
  };
  // Each worker runs on its own strand; nothing runs until the pool threads call ioc.run().
  for (int w = 0; w < o.connectWorkers; ++w) net::co_spawn(net::make_strand(ioc), worker(w), net::detached);

  std::vector<std::thread> pool;
  // Keeps run() from returning while the context is briefly idle.
  auto guard = net::make_work_guard(ioc);
  for (int i = 0; i < o.threads; ++i) pool.emplace_back([&] { ioc.run(); });

  while (opened + failed < o.channels) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  double setupS = std::chrono::duration<double>(Clock::now() - t0).count();
  // Let the join notices settle before reading the memory figure.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  long rssAfter = o.relayPid ? rssKb(o.relayPid) : -1;
  std::printf("channels paired: %d of %d (%d failed) in %.1f s, %.0f channels/s\n", opened.load(), o.channels,
              failed.load(), setupS, opened / setupS);
  // Growth is divided by channels and by twice that for sockets: 100,000 KB over 1,000 channels
  // gives 100 KB per channel, 50 KB per socket.
  if (o.relayPid)
    std::printf("relay RSS: %ld KB before, %ld KB with %d channels: %.1f KB per channel (%.1f KB per socket)\n",
                rssBefore, rssAfter, opened.load(), double(rssAfter - rssBefore) / std::max(1, opened.load()),
                double(rssAfter - rssBefore) / std::max(1, 2 * opened.load()));

  // Throughput: phones of the first K channels write as fast as TCP lets them.
  {
    int k = std::min(o.throughputChannels, o.channels);
    std::atomic<bool> run{true};
    std::atomic<int> done{0};
    int64_t startCount = g_received.load();
    auto start = Clock::now();
    double relayCpu0 = o.relayPid ? cpuSeconds(o.relayPid) : 0, driverCpu0 = cpuSeconds(getpid());
    for (int i = 0; i < k; ++i) {
      // A missing phone counts as done at once so the wait for done reaching k can end.
      if (!chans[i].phone) {
        ++done;
        continue;
      }
      // The writer captures run, done and chans by reference; they stay alive because the block
      // waits for done to reach k before leaving.
      net::co_spawn(chans[i].phone->get_executor(), [&, i]() -> awaitable<void> {
        int64_t s = 0;
        // Each write is awaited before the next, so one write is in flight per socket and TCP
        // backpressure sets the pace.
        while (run) {
          std::string f = frame(++s);
          auto [ec, n] = co_await chans[i].phone->async_write(net::buffer(f), kAwait);
          if (ec) break;
        }
        ++done;
      }, net::detached);
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(o.throughputSeconds));
    // Frames and CPU are sampled at the same moment; frames still in flight after it are not
    // counted.
    int64_t got = g_received.load() - startCount;
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    double relayCpu = o.relayPid ? cpuSeconds(o.relayPid) - relayCpu0 : 0, driverCpu = cpuSeconds(getpid()) - driverCpu0;
    run = false;
    while (done < k) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::printf("forwarding: %.0f frames/s phone -> PC over %d channels (%.1f s)\n", got / secs, k, secs);
    // What the machine's share allowed: the CPU each side used per frame, which does not
    // depend on how busy the machine was.
    std::printf("  CPU used: relay %.2f s (%.1f us per frame, %.0f%% of a core), driver %.2f s (%.1f us per frame)\n",
                relayCpu, 1e6 * relayCpu / std::max<int64_t>(1, got), 100 * relayCpu / secs, driverCpu,
                1e6 * driverCpu / std::max<int64_t>(1, got));
  }
  // Let the queues empty before timing latency.
  {
    int64_t last = -1;
    // Waits until no frame arrives during a 500 ms interval.
    while (g_received.load() != last) {
      last = g_received.load();
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  }

  // Latency at a fixed rate, spread over all channels.
  {
    // The pacer's strand; every phoneBusy read and write happens on it.
    auto strand = net::make_strand(ioc);
    std::atomic<bool> run{true};
    std::atomic<int64_t> sent{0}, skipped{0};
    g_recordLatency = true;
    net::co_spawn(strand, [&]() -> awaitable<void> {
      net::steady_timer tick(strand);
      auto start = Clock::now();
      size_t cursor = 0;
      int64_t due = 0;
      while (run) {
        tick.expires_after(std::chrono::milliseconds(1));
        co_await tick.async_wait(kAwait);
        double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        // target is how many frames should have been sent by now; at 20,000 frames/s, 1 ms yields
        // about 20 per tick, and a late tick catches up with more.
        int64_t target = static_cast<int64_t>(elapsed * o.latencyRate);
        for (; due < target; ++due) {
          // Round-robin over all channels, not just opened ones; a missing or busy phone is
          // counted as skipped and that frame is never retried.
          auto& ch = chans[cursor++ % chans.size()];
          if (!ch.phone || ch.phoneBusy) {
            ++skipped;
            continue;
          }
          ch.phoneBusy = true;
          // Shared ownership keeps the frame alive until its write completes.
          auto f = std::make_shared<std::string>(frame(due));
          // The socket belongs to its own strand; the busy flag to the pacer's.
          net::post(ch.phone->get_executor(), [&ch, f, strand] {
            ch.phone->async_write(net::buffer(*f), net::bind_executor(strand, [&ch, f](beast::error_code, size_t) {
              ch.phoneBusy = false;
            }));
          });
          ++sent;
        }
      }
    }, net::detached);
    std::this_thread::sleep_for(std::chrono::duration<double>(o.latencySeconds));
    run = false;
    // One second for frames still in flight before recording stops.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    g_recordLatency = false;
    std::lock_guard lock(g_latencyMu);
    auto& v = g_latencyUs;
    std::sort(v.begin(), v.end());
    // The index is p times the count, floored and capped at the last: 1,000 samples give index 990
    // for p99.
    auto pct = [&](double p) { return v.empty() ? 0u : v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))]; };
    std::printf("latency at %d frames/s over %zu channels: %zu frames, p50 %u us, p99 %u us, p99.9 %u us, max %u us (%lld not sent: phone busy)\n",
                o.latencyRate, chans.size(), v.size(), pct(0.5), pct(0.99), pct(0.999), v.empty() ? 0 : v.back(),
                static_cast<long long>(skipped.load()));
  }
  std::fflush(stdout);
  // _Exit flushes no stdio buffers, hence the fflush before it, and runs no destructors while
  // coroutines still reference this frame's locals.
  std::_Exit(0);  // thousands of sockets: let the system close them
}
