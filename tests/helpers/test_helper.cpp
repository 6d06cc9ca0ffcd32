// A small program that the process tests start as a real second process.
//   hold <port>        take and hold the single-instance guard; print "held"; wait for stdin EOF
//   check              the launcher's check with immediate release; print "free"
//   fork <outfile>     start "report <outfile>" through Fork, wait for it, print what is left of FORK_PPID
//   report <outfile>   write FORK_PPID, the working directory and entry 0 to outfile
//   fork-gone          Fork with a program path that does not exist; print whether a child exists
//   kill-ended         start "report /dev/null", wait for it to end, then KillChild
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "common/path.h"
#include "platform/process.h"
#include "process/fork.h"
#include "process/single.h"

using namespace quillo;

int main(int argc, char** argv) {
  setProgramArgs(argc, argv);
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "hold" && argc > 2) {
    auto guard = SingleInstance(false, std::stoll(argv[2]));
    std::cout << "held" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
  }
  if (mode == "check") {
    SingleInstance(true, 0);
    std::cout << "free" << std::endl;
    return 0;
  }
  if (mode == "fork" && argc > 2) {
    ForkInfo child = Fork({"report", argv[2]});
    int code = child.Child ? child.Child->wait() : -1;
    const char* left = std::getenv("FORK_PPID");
    std::cout << "parentPid=" << child.ParentPid << " child=" << code << " left=" << (left ? left : "none")
              << " workdir=" << child.WorkingDir << std::endl;
    return 0;
  }
  if (mode == "report" && argc > 2) {
    std::ofstream out(argv[2]);
    const char* ppid = std::getenv("FORK_PPID");
    out << (ppid ? ppid : "none") << "\n" << platform::currentDir().value << "\n" << argv[0] << "\n";
    return 0;
  }
  if (mode == "fork-gone") {
    char missing[] = "/nonexistent/quillo-helper";
    char* fake[] = {missing};
    setProgramArgs(1, fake);
    ForkInfo child = Fork({"report", "/dev/null"});
    child.KillChild();  // must be harmless
    std::cout << "child=" << (child.Child ? "yes" : "none") << std::endl;
    return 0;
  }
  if (mode == "kill-ended") {
    ForkInfo child = Fork({"report", "/dev/null"});
    int code = child.Child ? child.Child->wait() : -1;
    child.KillChild();
    child.KillChild();
    std::cout << "ended=" << code << std::endl;
    return 0;
  }
  return 2;
}
