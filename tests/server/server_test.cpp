// The local server against real HTTP and WebSocket clients.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>

#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/log.h"
#include "common/runtime.h"
#include "platform/process.h"
#include "server/api.h"
#include "server/assets.h"
#include "server/install.h"
#include "server/output_socket.h"
#include "server/page_events.h"
#include "server/relay_link.h"
#include "server/server_env.h"
#include "server/systray.h"
#include "server_support.h"
#include "state/config.h"
#include "state/info.h"

namespace quillo {
// Declared inside the quillo namespace so the fixture asset set linked into this binary can back
// both the server's embedded file system and the gzip test's own copy of it.
extern const RawAssetSet kFixtureAssets;
}

using namespace quillo;
using namespace servertest;
namespace json = boost::json;

namespace {

// The only clock the server sees, through env.now. Tests move it forward by hand (polling expiry,
// a 42 ms round trip), so every timestamp in a reply can be predicted. It is atomic because server
// threads read it while the test thread adds to it.
std::atomic<int64_t> fakeNow{1'700'000'000'000};
// Set once in SetUp; logText() rereads this whole file so tests can look for lines the server
// wrote.
std::string logPath;
std::string configDir;

// Children started through the fork seam: harmless real processes.
std::mutex forkMu;
// Arguments of every call through the fork seam, in call order, guarded by forkMu. Tests clear it
// first and then count and inspect the entries.
std::vector<std::vector<std::string>> forkedArgs;

// Registered as a global gtest environment, so SetUp runs once before any test and every test
// shares one server, one log and one InfoFields state.
class ServerEnvironment : public ::testing::Environment {
 public:
  // The order matters: logging first so later steps can log, then the crypto set-up, then the env
  // seams and info fields the server reads, and only then installServer and HttpHandlers.
  void SetUp() override {
    namespace fs = std::filesystem;
    // The pid in the directory name keeps test processes that run at the same time from sharing a
    // log or a config file.
    std::string base = (fs::temp_directory_path() / ("quillo-server-test-" + std::to_string(::getpid()))).string();
    fs::create_directories(base);
    logPath = base + "/test.log";
    configDir = base;
    initLog_(logPath);
    // Like the program's start-up: the crypto library is set up before the
    // runtime's thread exists, so its clean-up at exit comes after that thread ended.
    genToken_("init");
    auto& env = serverEnv();
    env.now = [] { return fakeNow.load(); };
    env.staticFiles = std::make_shared<EmbeddedFileSystem>(kFixtureAssets);
    // Records the arguments, then starts a real sleep child so the returned ForkInfo has a process
    // that the server can kill. The dashboard tests expect that child's wait() to report 128 +
    // SIGKILL.
    env.fork = [](const std::vector<std::string>& args) {
      {
        std::lock_guard lock(forkMu);
        forkedArgs.push_back(args);
      }
      ForkInfo fi;
      fi.Args = args;
      // Sixty seconds is longer than any test, so the child only ends early when the server kills
      // it or a test calls KillChild.
      auto child = platform::spawnProcess("sleep", {"sleep", "60"}, "");
      fi.Child = child.value;
      return fi;
    };
    // currentListenPort starts at 0 before installServer. port() reads this same field afterwards,
    // so the tests rely on the server storing the port it really listens on here.
    info.Write([&](InfoFields& f) {
      f.currentListenPort = 0;
      f.machineId = "test-machine";
      f.configPath = configDir;
      f.cfgEncryptPass = "test-pass";
      f.tokenInternal = "internal-token";
      f.phoneHost = "https://web.example/en/phone.html";
      f.phoneTerminationPath = "https://web.example/en/phoneTerminated.html";
      f.Token = "tok";
    });
    // Serialized after the Write above, from a default-built Settings. Its Token is therefore the
    // default value, which the "restore then apply" case later expects to find after a restore.
    auto snapshot = JsonToBytes(Settings{});
    info.Write([&](InfoFields& f) { f.defaultConfigJsonBytes = snapshot.value; });
    // The server is installed before the handlers are registered. Both run here, before any test
    // sends a request.
    installServer();
    HttpHandlers();
  }
};
// gtest takes ownership of the environment. Keeping the pointer in a namespace-scope constant
// makes the registration happen during static initialization, before RUN_ALL_TESTS.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new ServerEnvironment);

// The port is read again on each call instead of being cached, so it always matches the field the
// server filled in.
uint16_t port() { return static_cast<uint16_t>(info.Read([](const InfoFields& f) { return f.currentListenPort; })); }

std::string logText() {
  std::ifstream in(logPath);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// as_object throws if the reply is valid JSON but not an object, and that exception fails the
// calling test.
json::object parseObject(const std::string& text) {
  auto v = json::parse(text);
  return v.as_object();
}

// boost::json::object keeps members in insertion order, so this list shows the order in which the
// server wrote them. Several tests compare it with an exact sequence.
std::vector<std::string> keysOf(const json::object& o) {
  std::vector<std::string> keys;
  for (const auto& m : o) keys.emplace_back(m.key());
  return keys;
}

// Shared checks for API replies. The allowed origin must be this server's own address and current
// port, and the body must be non-empty and must not end in a newline, unlike the plain-text 404
// body.
void expectJsonHeaders(const Reply& r) {
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.header("cache-control"), "no-cache");
  EXPECT_EQ(r.header("access-control-allow-origin"), "http://127.0.0.1:" + std::to_string(port()));
  EXPECT_FALSE(r.body.empty() || r.body.back() == '\n');
}

// ---- route table ----

TEST(Routes, ApiPathsMatchExactlyAndEverythingElseIsAFile) {
  struct Case {
    std::string target;
    int status;
    std::string bodyPart;
  };
  // Only exact API paths match; a query string is ignored. A trailing slash or an extra letter
  // falls through to the file handler and gives its 404. In the last case the empty bodyPart
  // matches any body at position 0, so only the 301 status is checked.
  std::vector<Case> cases{
      {"/api/info", 200, "\"version\""},
      {"/api/info?x=1", 200, "\"machineId\":\"test-machine\""},
      {"/api/info/", 404, "404 page not found"},
      {"/api/infos", 404, "404 page not found"},
      {"/api/eventQrcode", 404, "404 page not found"},  // pairing routes are not in this build
      {"/missing.html", 404, "404 page not found"},
      {"/", 200, "fixture shell page"},
      {"/api/../index.html", 301, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = get(port(), c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.body.find(c.bodyPart), std::string::npos) << r.body;
  }
}

TEST(Routes, InfoMembersInOrder) {
  auto r = get(port(), "/api/info");
  expectJsonHeaders(r);
  auto o = parseObject(r.body);
  // Besides the order, the timestamp must equal fakeNow, which proves /api/info takes its time
  // from env.now.
  EXPECT_EQ(keysOf(o), (std::vector<std::string>{"version", "machineId", "lang", "hasNewUpdate",
                                                  "isForwarderConnected", "isPhoneConnected", "timestamp"}));
  EXPECT_EQ(o["isForwarderConnected"], false);
  EXPECT_EQ(o["timestamp"], fakeNow.load());
}

TEST(Routes, JsonRepliesCarryTheThreeHeaders) {
  // All seven routes must carry the three headers, including routes that answer with an error
  // object such as roundTripInterval while no phone is connected.
  for (const char* target : {"/api/info", "/api/settings", "/api/roundTripInterval", "/api/dailyUsage",
                             "/api/serverSpeed", "/api/eventIndex", "/api/clientTerminated"}) {
    SCOPED_TRACE(target);
    expectJsonHeaders(get(port(), target));
  }
  // With no speeds stored, each of the three members is written as JSON null, not left out.
  EXPECT_EQ(get(port(), "/api/serverSpeed").body, R"({"web":null,"shorten":null,"ws":null})");
}

// ---- static files ----

TEST(StaticFiles, RedirectsListingsAndHeaders) {
  struct Case {
    std::string target;
    int status;
    std::string location;
  };
  // A request for index.html is redirected to "./" with the query kept. A directory without a
  // slash gains one, and a file path with a trailing slash is sent back one level, so
  // "/js/common.js/" goes to "../common.js".
  std::vector<Case> redirects{
      {"/index.html?content=dashboard.html&port=8899", 301, "./?content=dashboard.html&port=8899"},
      {"/index.html", 301, "./"},
      {"/css", 301, "css/"},
      {"/js/common.js/", 301, "../common.js"},
  };
  for (const auto& c : redirects) {
    auto r = get(port(), c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.header("location"), c.location) << c.target;
    EXPECT_EQ(r.header("cache-control"), "no-cache") << c.target;
  }
  // The listing is sorted by bytes: "Theme.css" comes before "sidebar.css" because 'T' is 0x54 and
  // 's' is 0x73.
  auto listing = get(port(), "/css/");
  EXPECT_EQ(listing.status, 200);
  EXPECT_EQ(listing.header("content-type"), "text/html; charset=utf-8");
  auto theme = listing.body.find("<a href=\"Theme.css\">Theme.css</a>");
  auto sidebar = listing.body.find("<a href=\"sidebar.css\">sidebar.css</a>");
  ASSERT_NE(theme, std::string::npos);
  ASSERT_NE(sidebar, std::string::npos);
  EXPECT_LT(theme, sidebar);
  auto root = get(port(), "/?content=x");
  EXPECT_NE(root.body.find("fixture shell page"), std::string::npos);
  auto missing = get(port(), "/nothing.js");
  // File-handler errors are plain text ending in a newline, unlike the JSON API replies.
  EXPECT_EQ(missing.body, "404 page not found\n");
  EXPECT_EQ(missing.header("cache-control"), "no-cache");
  EXPECT_EQ(request(port(), http::verb::post, "/js/common.js").status, 405);
}

TEST(StaticFiles, FullFileRangesAndConditionalRequests) {
  // The fixture common.js is 5608 bytes long. Every range below is worked out from that size, and
  // last-modified is kept for the conditional requests later on.
  auto full = get(port(), "/js/common.js");
  ASSERT_EQ(full.status, 200);
  ASSERT_EQ(full.body.size(), 5608u);
  EXPECT_EQ(full.header("content-type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(full.header("cache-control"), "no-cache");
  EXPECT_EQ(full.header("accept-ranges"), "bytes");
  const std::string lastModified = full.header("last-modified");
  ASSERT_FALSE(lastModified.empty());

  struct Case {
    std::string range;
    int status;
    std::string body;
    std::string contentRange;
  };
  std::vector<Case> cases{
      {"bytes=5600-", 206, full.body.substr(5600), "bytes 5600-5607/5608"},
      {"bytes=0-9", 206, full.body.substr(0, 10), "bytes 0-9/5608"},
      {"bytes=-8", 206, full.body.substr(5600), "bytes 5600-5607/5608"},
      {"bytes=5000-99999", 206, full.body.substr(5000), "bytes 5000-5607/5608"},
      {"bytes=9000-", 416, "invalid range: failed to overlap\n", "bytes */5608"},
      {"bytes=9-1", 416, "invalid range\n", ""},
      {"pages=1-2", 416, "invalid range\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    // Accept-Encoding gzip is sent on purpose: range replies must still come from the plain bytes
    // and carry no content-encoding.
    auto r = get(port(), "/js/common.js", {{"Range", c.range}, {"Accept-Encoding", "gzip"}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("content-range"), c.contentRange);
    EXPECT_FALSE(r.has("content-encoding"));
  }

  // Two ranges make a multipart reply. Each part carries its own Content-Range and Content-Type,
  // and the body ends with the boundary followed by "--".
  auto multi = get(port(), "/js/common.js", {{"Range", "bytes=0-1,5606-"}});
  EXPECT_EQ(multi.status, 206);
  auto ctype = multi.header("content-type");
  ASSERT_EQ(ctype.rfind("multipart/byteranges; boundary=", 0), 0u);
  // The boundary is whatever follows the first '=' in the content type.
  std::string boundary = ctype.substr(ctype.find('=') + 1);
  std::string expected = "--" + boundary + "\r\nContent-Range: bytes 0-1/5608\r\nContent-Type: text/javascript; charset=utf-8\r\n\r\n" +
                         full.body.substr(0, 2) + "\r\n--" + boundary +
                         "\r\nContent-Range: bytes 5606-5607/5608\r\nContent-Type: text/javascript; charset=utf-8\r\n\r\n" +
                         full.body.substr(5606) + "\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(multi.body, expected);

  // The saved last-modified value counts as not newer, so the reply is 304 with an empty body and
  // still says no-cache.
  auto notModified = get(port(), "/js/common.js", {{"If-Modified-Since", lastModified}});
  EXPECT_EQ(notModified.status, 304);
  EXPECT_TRUE(notModified.body.empty());
  EXPECT_EQ(notModified.header("cache-control"), "no-cache");
  auto older = get(port(), "/js/common.js", {{"If-Modified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}});
  EXPECT_EQ(older.status, 200);
  // If-Range with another date: the whole file.
  auto ifRange = get(port(), "/js/common.js", {{"Range", "bytes=0-1"}, {"If-Range", "Mon, 01 Jan 2001 00:00:00 GMT"}});
  EXPECT_EQ(ifRange.status, 200);
  EXPECT_EQ(ifRange.body.size(), 5608u);

  // HEAD reports the full length in content-length but sends no body.
  auto head = request(port(), http::verb::head, "/js/common.js");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), "5608");
  EXPECT_TRUE(head.body.empty());
}

TEST(StaticFiles, StoredGzipGoesOutUnchanged) {
  // Reads the gzip bytes stored in the fixture directly, so the test can show the server sends
  // them byte for byte instead of compressing the file again.
  EmbeddedFileSystem files(kFixtureAssets);
  auto file = files.Open("/js/common.js");
  std::string stored(*file.value->GzipBytes());
  struct Case {
    std::string acceptEncoding;
    bool gzip;
  };
  // Cases: a q of 0.5 still accepts gzip and q=0 refuses it; "*" accepts it; "br" and an empty
  // header get the plain 5608 bytes. Vary is set in every case.
  for (const auto& c : std::vector<Case>{{"gzip", true}, {"deflate, gzip;q=0.5", true}, {"gzip;q=0", false},
                                         {"br", false}, {"", false}, {"*", true}}) {
    SCOPED_TRACE(c.acceptEncoding);
    auto r = get(port(), "/js/common.js", {{"Accept-Encoding", c.acceptEncoding}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("vary"), "Accept-Encoding");
    if (c.gzip) {
      EXPECT_EQ(r.header("content-encoding"), "gzip");
      EXPECT_EQ(r.body, stored);
      EXPECT_EQ(r.header("content-length"), std::to_string(stored.size()));
    } else {
      EXPECT_FALSE(r.has("content-encoding"));
      EXPECT_EQ(r.body.size(), 5608u);
    }
  }
}

// ---- who may call ----

TEST(Security, HostOriginAndFetchSiteRefusals) {
  // The server's own origin, used for the Origin header and the WebSocket cases below.
  const std::string own = "127.0.0.1:" + std::to_string(port());
  struct Case {
    std::map<std::string, std::string> headers;
    int status;
  };
  // Cases: with no extra headers the request is allowed; localhost on the right port is also
  // accepted. Another host, another port or an empty Host gives 421. An Origin other than this
  // server, including "null", gives 403. Sec-Fetch-Site is only allowed as same-origin or none.
  std::vector<Case> cases{
      {{}, 200},
      {{{"Host", "localhost:" + std::to_string(port())}}, 200},
      {{{"Host", "evil.example:" + std::to_string(port())}}, 421},
      {{{"Host", "127.0.0.1:1"}}, 421},
      {{{"Host", ""}}, 421},
      {{{"Origin", "http://" + own}}, 200},
      {{{"Origin", "http://evil.example"}}, 403},
      {{{"Origin", "http://127.0.0.1:1"}}, 403},
      {{{"Origin", "null"}}, 403},
      {{{"Sec-Fetch-Site", "cross-site"}}, 403},
      {{{"Sec-Fetch-Site", "same-site"}}, 403},
      {{{"Sec-Fetch-Site", "same-origin"}}, 200},
      {{{"Sec-Fetch-Site", "none"}}, 200},
  };
  for (const auto& c : cases) {
    auto r = get(port(), "/api/info", c.headers);
    EXPECT_EQ(r.status, c.status) << (c.headers.empty() ? "" : c.headers.begin()->second);
    // Refusals are JSON objects with an "error" member, not plain text.
    if (c.status != 200) {
      EXPECT_EQ(r.header("content-type"), "application/json");
      EXPECT_TRUE(parseObject(r.body).contains("error"));
    }
  }
  // The same rules guard the pages and the WebSocket upgrades.
  EXPECT_EQ(get(port(), "/", {{"Sec-Fetch-Site", "cross-site"}}).status, 403);
  // Upgrades follow the same Origin rules. A client with no Origin header is accepted and gets
  // permessage-deflate. A plain GET on the socket path gives 400.
  WsClient foreign(port(), "/api/wsPhone", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(foreign.status(), 403);
  WsClient otherPort(port(), "/api/wsPhone", {{"Origin", "http://127.0.0.1:1"}});
  EXPECT_EQ(otherPort.status(), 403);
  WsClient same(port(), "/api/wsPhone", {{"Origin", "http://" + own}});
  EXPECT_EQ(same.status(), 101);
  WsClient none(port(), "/api/wsPhone");
  EXPECT_EQ(none.status(), 101);
  EXPECT_NE(none.extensions().find("permessage-deflate"), std::string::npos);
  EXPECT_EQ(get(port(), "/api/wsPhone").status, 400);  // not an upgrade
}

TEST(Security, RequestSizeLimits) {
  // The body is one byte over kMaxBodyBytes, so the request gives 413.
  auto big = postForm(port(), "/api/settings", std::string(kMaxBodyBytes + 1, 'a'));
  EXPECT_EQ(big.status, 413);
  auto header = get(port(), "/api/info", {{"X-Filler", std::string(kMaxHeaderBytes + 10, 'h')}});
  EXPECT_EQ(header.status, 431);
  // A normal request after both refusals shows that oversized requests do not stop the server.
  EXPECT_EQ(get(port(), "/api/info").status, 200);  // the server goes on
}

// ---- settings ----

struct SettingsState {
  // Defaults used by cases written as {}: sound on, a history limit of 5, port 8899 and no
  // history.
  bool IsSoundEffect = true;
  int64_t HistoryLimit = 5;
  int64_t ListenPort = 8899;
  // Left unset in most cases; set when a case needs a history that a new limit or a restore acts
  // on.
  std::optional<std::vector<std::string>> History;
};

// Deletes the config file so configWritten reports only this case's post. The static_cast assigns
// only the Settings part of InfoFields, so the listen port and other runtime fields keep their
// values. The relay socket is dropped, so no earlier relay gets frames.
void resetSettings(const SettingsState& s) {
  std::filesystem::remove(configDir + "/quillo.cfg");
  info.Write([&](InfoFields& f) {
    static_cast<Settings&>(f) = Settings{};
    f.Token = "tok";
    f.IsSoundEffect = s.IsSoundEffect;
    f.HistoryLimit = s.HistoryLimit;
    f.ListenPort = s.ListenPort;
    f.History = s.History;
    f.serverSocket.reset();
  });
}

bool configWritten() { return std::filesystem::exists(configDir + "/quillo.cfg"); }

// The "changed" flag in each case predicts two things: whether the config file was written and
// whether the relay got SET_PHONE_SETTINGS first.
TEST(Settings, PostTable) {
  const std::vector<std::string> five{"e1", "e2", "e3", "e4", "e5"};
  struct Case {
    std::string name;
    SettingsState before;
    std::string body;
    std::string query;
    bool changed;
    std::function<void(const json::object&, const InfoFields&)> check;
  };
  // Cases: "False" is read as false, while "no" is refused and leaves true. Posting the current
  // value changes nothing. The body wins over the query string. HistoryLimit=2 keeps e1 and e2 of
  // five entries. The int32 minimum is accepted and empties the history, while 2147483648 is out
  // of range and leaves 5.
  std::vector<Case> cases{
      {"bool false text", {}, "IsSoundEffect=False", "", true,
       [](const json::object& o, const InfoFields&) { EXPECT_EQ(o.at("IsSoundEffect"), false); }},
      {"not a boolean", {}, "IsSoundEffect=no", "", false,
       [](const json::object& o, const InfoFields&) { EXPECT_EQ(o.at("IsSoundEffect"), true); }},
      {"same value", {}, "IsSoundEffect=true", "", false, nullptr},
      {"body wins over query", {}, "IsSoundEffect=0", "IsSoundEffect=1", true,
       [](const json::object& o, const InfoFields&) { EXPECT_EQ(o.at("IsSoundEffect"), false); }},
      {"query alone", {}, "", "OutputMode=2", true,
       [](const json::object& o, const InfoFields&) { EXPECT_EQ(o.at("OutputMode"), 2); }},
      {"history cut", {true, 5, 8899, five}, "HistoryLimit=2", "", true,
       [](const json::object& o, const InfoFields& f) {
         EXPECT_EQ(o.at("HistoryLimit"), 2);
         EXPECT_EQ(f.History, (std::vector<std::string>{"e1", "e2"}));
       }},
      {"negative limit empties", {true, 5, 8899, five}, "HistoryLimit=-2147483648", "", true,
       [](const json::object& o, const InfoFields& f) {
         EXPECT_EQ(o.at("HistoryLimit"), -2147483648LL);
         EXPECT_EQ(f.History, std::vector<std::string>{});
       }},
      {"integer out of range", {}, "HistoryLimit=2147483648", "", false,
       [](const json::object& o, const InfoFields&) { EXPECT_EQ(o.at("HistoryLimit"), 5); }},
      {"listen port saved, not used", {}, "ListenPort=9000", "", true,
       [](const json::object& o, const InfoFields& f) {
         EXPECT_EQ(o.at("ListenPort"), 9000);
         EXPECT_NE(f.currentListenPort, 9000);
       }},
      {"restore false restores nothing", {false, 5, 8899, {}}, "%23RestoreDefault%23=false", "", false,
       [](const json::object& o, const InfoFields&) { EXPECT_EQ(o.at("IsSoundEffect"), false); }},
      {"restore then apply", {false, 3, 9001, five}, "%23RestoreDefault%23=true&IsSoundEffect=false", "", true,
       [&](const json::object& o, const InfoFields& f) {
         EXPECT_EQ(o.at("IsSoundEffect"), false);
         EXPECT_EQ(o.at("ListenPort"), 8899);
         EXPECT_EQ(o.at("HistoryLimit"), 5);
         EXPECT_EQ(f.History, five);  // the history survives a restore
         EXPECT_EQ(f.Token, "");      // the snapshot's token
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resetSettings(c.before);
    // A fresh relay pair for each case. Its near end becomes serverSocket, so anything the server
    // sends to the relay can be read from the far end.
    RelayPair relay(runtime().io().get_executor());
    info.Write([&](InfoFields& f) { f.serverSocket = relay.near(); });
    auto r = postForm(port(), "/api/settings" + (c.query.empty() ? "" : "?" + c.query), c.body);
    expectJsonHeaders(r);
    auto o = parseObject(r.body);
    // All nine settings members in this exact order, whichever field the case changed.
    EXPECT_EQ(keysOf(o), (std::vector<std::string>{"HistoryLimit", "IsAutoUpdate", "IsSoundEffect",
                                                    "IsCopyToClipboard", "IsLaunchQRConnetWhenStart",
                                                    "IsNewTokenWhenStart", "IsTrimKeyStroke", "ListenPort",
                                                    "OutputMode"}));
    // A copy taken after the reply, so the checks see the stored state without holding the info
    // lock.
    auto fields = info.Copy();
    if (c.check) c.check(o, fields);
    EXPECT_EQ(configWritten(), c.changed);
    // Nothing goes to the relay unless something changed; a marker frame shows what came first.
    sendToRelay(json::object{{"MARK", 1}});
    auto first = relay.readFar();
    ASSERT_TRUE(first);
    // Only HistoryLimit and IsTrimKeyStroke go to the phone, with their values after the change.
    if (c.changed) {
      auto expected = json::object{{"SET_PHONE_SETTINGS", json::object{{"HistoryLimit", fields.HistoryLimit},
                                                                        {"IsTrimKeyStroke", fields.IsTrimKeyStroke}}}};
      EXPECT_EQ(*first, json::serialize(expected));
    } else {
      EXPECT_EQ(*first, R"({"MARK":1})");
    }
    // Detached before relay goes out of scope at the end of the iteration.
    info.Write([](InfoFields& f) { f.serverSocket.reset(); });
  }
  // Leaves default settings for the tests that follow.
  resetSettings({});
}

TEST(Settings, ParseErrorAndOtherMethods) {
  resetSettings({});
  // "%zz" is not a valid percent escape. The reply is still a 200 JSON object, now with an "error"
  // member, and nothing is saved.
  auto bad = postForm(port(), "/api/settings", "IsSoundEffect=%zz");
  expectJsonHeaders(bad);
  auto o = parseObject(bad.body);
  ASSERT_TRUE(o.contains("error"));
  EXPECT_FALSE(configWritten());
  // Methods other than GET and POST get an empty 200 reply.
  for (auto verb : {http::verb::put, http::verb::head, http::verb::delete_}) {
    auto r = request(port(), verb, "/api/settings");
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body.empty());
  }
}

// ---- page events ----

TEST(PageEvents, PollingRecordsExpireByTheClock) {
  indexPollingInfo.reset();
  {
    std::lock_guard lock(indexPollingInfo.mu);
    indexPollingInfo.events.reset();  // never emptied
  }
  // With the list null, the first poll reports it as null and puts the client into polling mode,
  // as the log line shows. Every later poll sees an empty list, written as [].
  auto first = get(port(), "/api/eventIndex");
  EXPECT_EQ(first.body, R"({"events":null})");
  EXPECT_NE(logText().find("ApiIndexClient  is Polling mode"), std::string::npos);
  EXPECT_EQ(get(port(), "/api/eventIndex").body, R"({"events":[]})");

  // A null socket sends the event to the polling queue. Each event is stored as its serialized
  // JSON text, so the reply holds an array of strings.
  RedirectPollingEvent(indexPollingInfo, nullptr, json::object{{"iframe", "dashboard.html?port=8899"}});
  RedirectPollingEvent(indexPollingInfo, nullptr, json::object{{"redirect", "x"}});
  EXPECT_EQ(get(port(), "/api/eventIndex").body,
            R"({"events":["{\"iframe\":\"dashboard.html?port=8899\"}","{\"redirect\":\"x\"}"]})");

  fakeNow += kPollingExpiryMs;  // exactly 2000 ms: still there
  RedirectPollingEvent(indexPollingInfo, nullptr, json::object{{"redirect", "y"}});
  fakeNow += 1;  // now 2001 ms since the last poll
  RedirectPollingEvent(indexPollingInfo, nullptr, json::object{{"redirect", "z"}});
  // Worked timing: the last poll was at T. Event "y" arrives at T + 2000 and is queued; "z"
  // arrives at T + 2001, which ends polling mode, sets mode to 0 and clears the queue, "y"
  // included.
  EXPECT_NE(logText().find("ApiIndexClient  polling disconnected"), std::string::npos);
  {
    std::lock_guard lock(indexPollingInfo.mu);
    EXPECT_EQ(indexPollingInfo.mode, 0);
    EXPECT_EQ(indexPollingInfo.events, std::vector<std::string>{});
  }
  // A poll after the reset starts with the now-empty list.
  EXPECT_EQ(get(port(), "/api/eventIndex").body, R"({"events":[]})");
}

TEST(PageEvents, NewShellEndsTheOldOneAndItsDashboard) {
  get(port(), "/api/dashboard");  // a dashboard process shows the first shell
  std::shared_ptr<ForkInfo> firstDashboard;
  {
    // apiIndexMux guards dashBoardForkInfo, which holds the ForkInfo of the dashboard the last
    // shell opened.
    std::lock_guard lock(apiIndexMux);
    firstDashboard = dashBoardForkInfo;
  }
  ASSERT_TRUE(firstDashboard && firstDashboard->Child);
  WsClient shell1(port(), "/api/wsIndex");
  ASSERT_EQ(shell1.status(), 101);
  // The socket is accepted before the handler stores it; an event on it proves it is stored.
  for (;;) {
    if (auto ws = clientIndexWs()) {
      RedirectPollingEvent(indexPollingInfo, ws, json::object{{"iframe", "a"}});
      break;
    }
    std::this_thread::yield();
  }
  // A text frame sent to a stored shell socket reaches the client unchanged.
  EXPECT_EQ(shell1.read(), R"({"iframe":"a"})");

  // A second shell takes over. The first shell gets a terminate message and then a close. The
  // dashboard it opened is killed, and dashBoardForkInfo is cleared.
  WsClient shell2(port(), "/api/wsIndex");
  ASSERT_EQ(shell2.status(), 101);
  EXPECT_EQ(shell1.read(), R"({"terminate":true})");
  EXPECT_EQ(shell1.read(), std::nullopt);
  EXPECT_EQ(firstDashboard->Child->wait(), 128 + SIGKILL);
  {
    std::lock_guard lock(apiIndexMux);
    EXPECT_EQ(dashBoardForkInfo, nullptr);
  }
  shell2.close();
}

// The records are cleared so the two dashboard calls below are the only entries.
TEST(PageEvents, DashboardRouteStartsTheWebViewAndReplacesTheLastOne) {
  {
    std::lock_guard lock(forkMu);
    forkedArgs.clear();
  }
  // The language set here appears as lang=en in the page URL below.
  info.Write([](InfoFields& f) { f.Lang = "en"; });
  auto r1 = get(port(), "/api/dashboard");
  expectJsonHeaders(r1);
  auto o = parseObject(r1.body);
  EXPECT_EQ(keysOf(o), (std::vector<std::string>{"dashboard", "timestamp"}));
  EXPECT_EQ(o["dashboard"], "isOpend");
  std::shared_ptr<ForkInfo> first;
  {
    std::lock_guard lock(apiIndexMux);
    first = dashBoardForkInfo;
  }
  get(port(), "/api/dashboard");
  // The second call kills the webview from the first call before forking a new one, so the first
  // child's wait() reports 128 + SIGKILL.
  EXPECT_EQ(first->Child->wait(), 128 + SIGKILL);

  std::string p = std::to_string(port());
  std::lock_guard lock(forkMu);
  // Two forks, one for each call. The first holds the socket URL, a title, the page URL with the
  // internal token, the language and both phone URLs percent-encoded, and the size 1000 by 600.
  ASSERT_EQ(forkedArgs.size(), 2u);
  EXPECT_EQ(forkedArgs[0],
            (std::vector<std::string>{
                "webview", "ws://127.0.0.1:" + p + "/api/wsWebview", "Quillo",
                "http://127.0.0.1:" + p + "/index.html?content=dashboard.html&port=" + p +
                    "&isInternal=internal-token&lang=en&phoneExitUrl=https%3A%2F%2Fweb.example%2Fen%2FphoneTerminated.html"
                    "&phoneUrl=https%3A%2F%2Fweb.example%2Fen%2Fphone.html",
                "1000", "600"}));
  // Kills the webview left running by the second call so its sleep child does not outlive the
  // test.
  std::lock_guard ilock(apiIndexMux);
  if (dashBoardForkInfo) dashBoardForkInfo->KillChild();
}

// ---- tray channel ----

TEST(Tray, StartColoursAndReplacement) {
  // No relay and no phone give the grey colour on start; the language set here is echoed in the
  // START message.
  info.Write([](InfoFields& f) {
    f.serverSocket.reset();
    f.isPhoneConnected = false;
    f.Lang = "zh-Hant";
  });
  WsClient tray1(port(), "/api/wsSystray");
  ASSERT_EQ(tray1.status(), 101);
  EXPECT_EQ(tray1.read(), R"({"START":"","TRAY_COLOR":"grey","LANG":"zh-Hant"})");

  RelayPair relay(runtime().io().get_executor());
  struct Step {
    bool relay;
    bool phone;
    const char* colour;
  };
  // Worked colours: relay without phone gives red, relay with phone gives green, and no relay
  // gives grey even with the phone flag set. Each SetSysTrayIcon call sends one TRAY_COLOR
  // message.
  for (const auto& s : {Step{true, false, "red"}, Step{true, true, "green"}, Step{false, true, "grey"}}) {
    info.Write([&](InfoFields& f) {
      f.serverSocket = s.relay ? relay.near() : nullptr;
      f.isPhoneConnected = s.phone;
    });
    SetSysTrayIcon();
    EXPECT_EQ(tray1.read(), std::string(R"({"TRAY_COLOR":")") + s.colour + "\"}");
  }

  // A new tray gets its own START message. The old one is disconnected and the log records the
  // forced disconnect.
  WsClient tray2(port(), "/api/wsSystray");
  EXPECT_EQ(tray2.read(), R"({"START":"","TRAY_COLOR":"grey","LANG":"zh-Hant"})");
  EXPECT_EQ(tray1.read(), std::nullopt);  // the older tray was disconnected
  EXPECT_NE(logText().find("ApiWsUiSystray  force disconnect peer"), std::string::npos);
  // Both messages arrive in the order they were sent: the QR-code flag first, then the colour.
  sendQrcodeConnectDisable();
  SetSysTrayIcon();
  EXPECT_EQ(tray2.read(), R"({"QRCODE_CONNECT_ENABLE":false})");
  EXPECT_EQ(tray2.read(), R"({"TRAY_COLOR":"grey"})");
  // Restores the language that later tests expect in URLs.
  info.Write([](InfoFields& f) { f.Lang = "en"; });
}

TEST(Tray, MessagesActOnlyOnStringValues) {
  {
    std::lock_guard lock(forkMu);
    forkedArgs.clear();
  }
  WsClient tray(port(), "/api/wsSystray");
  // The START message is read first so that the later reads see only replies to the messages
  // written here.
  ASSERT_TRUE(tray.read());
  // A number for OPEN_DASHBOARD is ignored, text that is not JSON only logs a parse error, and a
  // string value of any content opens the dashboard.
  tray.write(R"({"OPEN_DASHBOARD":1})");
  tray.write("not json");
  tray.write(R"({"OPEN_DASHBOARD":"anything"})");
  // Messages are handled in order: once the last one is logged, the others are done.
  tray.write(R"({"X":"tray-sync"})");
  while (logText().find(R"(recv :  {"X":"tray-sync"})") == std::string::npos) std::this_thread::yield();
  std::lock_guard lock(forkMu);
  // Exactly one fork, and it is the webview, so neither the number nor the bad frame opened
  // anything.
  ASSERT_EQ(forkedArgs.size(), 1u);  // only the string value opened it
  EXPECT_EQ(forkedArgs[0][0], "webview");
  EXPECT_NE(logText().find("ApiWsUiSystray  -> parse error : "), std::string::npos);
  std::lock_guard ilock(apiIndexMux);
  if (dashBoardForkInfo) dashBoardForkInfo->KillChild();
}

// ---- status and control ----

TEST(Control, OutputSocketNewestClientWins) {
  // The handler stores the socket in apiWebsocketOutput after the upgrade, so the test waits for
  // it before sending.
  WsClient first(port(), "/api/wsPhone");
  ASSERT_EQ(first.status(), 101);
  while (!info.Read([](const InfoFields& f) { return f.apiWebsocketOutput != nullptr; })) std::this_thread::yield();
  EXPECT_TRUE(sendToOutputSocket("one"));
  EXPECT_EQ(first.read(), "one");
  auto firstConn = info.Read([](const InfoFields& f) { return f.apiWebsocketOutput; });
  // A second phone socket replaces the first. The older client sees a close, and the loop below
  // waits until the stored socket has changed.
  WsClient second(port(), "/api/wsPhone");
  EXPECT_EQ(first.read(), std::nullopt);
  // The handler stores the second socket right after its upgrade.
  for (;;) {
    auto conn = info.Read([](const InfoFields& f) { return f.apiWebsocketOutput; });
    if (conn && conn != firstConn) break;
    std::this_thread::yield();
  }
  EXPECT_TRUE(sendToOutputSocket("two"));
  EXPECT_EQ(second.read(), "two");
  // Text passed in without the binary flag arrives as a text frame.
  EXPECT_FALSE(second.lastBinary());
  // A binary frame goes on as a binary frame, byte for byte.
  const std::string bytes("\xff\x00\x01{", 4);
  EXPECT_TRUE(sendToOutputSocket(bytes, true));
  EXPECT_EQ(second.read(), bytes);
  EXPECT_TRUE(second.lastBinary());
}

TEST(Control, DailyUsageAndRoundTrip) {
  // Both channels are cut and the quotas are set, so each route's error order can be checked step
  // by step.
  info.Write([](InfoFields& f) {
    f.serverSocket.reset();
    f.isPhoneConnected = false;
    f.isOutOfQuota = false;
    f.dailyDurationQuota = 600;
    f.dailyDataUsageQuota = 700;
    f.dailyImageDataUsageQuota = -1;
  });
  // dailyUsage checks the relay first. roundTripInterval checks the phone first and only then the
  // relay, which is why it changes error once the phone flag is set.
  EXPECT_EQ(get(port(), "/api/dailyUsage").body, R"({"error":"forwarderDisconnected"})");
  EXPECT_EQ(get(port(), "/api/roundTripInterval").body, R"({"error":"phoneDisconnected"})");
  info.Write([](InfoFields& f) { f.isPhoneConnected = true; });
  EXPECT_EQ(get(port(), "/api/roundTripInterval").body, R"({"error":"forwarderDisconnected"})");

  RelayPair relay(runtime().io().get_executor());
  info.Write([&](InfoFields& f) { f.serverSocket = relay.near(); });
  // Runs on another thread because the request blocks until an answer arrives on the daily-usage
  // channel.
  auto pending = std::async(std::launch::async, [] { return get(port(), "/api/dailyUsage"); });
  EXPECT_EQ(relay.readFar(), R"({"GET_DAILY_USAGE":1})");
  // The relay side hands the answer over; the send completes once the request takes it.
  DailyUsage u{11, 12, 13, 600, 700, -1, 4, 99};
  apiDailyUsageChannel().async_send(boost::system::error_code{}, u, boost::asio::use_future).get();
  auto reply = pending.get();
  expectJsonHeaders(reply);
  EXPECT_EQ(reply.body,
            R"({"dailyUsageDuration":11,"dailyUsageData":12,"dailyUsageImageData":13,"dailyDurationQuota":600,)"
            R"("dailyDataUsageQuota":700,"dailyImageDataUsageQuota":-1,"dailySessionCount":4,"timestamp":99})");
  // Nobody waiting: the relay's offer is not taken, and nothing blocks.
  EXPECT_FALSE(apiDailyUsageChannel().try_send(boost::system::error_code{}, u));

  auto trip = std::async(std::launch::async, [] { return get(port(), "/api/roundTripInterval"); });
  // Worked interval: the clock moves 42 ms between the ping to the relay and the answer on the
  // channel, so the reply holds 42.
  EXPECT_EQ(relay.readFar(), R"({"E":"*"})");
  fakeNow += 42;
  apiPhoneRoundTripIntervalChannel().async_send(boost::system::error_code{}, true, boost::asio::use_future).get();
  EXPECT_EQ(trip.get().body, R"({"toundTripIntervalMs":42})");

  // With a 50 ms wait and no answer, each route still sends its request to the relay and then
  // answers with a timeout. The wait is set back to 5000 ms afterwards.
  serverEnv().phoneAnswerWait = std::chrono::milliseconds(50);
  EXPECT_EQ(get(port(), "/api/dailyUsage").body, R"({"error":"timeout"})");
  EXPECT_EQ(relay.readFar(), R"({"GET_DAILY_USAGE":1})");
  EXPECT_EQ(get(port(), "/api/roundTripInterval").body, R"({"error":"timeout"})");
  EXPECT_EQ(relay.readFar(), R"({"E":"*"})");
  serverEnv().phoneAnswerWait = std::chrono::milliseconds(5000);

  // Out of quota: made locally, the relay is not asked.
  dailyDuration = 5;
  dailyDataUsage = 6;
  dailyImageDataUsage = 7;
  info.Write([](InfoFields& f) { f.isOutOfQuota = true; });
  auto local = parseObject(get(port(), "/api/dailyUsage").body);
  EXPECT_EQ(local["dailySessionCount"], -1);
  EXPECT_EQ(local["dailyUsageDuration"], 5);
  EXPECT_EQ(local["dailyDataUsageQuota"], 700);
  EXPECT_EQ(local["timestamp"], fakeNow.load());
  // The marker is the first frame the relay sees, which shows no GET_DAILY_USAGE was sent.
  sendToRelay(json::object{{"MARK", 1}});
  EXPECT_EQ(relay.readFar(), R"({"MARK":1})");
  // Clears the flags and the relay so later tests start disconnected.
  info.Write([](InfoFields& f) {
    f.isOutOfQuota = false;
    f.isPhoneConnected = false;
    f.serverSocket.reset();
  });
}

TEST(Control, DisconnectGivesAFreshToken) {
  RelayPair relay(runtime().io().get_executor());
  std::atomic<int> breaks{0};
  // Counts calls to the break hook. It is reset at the end because the lambda holds a reference to
  // a local that is destroyed when the test returns.
  relayHooks().BreakSocketConnection = [&](bool) { ++breaks; };
  info.Write([&](InfoFields& f) {
    f.serverSocket = relay.near();
    f.isPhoneConnected = true;
    f.Token = "old-token";
  });
  auto r = get(port(), "/api/disconnectPhone");
  expectJsonHeaders(r);
  // The phone was connected before and after the call, and a new token was issued. The relay gets
  // DISCONNECT_PHONE, and the socket is broken once.
  EXPECT_EQ(r.body, R"({"beforePhoneConnection":true,"afterPhoneConnection":true,"newToken":true})");
  EXPECT_EQ(relay.readFar(), R"({"DISCONNECT_PHONE":1})");
  EXPECT_EQ(breaks.load(), 1);
  auto token = info.Read([](const InfoFields& f) { return f.Token; });
  EXPECT_NE(token, "old-token");
  // The new token is 16 characters long and differs from the old one.
  EXPECT_EQ(token.size(), 16u);
  relayHooks().BreakSocketConnection = nullptr;
  info.Write([](InfoFields& f) {
    f.serverSocket.reset();
    f.isPhoneConnected = false;
  });
}

TEST(Control, ExitReportNeverBlocks) {
  // Without a waiting termination, reports are answered and dropped.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(get(port(), "/api/clientTerminated").body, R"({"termination":true})");
  // With one waiting, the report ends the wait.
  serverEnv().exitPageWait = std::chrono::seconds(20);
  // A fresh channel for the close wait, created before WaitCloseSession starts on its own thread.
  apiIndexExitChannel.store(makeBoolChannel(runtime().io().get_executor(), 0));
  auto waiting = std::async(std::launch::async, [] { WaitCloseSession(); });
  // A report may arrive before the wait begins and be dropped, so reports keep being sent until
  // the wait ends.
  while (waiting.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    get(port(), "/api/clientTerminated");
  }
  // When a report ends the wait, the channel is cleared and no timeout is logged.
  EXPECT_EQ(apiIndexExitChannel.load(), nullptr);
  EXPECT_EQ(logText().find("termination timeout"), std::string::npos);
  // A page that never reports: the wait ends at its limit.
  serverEnv().exitPageWait = std::chrono::milliseconds(20);
  apiIndexExitChannel.store(makeBoolChannel(runtime().io().get_executor(), 0));
  WaitCloseSession();
  EXPECT_NE(logText().find("termination timeout"), std::string::npos);
  serverEnv().exitPageWait = std::chrono::seconds(3);
}

}  // namespace
