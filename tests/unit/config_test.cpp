/*
 * Tests loading and saving the settings record: its compact JSON form, the encrypted file layout,
 * fallback to defaults on bad or foreign files, lenient typed decoding, and when saves replace or
 * delete the file. ConfigTest gives each test its own temporary directory. openWithOpenSsl
 * decrypts saved bytes without the code under test, so the format itself is checked. LoadConfig
 * and SaveConfig return an Error that is false on success.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "state/config.h"

namespace fs = std::filesystem;
using namespace quillo;

namespace {

const std::string kPassword = "0123456789machine-id-for-tests";

// Expected JSON of a default record: no spaces, keys in field order rather than alphabetical, and
// History null while unset. Tests compare against it to show that nothing was taken from a file.
const std::string kDefaultJson =
    R"({"HasNewUpdate":0,"HistoryLimit":5,"History":null,"ImgPath":"","IsAutoUpdate":true,"IsSoundEffect":true,)"
    R"("IsCopyToClipboard":false,"IsLaunchQRConnetWhenStart":true,"IsNewTokenWhenStart":false,"IsTrimKeyStroke":false,)"
    R"("Lang":"en","LastCheckVersionTime":0,"ListenPort":8899,"OutputMode":3,"Token":""})";

class ConfigTest : public testing::Test {
 protected:
  void SetUp() override {
    // The pid and test name keep apart the directories of concurrent test processes and of
    // separate tests. remove_all first clears anything left by an earlier aborted run.
    dir = fs::temp_directory_path() / ("quillo-cfg-" + std::to_string(::getpid()) + "-" +
                                       testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    file = dir / "quillo.cfg";
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string readBytes() {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  void writeBytes(const std::string& bytes) { std::ofstream(file, std::ios::binary) << bytes; }

  fs::path dir, file;
};

// Decrypts a file the way any reader of the format would, with OpenSSL directly.
std::optional<std::string> openWithOpenSsl(const std::string& data, const std::string& password) {
  unsigned char md5[16];
  unsigned int len = 0;
  // The AES-256 key is the 32 lowercase hex characters of the password's MD5 digest used as raw
  // key bytes, not the 16-byte digest itself.
  EVP_Digest(password.data(), password.size(), md5, &len, EVP_md5(), nullptr);
  char hex[33];
  for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", md5[i]);
  // The layout is a 12-byte nonce, then the ciphertext, then a 16-byte tag, so 28 bytes is the
  // least a file can hold. GCM ciphertext is as long as its plaintext, so a 100-byte file carries
  // 72 bytes of plaintext.
  if (data.size() < 28) return std::nullopt;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  size_t n = data.size() - 28;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, reinterpret_cast<unsigned char*>(hex), bytes);
  std::string out(n, '\0');
  int outLen = 0, fin = 0;
  EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &outLen, bytes + 12, static_cast<int>(n));
  // The tag must be set after the data and before the final step. The final step returns 1 only if
  // the tag matches, so a wrong password or a changed byte yields nullopt.
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<unsigned char*>(bytes + 12 + n));
  bool ok = EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + outLen, &fin) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace

TEST_F(ConfigTest, DefaultsSerialiseCompactInFieldOrder) {
  // History is optional: unset serialises as null and an empty vector as [].
  EXPECT_EQ(JsonToBytes(Settings{}).value, kDefaultJson);
  Settings s;
  s.History = std::vector<std::string>{};
  EXPECT_NE(JsonToBytes(s).value.find(R"("History":[],)"), std::string::npos);
}

TEST_F(ConfigTest, FileIsNonceCiphertextTagUnderMd5HexKey) {
  Info record;
  // A missing file is reported as an error, but the record stays usable with its defaults.
  EXPECT_TRUE(LoadConfig(record, dir.string(), kPassword));  // no file yet
  record.Write([](InfoFields& f) {
    f.Token = "0123456789abcdef";
    f.History = std::vector<std::string>{"hello", "你好"};
    f.ListenPort = 9000;
  });
  ASSERT_FALSE(SaveConfig(record, dir.string(), kPassword));
  std::string data = readBytes();
  auto plain = openWithOpenSsl(data, kPassword);
  ASSERT_TRUE(plain);
  EXPECT_EQ(data.size(), plain->size() + 28);
  EXPECT_EQ(*plain, JsonToBytes(record.settings()).value);
  EXPECT_NE(plain->find(R"("History":["hello","你好"],)"), std::string::npos);
  EXPECT_NE(plain->find(R"("ListenPort":9000,)"), std::string::npos);
  EXPECT_FALSE(openWithOpenSsl(data, kPassword + "x"));

  // A fresh nonce for every save.
  ASSERT_FALSE(SaveConfig(record, dir.string(), kPassword));
  // The first 12 bytes are the nonce, so two saves of identical settings must differ there.
  EXPECT_NE(readBytes().substr(0, 12), data.substr(0, 12));
  // Owner only: the key can be derived by anyone who can read the machine id.
  EXPECT_EQ(fs::status(file).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
}

TEST_F(ConfigTest, RoundTripThroughTheFile) {
  Info writer;
  LoadConfig(writer, dir.string(), kPassword);
  writer.Write([](InfoFields& f) {
    f.HasNewUpdate = 3;
    f.HistoryLimit = 9;
    f.History = std::vector<std::string>{"a", "b"};
    f.ImgPath = "/tmp/img";
    f.IsAutoUpdate = false;
    f.IsCopyToClipboard = true;
    f.Lang = "zh-Hant";
    // A value beyond 32 bits checks that the time field survives the round trip whole.
    f.LastCheckVersionTime = 1765432109876;
    f.OutputMode = 2;
    f.Token = "fedcba9876543210";
  });
  ASSERT_FALSE(SaveConfig(writer, dir.string(), kPassword));

  Info reader;
  EXPECT_FALSE(LoadConfig(reader, dir.string(), kPassword));
  EXPECT_EQ(JsonToBytes(reader.settings()).value, JsonToBytes(writer.settings()).value);
  // The snapshot is the record before the file was read.
  EXPECT_EQ(reader.Read([](const InfoFields& f) { return f.defaultConfigJsonBytes; }), kDefaultJson);
}

TEST_F(ConfigTest, BadFilesLeaveTheDefaults) {
  Info other;
  LoadConfig(other, dir.string(), "another machine");
  other.Write([](InfoFields& f) { f.ListenPort = 1234; });
  ASSERT_FALSE(SaveConfig(other, dir.string(), "another machine"));
  std::string foreign = readBytes();
  std::string damaged = foreign;
  // Byte 20 lies in the ciphertext after the 12-byte nonce, so flipping one bit there must make
  // the tag check fail.
  damaged[20] ^= 1;

  struct Case { const char* what; std::optional<std::string> bytes; } cases[] = {
      {"missing", std::nullopt},
      {"empty", std::string()},
      {"27 bytes", std::string(27, 'x')},
      {"28 bytes", std::string(28, 'x')},
      {"plain JSON", std::string(R"({"ListenPort":1234})")},
      {"another machine", foreign},
      {"damaged", damaged},
  };
  for (const auto& c : cases) {
    fs::remove(file);
    if (c.bytes) writeBytes(*c.bytes);
    Info record;
    Error err = LoadConfig(record, dir.string(), kPassword);
    // Every case must give an error and leave the defaults. That includes a file saved under
    // another password and 28 bytes with no valid tag.
    EXPECT_TRUE(err) << c.what;
    EXPECT_EQ(JsonToBytes(record.settings()).value, kDefaultJson) << c.what;
  }

  // Without a password the file is plain JSON; invalid JSON names itself.
  writeBytes("{not json");
  Info record;
  EXPECT_EQ(LoadConfig(record, dir.string(), "").message(), "Invalid Json data");
  EXPECT_EQ(JsonToBytes(record.settings()).value, kDefaultJson);
}

TEST_F(ConfigTest, DecodingTakesOnlyValuesOfTheRightType) {
  // Keys match in any letter case, and unknown keys are ignored. A value of the wrong type keeps
  // the default, so the quoted port stays 8899 while HistoryLimit still applies. A fraction is
  // truncated, 7.9 to 7, while the out-of-range 1e300 and null keep 5. History with any non-string
  // element stays null. The Token case has no trailing comma because Token is the last key.
  struct Case { const char* json; const char* want; } cases[] = {
      {R"({"ListenPort":"9000","HistoryLimit":9})", R"("HistoryLimit":9,)"},
      {R"({"ListenPort":"9000","HistoryLimit":9})", R"("ListenPort":8899,)"},
      {R"({"listenport":9001})", R"("ListenPort":9001,)"},
      {R"({"LISTENPORT":9002,"Unknown":1})", R"("ListenPort":9002,)"},
      {R"({"IsAutoUpdate":1})", R"("IsAutoUpdate":true,)"},
      {R"({"IsAutoUpdate":false})", R"("IsAutoUpdate":false,)"},
      {R"({"Lang":5})", R"("Lang":"en",)"},
      {R"({"History":[]})", R"("History":[],)"},
      {R"({"History":["x",1]})", R"("History":null,)"},
      {R"({"History":"x"})", R"("History":null,)"},
      {R"({"HistoryLimit":7.9})", R"("HistoryLimit":7,)"},
      {R"({"HistoryLimit":1e300})", R"("HistoryLimit":5,)"},
      {R"({"HistoryLimit":null})", R"("HistoryLimit":5,)"},
      {R"({"token":"abc","Token":"def"})", R"("Token":"def")"},
  };
  for (const auto& c : cases) {
    writeBytes(c.json);
    Info record;
    EXPECT_FALSE(LoadConfig(record, dir.string(), "")) << c.json;
    std::string json = JsonToBytes(record.settings()).value;
    EXPECT_NE(json.find(c.want), std::string::npos) << c.json << " -> " << json;
  }
}

TEST_F(ConfigTest, SaveDeletesTheFileOnlyWhenEqualToTheSnapshot) {
  Info record;
  LoadConfig(record, dir.string(), kPassword);
  ASSERT_FALSE(SaveConfig(record, dir.string(), kPassword));
  EXPECT_FALSE(fs::exists(file));  // equal to the defaults: nothing to keep

  // Setting IsSoundEffect and then restoring it returns that field to its default. After that,
  // only the token keeps the record from matching the snapshot.
  record.Write([](InfoFields& f) { f.Token = "0123456789abcdef"; });
  record.Write([](InfoFields& f) { f.IsSoundEffect = false; });
  ASSERT_FALSE(SaveConfig(record, dir.string(), kPassword));
  record.Write([](InfoFields& f) { f.IsSoundEffect = true; });
  ASSERT_FALSE(SaveConfig(record, dir.string(), kPassword));
  EXPECT_TRUE(fs::exists(file));  // the token still differs

  record.Write([](InfoFields& f) { f.Token.clear(); });
  ASSERT_FALSE(SaveConfig(record, dir.string(), kPassword));
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(ConfigTest, SaveReplacesTheFileWholeNeverInPlace) {
  Info record;
  LoadConfig(record, dir.string(), kPassword);
  record.Write([](InfoFields& f) { f.Token = "aaaaaaaaaaaaaaaa"; });
  ASSERT_FALSE(SaveConfig(record, dir.string(), kPassword));
  std::string before = readBytes();
  // An open stream keeps reading the file it opened. If the next save rewrote that file in place,
  // the much larger record would show through this handle.
  std::ifstream oldHandle(file, std::ios::binary);  // a reader that opened the old file

  record.Write([](InfoFields& f) { f.History = std::vector<std::string>(50, std::string(100, 'x')); });
  ASSERT_FALSE(SaveConfig(record, dir.string(), kPassword));
  std::string seenByOld((std::istreambuf_iterator<char>(oldHandle)), std::istreambuf_iterator<char>());
  EXPECT_EQ(seenByOld, before);  // the old file was never rewritten
  EXPECT_TRUE(openWithOpenSsl(readBytes(), kPassword));
  // Nothing but the file itself is left in the directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

  // A directory that cannot take the file: an error, and the settings stay in memory.
  Error err = SaveConfig(record, (dir / "missing").string(), kPassword);
  EXPECT_TRUE(err);
  EXPECT_EQ(record.settings().History->size(), 50u);
}

// Four threads each run 25 write-then-save rounds on one record. Each write ties HistoryLimit to
// its thread (t * 100 + i, with i below 100) and History to a length and letter for that thread.
// The loaded record therefore shows whether both came from the same write. For example, a limit of
// 217 means thread 2, with three entries of 200 'c' characters.
TEST_F(ConfigTest, ConcurrentSavesLeaveOneWholeRecord) {
  Info record;
  LoadConfig(record, dir.string(), kPassword);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        record.Write([&](InfoFields& f) {
          f.HistoryLimit = t * 100 + i;
          f.History = std::vector<std::string>(static_cast<size_t>(t + 1), std::string(200, char('a' + t)));
        });
        SaveConfig(record, dir.string(), kPassword);
      }
    });
  }
  for (auto& th : threads) th.join();
  Info reader;
  ASSERT_FALSE(LoadConfig(reader, dir.string(), kPassword));
  auto s = reader.settings();
  ASSERT_TRUE(s.History);
  int t = static_cast<int>(s.HistoryLimit / 100);
  EXPECT_EQ(s.History->size(), static_cast<size_t>(t + 1));
  EXPECT_EQ((*s.History)[0], std::string(200, char('a' + t)));
}
