// zorvik-selvane: token-authentication webhook. One argument: the path of the
// service configuration file.
#include <malloc.h>

#include <csignal>

#include "cmd/startup.h"

int main(int argc, char** argv) {
  // OpenSSL writes to the sockets itself, with write(2): a client gone must be
  // a write error, not the end of the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Large request bodies get pages of their own, touched as their bytes
  // arrive and returned when they go. By default the allocator raises this
  // threshold once such a block is freed, and later bodies then reuse
  // resident heap memory whole: the client memory budget, which counts a
  // body by the bytes received, would undercount them.
  mallopt(M_MMAP_THRESHOLD, 128 << 10);
  zorvik::Run(argc, argv);
}
