/*
 * Runs one io_context thread, started in the constructor and kept alive by the work guard, plus a
 * two-thread pool; stop tears down both.
 */
#include "common/runtime.h"

namespace quillo {

Runtime::Runtime() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  work_.reset();
  io_.stop();
  if (thread_.joinable()) thread_.join();
  pool_.stop();
  pool_.join();
}

Runtime& runtime() {
  static Runtime r;
  return r;
}

}  // namespace quillo
