// The relay connection's hot paths, run by hand:
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLO_BUILD_BENCH=ON -DQUILLO_BUILD_TESTS=OFF
//   cmake --build build-bench --target relay_link_bench && build-bench/bench/relay_link/relay_link_bench
//
// Figures from a hand run on the 2-core development VM (2026-12-15, --benchmark_repetitions=3,
// medians): a relay frame received -> pasteText called: 44 us; an encrypted 1,000-character
// text (49 pieces) decrypted: 3.9 ms; an RSA-1024 key pair made (on the blocking pool): 7.6 ms.
#include <benchmark/benchmark.h>

#include <future>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include "common/log.h"
#include "common/runtime.h"
#include "relay/dispatch.h"
#include "relay/e2e.h"
#include "state/info.h"

using namespace quillo;
namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {

std::string thousandCharacters() {
  std::string s;
  for (int i = 0; i < 1000; ++i) s += "字";
  return s;
}

// An encrypted text of 1,000 characters (UTF-8, about 50 pieces) decrypted.
void BM_DecryptThousandCharacters(benchmark::State& state) {
  RsaKey key = GenerateKeyPair(1024);
  auto pieces = EncrpytBytesToBase64(thousandCharacters(), key);
  for (auto _ : state) benchmark::DoNotOptimize(DecryptBase64ToBytes(pieces, key));
  state.counters["pieces"] = static_cast<double>(pieces.size());
}
BENCHMARK(BM_DecryptThousandCharacters)->Unit(benchmark::kMillisecond);

void BM_GenerateKeyPair(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(GenerateKeyPair(1024));
}
BENCHMARK(BM_GenerateKeyPair)->Unit(benchmark::kMillisecond);

// A frame written by a peer on a real loopback WebSocket until pasteText is
// called in the program's reader task.
void BM_FrameToPasteText(benchmark::State& state) {
  auto& io = runtime().io();
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::promise<std::shared_ptr<WsConn>> accepted;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto sock = co_await acceptor.async_accept(asio::use_awaitable);
        websocket::stream<boost::beast::tcp_stream> s(std::move(sock));
        co_await s.async_accept(asio::use_awaitable);
        accepted.set_value(std::make_shared<WsConnOf<boost::beast::tcp_stream>>(std::move(s)));
      },
      asio::detached);
  asio::io_context clientIo;
  websocket::stream<tcp::socket> peer(clientIo);
  peer.next_layer().connect(acceptor.local_endpoint());
  peer.handshake("127.0.0.1", "/");
  auto conn = accepted.get_future().get();

  std::mutex mu;
  std::condition_variable cv;
  int64_t pasted = 0;
  dispatchActions().pasteText = [&](const std::string&, bool, const std::string&) {
    std::lock_guard lock(mu);
    ++pasted;
    cv.notify_one();
  };
  asio::co_spawn(io, relayReader(conn), asio::detached);
  const std::string frame = R"({"TEXT":"hello from the phone","S":1})";
  peer.text(true);
  int64_t want = 0;
  for (auto _ : state) {
    peer.write(asio::buffer(frame));
    std::unique_lock lock(mu);
    ++want;
    cv.wait(lock, [&] { return pasted == want; });
  }
}
BENCHMARK(BM_FrameToPasteText)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  initLog_("/dev/null");  // the receipt lines would dominate the figures
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
