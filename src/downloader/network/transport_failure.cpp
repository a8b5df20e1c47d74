#include "downloader/network/transport_failure.h"

#include <string>

namespace kavrel {

DownloadFailure transport_failure(const TransportError& error) {
  const ErrorLink* io = error.cause ? error.cause->find_io() : nullptr;
  std::string details;
  if (io) {
    details = "kind=" + std::string(io_error_kind_name(*io->io_kind)) + " os_code=" +
              (io->os_code ? "Some(" + std::to_string(*io->os_code) + ")" : std::string("None")) + " " + io->text();
  } else if (error.tls_error) {
    details = "tls=" + *error.tls_error;
  }
  bool retryable = false;
  switch (error.kind) {
    case TransportErrorKind::Dns:
      retryable = true;
      break;
    case TransportErrorKind::ConnectionFailed:
    case TransportErrorKind::Io:
      retryable = io ? is_retryable_kind(*io->io_kind) || error.tls_error.has_value() : error.tls_error.has_value();
      break;
    default:
      break;
  }
  return DownloadFailure::make(
      Error("请求下载地址失败：" + std::string(transport_error_kind_name(error.kind)) + " " + details), retryable);
}

}  // namespace kavrel
