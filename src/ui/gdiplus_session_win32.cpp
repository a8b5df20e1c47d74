/*
 * Starts GDI+ on the first acquire and shuts it down once the last holder lets go; callers in
 * between share the live session, and the mutex keeps two threads from starting it twice.
 */
#include "ui/gdiplus_session_win32.h"

#include <objidl.h>
#include <gdiplus.h>

#include <mutex>

#include "support/format.h"

namespace kavrel {

Result<std::shared_ptr<GdiplusSession>> GdiplusSession::acquire() {
  static std::mutex mutex;
  // Weak, so this cache does not itself keep GDI+ running.
  static std::weak_ptr<GdiplusSession> current;
  std::lock_guard lock(mutex);
  if (auto session = current.lock()) return session;
  Gdiplus::GdiplusStartupInput input;
  ULONG_PTR token = 0;
  const Gdiplus::Status status = Gdiplus::GdiplusStartup(&token, &input, nullptr);
  if (status != Gdiplus::Ok) return Error(format("GDI+ 初始化失败（状态 {}）", static_cast<int>(status)));
  std::shared_ptr<GdiplusSession> session(new GdiplusSession(token));
  current = session;
  return session;
}

GdiplusSession::~GdiplusSession() { Gdiplus::GdiplusShutdown(token_); }

}  // namespace kavrel
