// Random bits from the operating system's generator.
#pragma once

#include <cstdint>

namespace kavrel {

// 64 random bits: ProcessPrng (bcryptprimitives.dll, Windows 8 and later), else BCryptGenRandom
// with the system-preferred generator (Windows 7, and Wine, which has no ProcessPrng), else
// RtlGenRandom. Both DLLs come from the system folder only.
std::uint64_t os_random_u64();

}  // namespace kavrel
