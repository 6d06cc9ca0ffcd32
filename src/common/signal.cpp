/*
 * Non-blocking senders for a shared boolean channel. Each reads the variable once, offers values
 * with try_send without ever waiting, then yields the thread so a woken receiver can run.
 */
#include "common/signal.h"

#include <thread>

namespace quillo {

std::shared_ptr<BoolChannel> makeBoolChannel(const boost::asio::any_io_executor& ex, std::size_t capacity) {
  return std::make_shared<BoolChannel>(ex, capacity);
}

void sendBoolSignal(BoolChannelVar* var, bool value) {
  if (!var) return;
  if (auto ch = var->load()) ch->try_send(boost::system::error_code{}, value);
  std::this_thread::yield();
}

void sendBoolSignalAll(BoolChannelVar* var, bool value) {
  if (!var) return;
  if (auto ch = var->load()) {
    while (ch->try_send(boost::system::error_code{}, value)) {
    }
  }
  std::this_thread::yield();
}

}  // namespace quillo
