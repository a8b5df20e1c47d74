// The words of a download stopped by the cancel flag, in one place: the attempt loop, the request,
// the body and the end of the download all say them.
#pragma once

#include "support/error.h"
#include "support/io_error.h"

namespace kavrel {

inline constexpr char kCancelledMessage[] = "下载已取消";

// A request or a body read stopped by the flag: an I/O error of its connection, aborted.
inline Error cancelled_io_error() { return Error::io(IoErrorKind::ConnectionAborted, kCancelledMessage); }

}  // namespace kavrel
