#include "app/lifecycle.h"

#include <signal.h>

#include <cstdlib>

#include "common/env.h"
#include "common/log.h"
#include "common/runtime.h"
#include "platform/process.h"
#include "process/fork.h"
#include "process/single.h"
#include "state/info.h"

namespace quillo {

std::atomic<bool> isTerminating{false};
BoolChannelVar socketReconnectChan;

namespace {

std::function<void(int)>& exitFn() {
  static std::function<void(int)> fn = [](int code) { std::_Exit(code); };
  return fn;
}

void notAvailable(const char* step) { Log(std::string(step) + ": not available in this build"); }

int runLauncher() {
  auto port = info.Read([](const InfoFields& f) { return f.currentListenPort; });
  SingleInstance(true, port);
  ForkInfo mainProcess = Fork({"main", std::to_string(platform::currentPid())});
  if (roleHooks().splashScreen) {
    roleHooks().splashScreen();
  } else {
    notAvailable("splashScreen");
    // Without a splash window, stay until the main process ends us (or ends itself).
    if (mainProcess.Child) mainProcess.Child->wait();
  }
  return 0;
}

int waitForSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int sig = 0;
  Log("main: running");
  while (sigwait(&set, &sig) != 0) {
  }
  Log("main: received signal", sig);
  // End at once: background tasks are still running, so no orderly teardown of statics.
  exitFn()(0);
  return 0;
}

sigset_t terminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

int runMainProcess(const std::vector<std::string>& args) {
  // Signals are taken synchronously in step 10. main() blocks them before any
  // thread starts (threads inherit the mask); this covers callers that did not.
  blockTerminationSignals();

  auto& hooks = mainHooks();
  auto port = info.Read([](const InfoFields& f) { return f.currentListenPort; });
  // 1. Held for the life of the process.
  static std::unique_ptr<single::Single> guard = SingleInstance(false, port);

  socketReconnectChan.store(makeBoolChannel(runtime().io().get_executor(), 1));

  // 2.
  if (hooks.testPhoneWebSites) {
    if (Error err = hooks.testPhoneWebSites()) {
      KillSplashWindow(args);
      // Late probes may still run on the network thread: no orderly teardown of statics.
      exitFn()(1);
      return 1;
    }
  } else {
    notAvailable("testPhoneWebSites");
  }
  // 3.
  if (hooks.HttpHandlers) hooks.HttpHandlers(); else notAvailable("HttpHandlers");
  // 4.
  Fork({"systray", "ws://127.0.0.1:" + std::to_string(info.Read([](const InfoFields& f) { return f.ListenPort; })) +
                       "/api/wsSystray"});
  // 5, 6.
  if (hooks.EstablishSocketConnectionLoop) hooks.EstablishSocketConnectionLoop();
  else notAvailable("EstablishSocketConnectionLoop");
  if (hooks.scheduleProgramUpdate) hooks.scheduleProgramUpdate(); else notAvailable("scheduleProgramUpdate");
  // 7.
  KillSplashWindow(args);
  // 8. The flags are read now; the relay connection may set them later.
  bool openPairing = info.Read(
      [](const InfoFields& f) { return !f.isOutdate && !f.isOutOfQuota && f.IsLaunchQRConnetWhenStart; });
  if (openPairing) {
    if (hooks.OpenQrcodeConnect) hooks.OpenQrcodeConnect(true); else notAvailable("OpenQrcodeConnect");
  }
  // 9.
  if (hooks.CleanUpdate) hooks.CleanUpdate(); else notAvailable("CleanUpdate");
  // 10.
  return waitForSignal();
}

int runWindowRole(const char* name, bool available, const std::function<int()>& run) {
  if (!available) {
    notAvailable(name);
    return 1;
  }
  return run();
}

}  // namespace

void blockTerminationSignals() {
  sigset_t set = terminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

MainHooks& mainHooks() {
  static MainHooks h;
  return h;
}

RoleHooks& roleHooks() {
  static RoleHooks h;
  return h;
}

Role selectRole(const std::vector<std::string>& args, int skipSplash) {
  if (args.size() == 1) return skipSplash == 1 ? Role::Main : Role::Launcher;
  if (args.size() < 2) return Role::None;
  const std::string& keyword = args[1];
  if (keyword == "main" && args.size() >= 3) return Role::Main;
  if (keyword == "walk_openQrcodeWindow" && args.size() >= 5) return Role::QrcodeWindow;
  if (keyword == "systray" && args.size() >= 3) return Role::Systray;
  if (keyword == "webview" && args.size() >= 7) return Role::Webview;
  return Role::None;
}

void setExitForTest(std::function<void(int)> fn) { exitFn() = std::move(fn); }

void TerminateApp(const std::string& exitUrl, bool openInBrowser) {
  if (isTerminating.exchange(true)) return;
  sendBoolSignal(&socketReconnectChan, true);
  Log("Starting onExit");
  auto& hooks = mainHooks();
  if (hooks.QrcodeConnectClosed) hooks.QrcodeConnectClosed();
  if (hooks.CloseHttpHandlers) hooks.CloseHttpHandlers(exitUrl, openInBrowser);
  if (hooks.WsIndexClose) hooks.WsIndexClose();
  if (hooks.closeSoundDevice) hooks.closeSoundDevice();
  Log("Finished onExit");
  exitFn()(0);
}

void KillSplashWindow(const std::vector<std::string>& args) {
  if (args.size() < 3) return;
  auto pid = parseInt32(args[2]);
  if (!pid) return;
  // Only the launcher that started us: a process id on a command line may by
  // now name an unrelated process.
  if (*pid != platform::parentPid()) return;
  platform::killProcess(*pid);
}

int runRole(Role role, const std::vector<std::string>& args) {
  auto& hooks = roleHooks();
  if (role != Role::Main) {
    // Only the main process takes SIGINT/SIGTERM itself; every other role keeps
    // their default action. The threads started so far keep them blocked, so the
    // signal comes to this thread.
    sigset_t set = terminationSignals();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
  switch (role) {
    case Role::Launcher:
      return runLauncher();
    case Role::Main:
      return runMainProcess(args);
    case Role::Systray: {
      auto lang = info.Read([](const InfoFields& f) { return f.Lang; });
      return runWindowRole("systray", bool(hooks.systray), [&] { return hooks.systray(args[2], lang); });
    }
    case Role::QrcodeWindow:
      return runWindowRole("walk_openQrcodeWindow", bool(hooks.qrcodeWindow),
                           [&] { return hooks.qrcodeWindow(args[2], args[3], args[4]); });
    case Role::Webview:
      return runWindowRole("webview", bool(hooks.webview),
                           [&] { return hooks.webview(std::vector<std::string>(args.begin() + 2, args.begin() + 7)); });
    case Role::None:
      break;
  }
  return 1;
}

}  // namespace quillo
