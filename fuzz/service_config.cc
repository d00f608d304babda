// The YAML service configuration: parse, decode into the record and echo it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.h"
#include "fuzz/quiet_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorvik::fuzz::DropLogLines();
  (void)zorvik::config::InitConfig(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
