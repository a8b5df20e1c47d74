// GDI+ started once for the process while anyone holds the session.
#pragma once

#include <windows.h>

#include <memory>

#include "support/error.h"

namespace kavrel {

class GdiplusSession {
 public:
  static Result<std::shared_ptr<GdiplusSession>> acquire();
  ~GdiplusSession();
  GdiplusSession(const GdiplusSession&) = delete;
  GdiplusSession& operator=(const GdiplusSession&) = delete;

 private:
  explicit GdiplusSession(ULONG_PTR token) : token_(token) {}
  ULONG_PTR token_;
};

}  // namespace kavrel
