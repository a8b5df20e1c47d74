#include "platform/os_random.h"

#include <windows.h>

#include <chrono>

#include "platform/system_library.h"

namespace kavrel {
namespace {

using ProcessPrngFn = BOOL(WINAPI*)(PBYTE data, SIZE_T size);
using BCryptGenRandomFn = LONG(WINAPI*)(void* algorithm, PUCHAR buffer, ULONG size, ULONG flags);
using RtlGenRandomFn = BOOLEAN(WINAPI*)(PVOID buffer, ULONG size);

constexpr ULONG kUseSystemPreferredRng = 0x00000002;  // BCRYPT_USE_SYSTEM_PREFERRED_RNG

// Looked up once; the modules stay loaded for the life of the process.
struct RandomSources {
  UniqueModule primitives;
  UniqueModule bcrypt;
  ProcessPrngFn process_prng = nullptr;
  BCryptGenRandomFn gen_random = nullptr;

  RandomSources() {
    if (auto m = load_system_library(L"bcryptprimitives.dll")) {
      primitives = std::move(*m);
      process_prng = module_export<ProcessPrngFn>(primitives, "ProcessPrng");
    }
    if (process_prng) return;
    if (auto m = load_system_library(L"bcrypt.dll")) {
      bcrypt = std::move(*m);
      gen_random = module_export<BCryptGenRandomFn>(bcrypt, "BCryptGenRandom");
    }
  }
};

}  // namespace

std::uint64_t os_random_u64() {
  static RandomSources sources;
  std::uint64_t value = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&value);
  if (sources.process_prng && sources.process_prng(bytes, sizeof value)) return value;
  if (sources.gen_random && sources.gen_random(nullptr, bytes, sizeof value, kUseSystemPreferredRng) >= 0)
    return value;
  // advapi32 is always loaded; SystemFunction036 is RtlGenRandom.
  if (auto rtl = find_export<RtlGenRandomFn>(L"advapi32.dll", "SystemFunction036"))
    if (rtl(bytes, sizeof value)) return value;
  // No system source answered: still a different seed than the clock-seeded first candidates.
  return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) *
         0x9E3779B97F4A7C15ull ^ GetCurrentProcessId();
}

}  // namespace kavrel
