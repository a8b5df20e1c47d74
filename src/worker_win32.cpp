#include "worker_win32.h"

#include <process.h>

#include "platform/system_error.h"

namespace kavrel {
namespace {

constexpr unsigned kWorkerStack = 2u * 1024 * 1024;

// PROVISIONAL worker body, replaced by the worker pipeline: it shows nothing and waits for the
// window to close (checking the cancel flag every 100 ms), so the window stays up meanwhile.
void run_worker(WorkerInputs& inputs) {
  while (!inputs.cancel->load()) Sleep(100);
  inputs.bridge.post(UiUpdate{UiUpdate::Close{}});
}

unsigned __stdcall worker_entry(void* raw) {
  std::unique_ptr<WorkerInputs> inputs(static_cast<WorkerInputs*>(raw));
  run_worker(*inputs);
  return 0;
}

}  // namespace

WorkerThread& WorkerThread::operator=(WorkerThread&& other) noexcept {
  if (this != &other) {
    join();
    thread_ = std::move(other.thread_);
  }
  return *this;
}

void WorkerThread::join() {
  if (!thread_.valid()) return;
  WaitForSingleObject(thread_.get(), INFINITE);
  thread_.reset();
}

Result<WorkerThread> spawn_worker(WorkerInputs inputs) {
  auto owned = std::make_unique<WorkerInputs>(std::move(inputs));
  const uintptr_t handle = _beginthreadex(nullptr, kWorkerStack, &worker_entry, owned.get(),
                                          STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (handle == 0) return Error("failed to spawn thread", last_os_error());
  owned.release();  // the thread owns its inputs now
  return WorkerThread(UniqueHandle(reinterpret_cast<HANDLE>(handle)));
}

}  // namespace kavrel
