// A download stopped by the cancel flag, in its words (support/cancel_flag.h): the attempt loop,
// the request, the body and the end of the download all say them.
#pragma once

#include "support/cancel_flag.h"
#include "support/error.h"
#include "support/io_error.h"

namespace kavrel {

// A request or a body read stopped by the flag: an I/O error of its connection, aborted.
inline Error cancelled_io_error() { return Error::io(IoErrorKind::ConnectionAborted, kCancelledMessage); }

}  // namespace kavrel
