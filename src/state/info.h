#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "ui/catalog.h"

namespace quillo {

class WsConn;
class HttpServer;

// The persisted settings, in the order in which the configuration file holds them.
struct Settings {
  int64_t HasNewUpdate = 0;
  int64_t HistoryLimit = 5;
  // No list at all (null in the file) differs from an emptied list ([]).
  std::optional<std::vector<std::string>> History;
  std::string ImgPath;
  bool IsAutoUpdate = true;
  bool IsSoundEffect = true;
  bool IsCopyToClipboard = false;
  bool IsLaunchQRConnetWhenStart = true;
  bool IsNewTokenWhenStart = false;
  bool IsTrimKeyStroke = false;
  std::string Lang = "en";
  int64_t LastCheckVersionTime = 0;
  int64_t ListenPort = 8899;
  int64_t OutputMode = 3;
  std::string Token;
};

// Every field of the shared record: the persisted settings and what lives only in memory.
struct InfoFields : Settings {
  std::string VERSION = "3.3.407";
  bool isProduction = true;

  std::string cfgEncryptPass;
  std::string configPath;
  std::string clientExitJs;
  std::string clientExitUrl;
  int64_t currentListenPort = 0;
  int64_t dailyDataUsageQuota = 0;
  int64_t dailyDurationQuota = 0;
  int64_t dailyImageDataUsageQuota = 0;
  std::string httpPath;
  bool isPhoneConnected = false;
  bool isOutdate = false;
  bool isOutOfQuota = false;
  bool isPhoneSendEnable = true;
  std::string machineId;
  MessagePrinter messagePrinter;
  std::string newVersion;
  std::string newProgramUrl;
  std::string outdateUrl = "/hostOutdated.html";
  std::string packagesUrl = "/download/packages.json";
  std::string phoneHost;
  std::vector<std::string> phoneHosts;
  int64_t phoneMsgSeq = 0;
  std::string phoneSitePath = "/en/phone.html";
  std::string phoneTerminationPath = "/en/phoneTerminated.html";
  std::string preferredHost;
  std::string shortenUrlHost;
  std::string terminationUrl;
  std::string terminationPath = "/terminated.html";
  std::string tokenInternal;
  std::string uiPath;
  std::string uiUrlPrefix;
  std::string wsServerHost;

  // JSON text of the settings taken just before the configuration file was read.
  std::string defaultConfigJsonBytes;

  // Live connections of the local server (none while absent).
  std::shared_ptr<WsConn> clientIndexWs;       // the shell page's event socket
  std::shared_ptr<WsConn> apiWebsocketOutput;  // the output socket of received texts
  std::shared_ptr<WsConn> serverSocket;        // the relay connection
  std::shared_ptr<HttpServer> httpServer;
};

// The process-wide record. Every field is read and written under one lock, so
// no task ever sees half of a change.
class Info {
 public:
  template <class F>
  auto Read(F&& f) const {
    std::lock_guard lock(mu_);
    return f(static_cast<const InfoFields&>(fields_));
  }
  template <class F>
  auto Write(F&& f) {
    std::lock_guard lock(mu_);
    return f(fields_);
  }
  InfoFields Copy() const {
    std::lock_guard lock(mu_);
    return fields_;
  }
  Settings settings() const {
    std::lock_guard lock(mu_);
    return static_cast<const Settings&>(fields_);
  }

 private:
  mutable std::mutex mu_;
  InfoFields fields_;
};

// The one record of this process.
extern Info info;

struct InitInfoOptions {
  std::string importVars;                              // the build's start-up values by default
  std::function<Result<std::string>()> readMachineId;  // the platform's by default
};
InitInfoOptions defaultInitInfoOptions();

// Fills the record at start-up. An error means the machine id could not be read:
// the caller logs it and ends the process with exit code 1.
Error initInfo(Info& record, const InitInfoOptions& options = defaultInitInfoOptions());

// A fresh token: the first 16 hex digits of SHA-256(machineId + milliseconds in decimal + 32 random bytes).
std::string genToken_(const std::string& machineId);

}  // namespace quillo
