#include "platform/httpserver/socket_records.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <vector>

namespace zorvik::httpserver {

SocketRecordPool::SocketRecordPool(boost::asio::io_context& ioc)
    : ioc_(ioc), record_fd_(::open("/dev/null", O_RDONLY | O_CLOEXEC)) {}

SocketRecordPool::~SocketRecordPool() {
  if (record_fd_ >= 0) ::close(record_fd_);
}

void SocketRecordPool::Reserve(size_t needed, size_t limit) {
  if (needed <= records_ || record_fd_ < 0) return;
  limit = std::max(limit, needed);
  size_t target = std::min(std::max({needed, records_ * 2, size_t{256}}), limit);
  std::vector<boost::asio::posix::stream_descriptor> block;
  block.reserve(target - records_);
  boost::system::error_code ec;
  while (!ec && records_ + block.size() < target) {
    // A descriptor epoll refuses (EPERM) is registered without events.
    block.emplace_back(ioc_).assign(record_fd_, ec);
  }
  for (auto& d : block) {
    if (d.is_open()) {
      d.release();  // back to the pool; the descriptor stays open
      ++records_;
    }
  }
  if (ec) {  // not on this system: records come one at a time
    ::close(record_fd_);
    record_fd_ = -1;
  }
}

}  // namespace zorvik::httpserver
