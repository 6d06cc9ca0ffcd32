#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/signal.h"

namespace quillo {

// Set once by TerminateApp; long-running loops stop when they see it.
extern std::atomic<bool> isTerminating;
// Wakes the relay connection task at the end of a connection or at termination.
extern BoolChannelVar socketReconnectChan;

// Seams through which the main process reaches its subsystems. A subsystem
// that is not part of this build leaves its seam empty: the step says so in
// the log and start-up goes on.
struct MainHooks {
  std::function<Error()> testPhoneWebSites;
  std::function<void()> HttpHandlers;
  std::function<void()> EstablishSocketConnectionLoop;
  std::function<void()> scheduleProgramUpdate;
  std::function<void(bool isInternal)> OpenQrcodeConnect;
  std::function<void()> CleanUpdate;
  // Shutdown steps.
  std::function<void()> QrcodeConnectClosed;
  std::function<void(const std::string& exitUrl, bool openInBrowser)> CloseHttpHandlers;
  std::function<void()> WsIndexClose;
  std::function<void()> closeSoundDevice;
};
MainHooks& mainHooks();

// The window roles, provided by the desktop user interface when it is built.
struct RoleHooks {
  std::function<int(const std::string& url, const std::string& lang)> systray;
  std::function<int(const std::string& title, const std::string& host, const std::string& params)> qrcodeWindow;
  std::function<int(const std::vector<std::string>& args)> webview;  // control URL, title, page URL, width, height
  std::function<void()> splashScreen;
};
RoleHooks& roleHooks();

enum class Role { Launcher, Main, Systray, QrcodeWindow, Webview, None };
Role selectRole(const std::vector<std::string>& args, int skipSplash);

// Orderly shutdown of the main process; runs once, and ends the process.
void TerminateApp(const std::string& exitUrl, bool openInBrowser);
// Tests replace the final process exit.
void setExitForTest(std::function<void(int)> exitFn);

// Terminates the launcher named in entry 2, if it is this process's parent.
void KillSplashWindow(const std::vector<std::string>& args);

// Blocks SIGINT and SIGTERM in the calling thread. main() calls it before any
// thread starts, so that the main process can take them with sigwait.
void blockTerminationSignals();

// Runs the chosen role to its end; returns the exit code.
int runRole(Role role, const std::vector<std::string>& args);

}  // namespace quillo
