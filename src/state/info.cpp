#include "state/info.h"

#include "common/build_config.h"
#include "common/clock.h"
#include "common/crypto.h"
#include "common/env.h"
#include "common/log.h"
#include "platform/machine_id.h"
#include "state/config.h"

namespace quillo {

Info info;

namespace {

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t pos = text.find(sep, start);
    parts.push_back(text.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
    if (pos == std::string::npos) return parts;
    start = pos + 1;
  }
}

}  // namespace

InitInfoOptions defaultInitInfoOptions() { return {build::kImportVars, platform::readMachineId}; }

std::string genToken_(const std::string& machineId) {
  // The machine id travels in the phone URL, so id and time alone would make the
  // token guessable; secret random bytes keep it a credential.
  return sha256Hex(machineId + getTimeStampStr() + randomBytes(32)).substr(0, 16);
}

Error initInfo(Info& record, const InitInfoOptions& options) {
  // 1. Start-up values fixed at build time.
  auto fields = split(options.importVars, '|');
  if (fields.size() >= 4) {
    record.Write([&](InfoFields& f) {
      f.isProduction = fields[0] == "1";
      if (!fields[1].empty()) f.VERSION = fields[1];
      f.Lang = fields[2];
      f.phoneHosts = split(fields[3], ',');
    });
  }

  // 2. Machine id.
  auto id = options.readMachineId();
  if (id.err) {
    Log("initInfo: cannot read the machine id:", id.err.message());
    return id.err;
  }

  std::string configPath = GetEnvString("QL_CONFIG_PATH", "");
  std::string password;
  record.Write([&](InfoFields& f) {
    f.machineId = id.value;
    // 3. Development overrides.
    if (!f.isProduction) {
      f.machineId = GetEnvString("QL_DEVICE_ID", f.machineId);
      f.httpPath = GetEnvString("QL_HTTP_PATH", "");
      // A relay of one's own (the demo, the tests, a self-hosted service).
      std::string hosts = GetEnvString("QL_SERVICE_HOSTS", "");
      if (!hosts.empty()) f.phoneHosts = split(hosts, ',');
    }
    // 4-7.
    f.cfgEncryptPass = std::string(build::kCfgPassPrefix) + f.machineId;
    f.tokenInternal = genToken_(f.machineId);
    f.IsAutoUpdate = GetEnvBool("QL_AUTO_UPDATE", f.IsAutoUpdate);
    f.configPath = configPath;
    password = f.cfgEncryptPass;
  });

  // 8. The configuration file; a missing or bad file leaves the defaults.
  LoadConfig(record, configPath, password);

  // 9-12.
  record.Write([&](InfoFields& f) {
    f.currentListenPort = f.ListenPort;
    f.messagePrinter = GetNewPrinter(f.Lang);
    if (f.IsNewTokenWhenStart || f.Token.empty()) f.Token = genToken_(f.machineId);
  });
  return {};
}

}  // namespace quillo
