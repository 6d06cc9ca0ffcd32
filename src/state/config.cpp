/*
 * Persists the user settings as one JSON object, sealed with a key derived from the password's MD5
 * when a password is given. LoadConfig snapshots the record's settings as JSON before applying the
 * file. SaveConfig compares fresh JSON with that snapshot and removes the file rather than writing
 * one when they match. Writes replace the file by renaming a fully synced temporary sibling.
 * Reading skips unknown keys and wrongly typed values.
 */
#include "state/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>

#include <boost/json.hpp>

#include "common/crypto.h"
#include "common/json_util.h"
#include "common/path.h"

namespace quillo {
namespace {

constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

// ASCII-only folding, which is enough for the settings keys: "ListenPort" becomes "listenport",
// and other bytes pass through unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Each setter keeps the old value when the JSON type is wrong, so one bad entry does not cancel
// the rest of the file.
void setInt(int64_t& field, const boost::json::value& v) {
  if (auto n = jsonIntValue(v)) field = *n;
}
void setBool(bool& field, const boost::json::value& v) {
  if (v.is_bool()) field = v.get_bool();
}
void setString(std::string& field, const boost::json::value& v) {
  if (v.is_string()) field = std::string(v.get_string());
}
// A null clears the list back to absent, and a non-array is ignored. An array is taken only as a
// whole, so ["a", 1] keeps the previous list.
void setList(std::optional<std::vector<std::string>>& field, const boost::json::value& v) {
  if (v.is_null()) {
    field.reset();
    return;
  }
  if (!v.is_array()) return;
  std::vector<std::string> list;
  for (const auto& e : v.get_array()) {
    if (!e.is_string()) return;  // a list with a non-text element is the wrong type as a whole
    list.emplace_back(e.get_string());
  }
  field = std::move(list);
}

std::mutex& saveMutex() {
  static std::mutex m;
  return m;
}

}  // namespace

Result<std::string> getCfgFilename(const std::string& dir) {
  if (!dir.empty()) return {JoinPath(dir, kConfigFileName), {}};
  auto self = DecompositeSelfFilename();
  if (self.err) return {"", self.err};
  return {JoinPath(self.value.dir, kConfigFileName), {}};
}

// Keys go in in file order, and boost::json::object keeps insertion order, so equal settings give
// byte-identical text; SaveConfig's comparison with the snapshot relies on this.
Result<std::string> JsonToBytes(const Settings& s) {
  boost::json::object o;
  o["HasNewUpdate"] = s.HasNewUpdate;
  o["HistoryLimit"] = s.HistoryLimit;
  if (s.History) {
    boost::json::array a;
    for (const auto& h : *s.History) a.emplace_back(h);
    o["History"] = std::move(a);
  } else {
    o["History"] = nullptr;
  }
  o["ImgPath"] = s.ImgPath;
  o["IsAutoUpdate"] = s.IsAutoUpdate;
  o["IsSoundEffect"] = s.IsSoundEffect;
  o["IsCopyToClipboard"] = s.IsCopyToClipboard;
  o["IsLaunchQRConnetWhenStart"] = s.IsLaunchQRConnetWhenStart;
  o["IsNewTokenWhenStart"] = s.IsNewTokenWhenStart;
  o["IsTrimKeyStroke"] = s.IsTrimKeyStroke;
  o["Lang"] = s.Lang;
  o["LastCheckVersionTime"] = s.LastCheckVersionTime;
  o["ListenPort"] = s.ListenPort;
  o["OutputMode"] = s.OutputMode;
  o["Token"] = s.Token;
  return {boost::json::serialize(o), {}};
}

void applySettingsJson(Settings& s, const boost::json::object& obj) {
  for (const auto& member : obj) {
    // Later spellings win: with {"Lang":"de","lang":"fr"} the setting ends as "fr".
    const std::string key = lower(member.key());
    const auto& v = member.value();
    if (key == "hasnewupdate") setInt(s.HasNewUpdate, v);
    else if (key == "historylimit") setInt(s.HistoryLimit, v);
    else if (key == "history") setList(s.History, v);
    else if (key == "imgpath") setString(s.ImgPath, v);
    else if (key == "isautoupdate") setBool(s.IsAutoUpdate, v);
    else if (key == "issoundeffect") setBool(s.IsSoundEffect, v);
    else if (key == "iscopytoclipboard") setBool(s.IsCopyToClipboard, v);
    else if (key == "islaunchqrconnetwhenstart") setBool(s.IsLaunchQRConnetWhenStart, v);
    else if (key == "isnewtokenwhenstart") setBool(s.IsNewTokenWhenStart, v);
    else if (key == "istrimkeystroke") setBool(s.IsTrimKeyStroke, v);
    else if (key == "lang") setString(s.Lang, v);
    else if (key == "lastcheckversiontime") setInt(s.LastCheckVersionTime, v);
    else if (key == "listenport") setInt(s.ListenPort, v);
    else if (key == "outputmode") setInt(s.OutputMode, v);
    else if (key == "token") setString(s.Token, v);
  }
}

std::string createMD5Hash(std::string_view text) { return md5Hex(text); }

// The output is the 12 fresh nonce bytes followed by the sealed text; decrypt splits it at the
// same offset.
Result<std::string> encrypt(std::string_view plain, std::string_view password) {
  std::string key = createMD5Hash(password);
  std::string nonce = randomBytes(kNonceSize);
  if (nonce.size() != kNonceSize) return {"", Error("no random bytes for the nonce")};
  auto sealed = aesGcmSeal(key, nonce, plain);
  if (!sealed) return {"", Error("encryption failed")};
  return {nonce + *sealed, {}};
}

Result<std::string> decrypt(std::string_view data, std::string_view password) {
  // Anything under 28 bytes (a 12-byte nonce plus a 16-byte tag) cannot be a sealed message, so it
  // is rejected before any key work.
  if (data.size() < kNonceSize + kTagSize) return {"", Error("ciphertext too short")};
  std::string key = createMD5Hash(password);
  auto plain = aesGcmOpen(key, data.substr(0, kNonceSize), data.substr(kNonceSize));
  if (!plain) return {"", Error("message authentication failed")};
  return {std::move(*plain), {}};
}

Error BytesToFile(const std::string& path, std::string_view bytes, std::string_view password) {
  std::string content(bytes);
  if (!password.empty()) {
    auto sealed = encrypt(bytes, password);
    if (sealed.err) return sealed.err;
    content = std::move(sealed.value);
  }
  // A save cut short must never leave a damaged file: write a sibling, then rename.
  std::string tmpl = path + ".XXXXXX";
  // The temporary file sits in the same directory so that rename can replace the target in one
  // step. O_CLOEXEC keeps the descriptor out of child processes.
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return errnoError(errno).wrap("open " + path);
  // The file holds the pairing token under a key any local user could derive: owner only.
  ::fchmod(fd, 0600);
  const char* p = content.data();
  size_t left = content.size();
  Error err;
  // write may return fewer bytes than asked or be interrupted, so the loop resumes where it
  // stopped.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errnoError(errno).wrap("write " + path);
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // The data reaches the disk before the new name points at it.
  if (!err && ::fsync(fd) != 0) err = errnoError(errno).wrap("sync " + path);
  // close runs even after an earlier failure; its own error counts only if nothing failed before
  // it.
  if (::close(fd) != 0 && !err) err = errnoError(errno).wrap("close " + path);
  if (!err && ::rename(tmpl.c_str(), path.c_str()) != 0) err = errnoError(errno).wrap("rename " + path);
  // On any failure the temporary file is removed and the old file stays as it was.
  if (err) ::unlink(tmpl.c_str());
  return err;
}

Error JsonToFile(const std::string& path, const Settings& settings, std::string_view password) {
  auto json = JsonToBytes(settings);
  if (json.err) return json.err;
  return BytesToFile(path, json.value, password);
}

Error FileToJson(const std::string& path, Settings& settings, std::string_view password) {
  std::ifstream in(path, std::ios::binary);
  // Every failure returns before settings is touched, so a missing, undecryptable or unparsable
  // file leaves the settings unchanged.
  if (!in) return Error("open " + path + ": cannot read the file");
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Error("read " + path + ": read error");
  if (!password.empty()) {
    auto plain = decrypt(data, password);
    if (plain.err) return plain.err;
    data = std::move(plain.value);
  }
  auto obj = parseJsonObject(data);
  if (!obj) return Error("Invalid Json data");
  applySettingsJson(settings, *obj);
  return {};
}

Error LoadConfig(Info& record, const std::string& dir, const std::string& password) {
  auto path = getCfgFilename(dir);
  if (path.err) return path.err;
  // The snapshot records the settings as they stand before the file overrides them.
  Settings settings = record.settings();
  auto snapshot = JsonToBytes(settings);
  Error err = FileToJson(path.value, settings, password);
  // The record is written even when reading failed, so the snapshot is set whenever the path
  // resolves.
  record.Write([&](InfoFields& f) {
    f.defaultConfigJsonBytes = snapshot.value;
    static_cast<Settings&>(f) = settings;
  });
  return err;
}

Error SaveConfig(Info& record, const std::string& dir, const std::string& password) {
  auto path = getCfgFilename(dir);
  if (path.err) return path.err;
  // The lock covers everything from reading the record to the rename, so an older save cannot
  // finish after a newer one and overwrite it.
  std::lock_guard lock(saveMutex());
  auto [settings, snapshot] = record.Read([](const InfoFields& f) {
    return std::pair<Settings, std::string>(static_cast<const Settings&>(f), f.defaultConfigJsonBytes);
  });
  auto json = JsonToBytes(settings);
  if (json.err) return json.err;
  // Settings equal to the snapshot need no file, because without one the next LoadConfig keeps the
  // record's starting values. An unlink that fails because no file exists is ignored.
  if (json.value == snapshot) {
    ::unlink(path.value.c_str());
    return {};
  }
  return BytesToFile(path.value, json.value, password);
}

Error SaveConfig(Info& record) {
  auto [dir, password] = record.Read([](const InfoFields& f) { return std::pair(f.configPath, f.cfgEncryptPass); });
  return SaveConfig(record, dir, password);
}

}  // namespace quillo
