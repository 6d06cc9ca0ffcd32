// The embedded file set's reader, the disk directory, and the reply helpers.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <zlib.h>

#include "server/assets.h"
#include "server/http_c.h"

namespace quillo {
// The asset set that the tests below compare, byte for byte, with the files under FIXTURE_WEB_DIR.
extern const RawAssetSet kFixtureAssets;
}

using namespace quillo;

namespace {

// A function-local static, so one EmbeddedFileSystem is built on first use and shared by every
// test.
EmbeddedFileSystem& fixture() {
  static EmbeddedFileSystem fs(kFixtureAssets);
  return fs;
}

// Reads in 1000-byte chunks until Read reports an error, appending any bytes returned with that
// error first. An error other than end of file fails the test, but the text read so far is still
// returned.
std::string readAllFrom(File& f) {
  std::string out;
  char buf[1000];
  for (;;) {
    auto r = f.Read(buf, sizeof buf);
    out.append(buf, r.n);
    if (r.err) {
      EXPECT_TRUE(isEOF(r.err)) << r.err.message();
      return out;
    }
  }
}

// Reads until n bytes arrive or Read reports an error. The result is shorter than n when the file
// ends first; for example, n of 10 with 4 bytes left gives 4.
std::string readN(File& f, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    auto r = f.Read(out.data() + got, n - got);
    got += r.n;
    if (r.err) break;
  }
  out.resize(got);
  return out;
}

// Paths start with '/', so they append straight onto the directory; a file that cannot be opened
// gives an empty string.
std::string fixtureSource(const std::string& path) {
  std::ifstream in(std::string(FIXTURE_WEB_DIR) + path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(EmbeddedFiles, ReadInPiecesAfterSeeksEqualsOneRead) {
  for (const char* path : {"/js/common.js", "/index.html", "/css/sidebar.css"}) {
    SCOPED_TRACE(path);
    auto opened = fixture().Open(path);
    ASSERT_FALSE(opened.err);
    File& f = *opened.value;
    const std::string whole = readAllFrom(f);
    EXPECT_EQ(whole, fixtureSource(path));
    EXPECT_EQ(static_cast<int64_t>(whole.size()), f.Stat().value.Size());

    // Half the size, rounded down. For an 11-byte file mid is 5: the read after the seek covers
    // bytes 5 to 10, and readN then fetches bytes 0 to 4.
    const int64_t mid = static_cast<int64_t>(whole.size() / 2);
    EXPECT_EQ(f.Seek(mid, 0).value, mid);
    std::string second = readAllFrom(f);
    EXPECT_EQ(f.Seek(0, 0).value, 0);  // backwards: decompression restarts
    std::string first = readN(f, static_cast<size_t>(mid));
    EXPECT_EQ(first + second, whole);
    EXPECT_EQ(f.Seek(0, 0).value, 0);
    EXPECT_EQ(readAllFrom(f), whole);

    // Relative and end-relative seeks only record the position.
    f.Seek(0, 0);
    // Whence 1 is relative to the current position: 0 plus 3 gives 3, plus 2 gives 5, so the four
    // bytes read next are bytes 5 to 8.
    EXPECT_EQ(f.Seek(3, 1).value, 3);
    EXPECT_EQ(f.Seek(2, 1).value, 5);
    EXPECT_EQ(readN(f, 4), whole.substr(5, 4));
    // Whence 2 counts from the end, so -3 leaves exactly the last three bytes to read.
    EXPECT_EQ(f.Seek(-3, 2).value, static_cast<int64_t>(whole.size()) - 3);
    EXPECT_EQ(readAllFrom(f), whole.substr(whole.size() - 3));
    // Close returns an Error that is false when closing succeeded.
    EXPECT_FALSE(f.Close());
  }
}

TEST(EmbeddedFiles, StoredGzipBytesAreTheFileCompressed) {
  auto f = fixture().Open("/js/common.js");
  ASSERT_FALSE(f.err);
  // GzipBytes hands out the stored compressed form, whose first two bytes must be the gzip
  // header's magic bytes.
  auto gz = f.value->GzipBytes();
  ASSERT_TRUE(gz.has_value());
  ASSERT_GE(gz->size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>((*gz)[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>((*gz)[1]), 0x8b);
  // The 8000-byte buffer caps the decompressed size. A single inflate call with Z_FINISH must
  // reach the stream end, and the buffer is then cut to total_out.
  std::string plain(8000, '\0');
  z_stream zs{};
  // Adding 16 to MAX_WBITS makes zlib expect a gzip wrapper instead of a zlib one.
  inflateInit2(&zs, 16 + MAX_WBITS);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz->data()));
  zs.avail_in = static_cast<uInt>(gz->size());
  zs.next_out = reinterpret_cast<Bytef*>(plain.data());
  zs.avail_out = static_cast<uInt>(plain.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  plain.resize(zs.total_out);
  inflateEnd(&zs);
  EXPECT_EQ(plain, fixtureSource("/js/common.js"));
}

TEST(EmbeddedFiles, DirectoriesListChildrenInByteOrder) {
  auto dir = fixture().Open("css");
  ASSERT_FALSE(dir.err);
  auto st = dir.value->Stat().value;
  EXPECT_TRUE(st.IsDir());
  EXPECT_EQ(st.Name(), "css");
  EXPECT_EQ(st.Size(), 0);
  // A directory reports size 0 and permission bits 0755; files report 0444, as checked below.
  EXPECT_EQ(st.Mode() & 0777, 0755u);

  // A positive count returns at most that many entries and continues where the last call stopped;
  // the 0 that follows returns the one entry left.
  auto one = dir.value->Readdir(1);
  ASSERT_FALSE(one.err);
  ASSERT_EQ(one.value.size(), 1u);
  EXPECT_EQ(one.value[0].Name(), "Theme.css");  // capitals first
  auto rest = dir.value->Readdir(0);
  ASSERT_EQ(rest.value.size(), 1u);
  EXPECT_EQ(rest.value[0].Name(), "sidebar.css");
  EXPECT_EQ(rest.value[0].Mode() & 0777, 0444u);
  // Once the listing is used up, a positive count yields end of file and -1 yields an empty list.
  // Seeking to 0 restarts the listing, so both entries come back.
  EXPECT_TRUE(isEOF(dir.value->Readdir(1).err));
  EXPECT_TRUE(dir.value->Readdir(-1).value.empty());
  EXPECT_FALSE(dir.value->Seek(0, 0).err);
  EXPECT_EQ(dir.value->Readdir(-1).value.size(), 2u);

  auto root = fixture().Open("/");
  std::vector<std::string> names;
  for (const auto& e : root.value->Readdir(-1).value) names.push_back(e.Name());
  // Root entries are listed by name in byte order, with directories and files mixed.
  EXPECT_EQ(names, (std::vector<std::string>{"css", "index.html", "js"}));
  EXPECT_EQ(root.value->Stat().value.Name(), "/");
}

TEST(EmbeddedFiles, ErrorsAndPathCleaning) {
  struct Case {
    const char* what;
    std::function<Error()> op;
    std::string text;
  };
  auto css = fixture().Open("/css");
  auto js = fixture().Open("/js/common.js");
  char buf[4];
  // The lambdas capture css and js by reference, so every case reuses the handles opened above.
  std::vector<Case> cases{
      {"missing", [] { return fixture().Open("nope.html").err; }, "open /nope.html: file does not exist"},
      {"missing cleaned", [] { return fixture().Open("//js/../x").err; }, "open /x: file does not exist"},
      {"dir seek", [&] { return css.value->Seek(5, 0).err; }, "unsupported Seek in directory css"},
      {"dir seek whence", [&] { return css.value->Seek(0, 1).err; }, "unsupported Seek in directory css"},
      {"dir read", [&] { return css.value->Read(buf, sizeof buf).err; }, "cannot Read from directory css"},
      {"file readdir", [&] { return js.value->Readdir(-1).err; }, "cannot Readdir from file common.js"},
  };
  // Open errors show the cleaned absolute path, e.g. "//js/../x" becomes /x, while directory and
  // file errors show only the base name, such as css or common.js.
  for (const auto& c : cases) EXPECT_EQ(c.op().message(), c.text) << c.what;
  // cause() gives the error code beneath the message; a missing file maps to
  // no_such_file_or_directory.
  EXPECT_EQ(fixture().Open("nope").err.cause(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(css.value->Close());

  // Dot segments resolve inside the set.
  auto viaDots = fixture().Open("js/../css/./sidebar.css");
  ASSERT_FALSE(viaDots.err);
  EXPECT_EQ(viaDots.value->Stat().value.Name(), "sidebar.css");
}

TEST(EmbeddedFiles, ProductionSetHoldsTheShellPage) {
  // assets() is the program's own embedded set; it must hold a root and an index page containing
  // an html tag.
  auto root = assets()->Open("/");
  ASSERT_FALSE(root.err);
  auto index = assets()->Open("/index.html");
  ASSERT_FALSE(index.err);
  EXPECT_NE(readAllFrom(*index.value).find("<html"), std::string::npos);
}

TEST(DiskFiles, NothingOutsideTheDirectory) {
  namespace fs = std::filesystem;
  // The process id keeps concurrent runs apart, and remove_all clears anything already at that
  // path before the tree is built.
  fs::path base = fs::temp_directory_path() / ("quillo-disk-" + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base / "site/sub");
  std::ofstream(base / "secret.txt") << "secret";
  std::ofstream(base / "site/sub/a.txt") << "inside";
  // out.txt links outside the served directory and in.txt links to a file inside it, so the opens
  // below depend on where each link leads.
  fs::create_symlink(base / "secret.txt", base / "site/out.txt");
  fs::create_symlink(base / "site/sub/a.txt", base / "site/in.txt");
  auto disk = diskFileSystem((base / "site").string());

  auto inside = disk->Open("/sub/a.txt");
  ASSERT_FALSE(inside.err);
  EXPECT_EQ(readAllFrom(*inside.value), "inside");
  auto link = disk->Open("/in.txt");
  ASSERT_FALSE(link.err);
  EXPECT_EQ(readAllFrom(*link.value), "inside");
  // Following out.txt would leave the directory, so opening it is refused with permission_denied
  // even though its target exists.
  EXPECT_EQ(disk->Open("/out.txt").err.cause(), std::errc::permission_denied);
  // Leading ".." segments are cleaned away at the root, so both paths look for secret.txt inside
  // site, where there is none.
  EXPECT_EQ(disk->Open("/../secret.txt").err.cause(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(disk->Open("../../secret.txt").err.cause(), std::errc::no_such_file_or_directory);
  auto dir = disk->Open("/");
  std::vector<std::string> names;
  for (const auto& e : dir.value->Readdir(-1).value) names.push_back(e.Name());
  // The listing still names out.txt; only opening it is refused.
  EXPECT_EQ(names, (std::vector<std::string>{"in.txt", "out.txt", "sub"}));
  fs::remove_all(base);
}

HttpRequest makeRequest(http::verb method, const std::string& target, const std::string& body = "",
                        const std::string& contentType = "") {
  // Builds an HTTP/1.1 request, setting the content type only when one is given.
  HttpRequest req{method, target, 11};
  if (!contentType.empty()) req.set(http::field::content_type, contentType);
  req.body() = body;
  return req;
}

TEST(HttpC, GetParamTellsEmptyFromAbsent) {
  // a is present but empty, b repeats, c needs decoding ('+' becomes a space and %21 an
  // exclamation mark), and bad holds an invalid escape.
  auto req = makeRequest(http::verb::get, "/api/x?a=&b=1&b=2&c=x+y%21&bad=%zz");
  struct {
    const char* key;
    const char* expected;
  } cases[] = {{"a", ""}, {"b", "1"}, {"c", "x y!"}, {"missing", "def"}, {"bad", "def"}};
  // With a repeated key the first value wins, and an invalid escape falls back to the default just
  // like a missing key.
  for (const auto& c : cases) EXPECT_EQ(GetParam(req, c.key, "def"), c.expected) << c.key;
  // The body is never read.
  auto post = makeRequest(http::verb::post, "/api/x", "a=1", "application/x-www-form-urlencoded");
  EXPECT_EQ(GetParam(post, "a", "none"), "none");
}

TEST(HttpC, FormBodyWinsOverQuery) {
  auto req = makeRequest(http::verb::post, "/api/settings?A=query&B=query", "A=body",
                         "application/x-www-form-urlencoded; charset=UTF-8");
  // The charset parameter does not stop the body being read as a form. Keys come from both query
  // and body, and the body's value wins when a key is in both.
  auto form = ParseForm(req);
  ASSERT_FALSE(form.err);
  EXPECT_EQ(form.value.get("A"), "body");
  EXPECT_EQ(form.value.get("B"), "query");
  // Another content type: the body is not a form.
  auto json = makeRequest(http::verb::post, "/x?A=query", "A=body", "application/json");
  EXPECT_EQ(ParseForm(json).value.get("A"), "query");
  auto bad = makeRequest(http::verb::post, "/x", "A=%zz", "application/x-www-form-urlencoded");
  // An invalid escape in a form body makes ParseForm fail, unlike GetParam, which falls back to
  // its default.
  EXPECT_TRUE(ParseForm(bad).err);
}

TEST(HttpC, BooleanTexts) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseBoolText(t), true) << t;
  for (const char* t : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(ParseBoolText(t), false) << t;
  // Mixed case such as tRUE, surrounding spaces, empty text and other words all give nullopt, not
  // false.
  for (const char* t : {"", "yes", "no", "tRUE", " true", "2"}) EXPECT_EQ(ParseBoolText(t), std::nullopt) << t;
}

TEST(HttpC, FormEncodingSortsKeysAndEscapes) {
  // Keys come out in byte order (e, isInternal, lang, phoneUrl), spaces become '+', and ':', '/',
  // '?' and '=' are percent-encoded.
  EXPECT_EQ(formEncode({{"phoneUrl", "https://h/p?x=1"}, {"isInternal", "a b"}, {"lang", "zh-Hans"}, {"e", ""}}),
            "e=&isInternal=a+b&lang=zh-Hans&phoneUrl=https%3A%2F%2Fh%2Fp%3Fx%3D1");
  // Unreserved characters pass through queryEscape unchanged.
  EXPECT_EQ(queryEscape("-_.~AZaz09"), "-_.~AZaz09");
}

struct Unencodable {};
// A boost.json conversion that always throws, used to make encoding fail inside HttpResponseJson.
void tag_invoke(boost::json::value_from_tag, boost::json::value&, const Unencodable&) {
  throw std::runtime_error("cannot encode");
}

TEST(HttpC, JsonReplyHeadersAndBody) {
  HttpResponse w;
  HttpResponseJson(w, boost::json::object{{"b", 1}, {"a", "x"}});
  EXPECT_EQ(w.result(), http::status::ok);
  EXPECT_EQ(w[http::field::content_type], "application/json");
  EXPECT_EQ(w[http::field::cache_control], "no-cache");
  EXPECT_EQ(w[http::field::access_control_allow_origin].substr(0, 17), "http://127.0.0.1:");
  EXPECT_EQ(w.body(), R"({"b":1,"a":"x"})");  // member order kept, no newline

  HttpResponse failed;
  failed.set(http::field::content_type, "text/plain");
  // After the encoder throws, the reply still carries the JSON content type, replacing the
  // text/plain set above, and its body stays empty.
  HttpResponseJson(failed, Unencodable{});
  EXPECT_EQ(failed[http::field::content_type], "application/json");
  EXPECT_TRUE(failed.body().empty());
}

}  // namespace
