// zorvik-selvane: token-authentication webhook. One argument: the path of the
// service configuration file.
#include "cmd/startup.h"

int main(int argc, char** argv) { zorvik::Run(argc, argv); }
