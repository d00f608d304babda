// zorvik-selvane: token-authentication webhook. One argument: the path of the
// service configuration file.
#include <csignal>

#include "cmd/startup.h"

int main(int argc, char** argv) {
  // OpenSSL writes to the sockets itself, with write(2): a client gone must be
  // a write error, not the end of the process.
  std::signal(SIGPIPE, SIG_IGN);
  zorvik::Run(argc, argv);
}
