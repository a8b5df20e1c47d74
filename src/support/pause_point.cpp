/*
 * Calls the registered hook at each named point and, in builds with KAVREL_TEST_PAUSE_POINTS, can
 * then hold the calling thread there.
 */
#include "support/pause_point.h"

#ifdef KAVREL_TEST_PAUSE_POINTS
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#endif

namespace kavrel {
namespace {

PausePointHook hook = nullptr;

}  // namespace

void set_pause_point_hook(PausePointHook h) { hook = h; }

void pause_point(std::string_view name) {
  if (hook) hook(name);
#ifdef KAVREL_TEST_PAUSE_POINTS
  const char* wanted = std::getenv("KAVREL_TEST_PAUSE_AT");
  if (wanted && name == wanted) {
    // A string_view need not be null-terminated, so its length is passed along.
    std::fprintf(stderr, "kavrel-paused: %.*s\n", static_cast<int>(name.size()), name.data());
    std::fflush(stderr);
    const char* resume = std::getenv("KAVREL_TEST_RESUME_WHEN");
    // Without a resume path this never ends; otherwise the file is tried about every 20 ms.
    for (;;) {
      if (resume) {
        if (std::FILE* f = std::fopen(resume, "rb")) {
          std::fclose(f);
          return;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
#endif
}

}  // namespace kavrel
