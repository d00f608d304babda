// Asio keeps one record per registered socket for the life of the process
// and reuses it for the next socket. Made one at a time as connections come,
// each lands among its connection's buffers and pins their pages once the
// connection is gone; made in blocks they stay together, and the memory of
// closed connections goes back to the system. Internal to the server.
#pragma once

#include <boost/asio/io_context.hpp>
#include <cstddef>

namespace zorvik::httpserver {

class SocketRecordPool {
 public:
  explicit SocketRecordPool(boost::asio::io_context& ioc);
  ~SocketRecordPool();
  SocketRecordPool(const SocketRecordPool&) = delete;
  SocketRecordPool& operator=(const SocketRecordPool&) = delete;

  // Makes sure the reactor holds at least `needed` socket records, in a
  // block as large as all made so far (at least 256, at most `limit`). Not
  // thread-safe: one caller (the accept handler).
  void Reserve(size_t needed, size_t limit);

 private:
  boost::asio::io_context& ioc_;
  size_t records_ = 0;
  int record_fd_ = -1;  // /dev/null: registers without a socket or epoll
};

}  // namespace zorvik::httpserver
