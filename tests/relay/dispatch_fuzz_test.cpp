// Random and malformed frames through the dispatch: nothing crashes, nothing
// stalls, and only a quota excess ends the reader. Deterministic (fixed seed)
// so that a failure can be replayed; runs under the sanitizers in CI.
#include <gtest/gtest.h>

#include <random>

#include <boost/json.hpp>

#include "relay/dispatch.h"
#include "relay_test_env.h"
#include "ws_pair.h"

using namespace quillo;

namespace {

// Seed frames use the entry names the dispatch reads, plus out-of-range numbers (1e308, and
// 1.5e400, which is beyond double range) and values of the wrong type, so that mutations start
// close to real messages.
const char* kSeeds[] = {
    R"({"CONNECTED":"1.0","P2P_PUBLIC_KEY":"-----BEGIN RSA PUBLIC KEY-----\nAAAA\n-----END RSA PUBLIC KEY-----"})",
    R"({"GET_PHONE_SETTINGS":1,"S":1})",
    R"({"GET_HISTORY_LIST":1,"S":2})",
    R"({"GET_HISTORY_LIST_ENCRYPTED":1,"S":3})",
    R"({"IMAGE":"data:image/png;base64,iVBORw0KGgo=","S":4})",
    R"({"IMAGE_ENCRYPTED":["AAAA","BBBB"],"S":5})",
    R"({"TEXT":"hello","S":6,"INFO":"PHONE_CONNECTED"})",
    R"({"TEXT_ENCRYPTED":["AAAA",null,7],"S":7})",
    R"({"CHI_TRAD_SIMP":"漢字","S":8})",
    R"({"CHI_SIMP_TRAD_ENCRYPTED":[],"S":9})",
    R"({"DEL_HISTORY":"x","S":10})",
    R"({"DEL_HISTORY_ENCRYPTED":["===="],"S":11})",
    R"({"REPLY_PHONE_INFO":"12","S":12})",
    R"({"D":"x","S":13})",
    R"({"A":1e308,"B":-1e308,"F":"x","C":null})",
    R"({"INFO":"PHONE_DISCONNECTED","S":1.5e400})",
};

// Splice tokens: bare JSON punctuation, an out-of-range number, a lone surrogate escape, bytes
// that are not valid UTF-8, deep nesting and key prefixes.
const char* kTokens[] = {"{", "}", "[", "]", ",", ":", "\"", "null", "true", "1e999", "-0", "\"S\":", "\"TEXT\":",
                         "\\u0000", "\\ud800", "\xff", "\xc3", "[[[[[[[[", "{\"A\":"};

// Applies 1 to 4 random edits. It stops early once the string is empty, because the position is
// taken modulo its size.
std::string mutate(std::string s, std::mt19937& rng) {
  std::uniform_int_distribution<int> op(0, 4);
  int rounds = 1 + static_cast<int>(rng() % 4);
  for (int r = 0; r < rounds && !s.empty(); ++r) {
    // The position always falls in [0, size), so every edit below stays in range.
    size_t at = rng() % s.size();
    switch (op(rng)) {
      case 0: s[at] = static_cast<char>(rng()); break;
      // Erases 1 to 8 bytes; std::string::erase clamps a count that runs past the end.
      case 1: s.erase(at, 1 + rng() % 8); break;
      case 2: s.insert(at, kTokens[rng() % std::size(kTokens)]); break;
      // Truncates at the position; a position of 0 empties the string and ends the rounds.
      case 3: s.resize(at); break;
      // Appending a whole seed yields two objects back to back, that is, trailing content after
      // valid JSON.
      case 4: s += kSeeds[rng() % std::size(kSeeds)]; break;
    }
  }
  return s;
}

}  // namespace

TEST(DispatchFuzz, MalformedFramesNeverCrashOrEndTheReader) {
  relaytest::WsPair pair;
  // Every output action is live but harmless.
  DispatchActions saved = dispatchActions();
  auto& a = dispatchActions();
  a = DispatchActions{};
  a.pasteText = [](const std::string&, bool, const std::string&) {};
  a.pasteImage = [](const std::string&, bool, const std::string&) {};
  a.delHistory = [](const std::string&) { return true; };
  // Both key slots are filled so that encrypted entries find keys present.
  setE2eKeys({GenerateKeyPair(1024), GenerateKeyPair(1024)});
  // A non-empty history gives the history replies something to carry.
  info.Write([](InfoFields& f) { f.History = std::vector<std::string>{"a", "b"}; });

  std::mt19937 rng(20261215);
  int ended = 0;
  for (int i = 0; i < 4000; ++i) {
    std::string frame = mutate(kSeeds[rng() % std::size(kSeeds)], rng);
    // The encrypted flag is random. runIo blocks until the dispatch finishes, so a stall shows up
    // as a hang.
    bool goOn = relaytest::runIo(dispatchPhoneMessage(frame, rng() % 2, pair.conn));
    if (!goOn) {
      // Only a well-formed quota excess may end the reader.
      auto v = boost::json::parse(frame);
      ASSERT_TRUE(v.is_object() && v.as_object().contains("QUOTA_EXCESS")) << frame;
      ++ended;
    }
  }
  // No seed or token contains QUOTA_EXCESS, so no frame is expected to end the reader at all.
  EXPECT_EQ(ended, 0);
  dispatchActions() = saved;
}
