#pragma once

#include <atomic>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

namespace quillo {

// A queue of booleans that wakes tasks. Capacity 0 is unbuffered: a value is
// taken only by a receiver that is already waiting.
using BoolChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, bool)>;
// A variable that holds a queue (or none); senders use whatever it holds at the moment of the call.
using BoolChannelVar = std::atomic<std::shared_ptr<BoolChannel>>;

std::shared_ptr<BoolChannel> makeBoolChannel(const boost::asio::any_io_executor& ex, std::size_t capacity);

// Offers the value without waiting; dropped when nobody waits and there is no room.
void sendBoolSignal(BoolChannelVar* var, bool value);
// Offers until an offer is not taken: every waiting receiver gets a value and free room is filled.
void sendBoolSignalAll(BoolChannelVar* var, bool value);

}  // namespace quillo
