// Build information shown in the start-up banner; empty unless the build sets
// them (CMake cache variables ZORVIK_BUILD_VERSION, _NUMBER, _TYPE).
#pragma once

namespace zorvik {

extern const char* const BuildVersion;
extern const char* const BuildNumber;
extern const char* const BuildType;

}  // namespace zorvik
