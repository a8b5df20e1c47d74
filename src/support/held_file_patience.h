// Files that another program holds for a moment. Windows' virus scanners and indexers open a file
// the launcher has just written, or is about to move, without sharing its deletion; a rename or a
// deletion then fails with a sharing violation, a lock violation or access denied until they let
// go, usually within a second. Such a failure is tried again for a while before it counts.
#pragma once

#include <chrono>
#include <cstdint>

namespace kavrel {

// ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION or ERROR_LOCK_VIOLATION: what a holder causes.
bool is_held_file_error(std::uint32_t code);

// The waits between tries, injectable so that tests need no real waits.
class PatienceSleeper {
 public:
  virtual ~PatienceSleeper() = default;
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};

// The thread's own sleep.
PatienceSleeper& thread_sleeper();

// About 2 s of waiting, in waits of at most 100 ms. One instance may serve many operations, a whole
// tree's for instance: their waits share it, so that a tree with many held files is not held up
// for 2 s by each of them.
class HeldFilePatience {
 public:
  static constexpr std::chrono::milliseconds budget{2000};
  static constexpr std::chrono::milliseconds step{100};

  explicit HeldFilePatience(PatienceSleeper& sleeper = thread_sleeper()) : sleeper_(sleeper) {}

  // Calls `attempt` (0 for success, else a system error code) until it succeeds, fails otherwise
  // than a holder would make it fail, or the patience is spent. Returns the last code.
  template <class Attempt>
  std::uint32_t run(Attempt&& attempt) {
    return run_while(attempt, is_held_file_error);
  }

  // The same with the codes worth waiting for named by `worth_waiting`.
  template <class Attempt, class Predicate>
  std::uint32_t run_while(Attempt&& attempt, Predicate&& worth_waiting) {
    for (;;) {
      const std::uint32_t code = attempt();
      if (code == 0 || !worth_waiting(code) || !wait()) return code;
    }
  }

  std::chrono::milliseconds waited() const { return waited_; }

 private:
  bool wait();  // false once the budget is spent

  PatienceSleeper& sleeper_;
  std::chrono::milliseconds waited_{0};
};

}  // namespace kavrel
