// The package's signature as the host check sees it: the last bytes of the hosted package through a
// ranged GET (whether it carries a signature at all, and of which form), and with the publisher's
// key the whole package read once (whether the signature is that key's; signed pieces that the end
// did not show beforehand, when the server answers no ranges, take a second read). The requests go
// through the launcher's own request path; the report lines are added to the host report.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "check/host_probe.h"
#include "check/host_report.h"
#include "downloader/package_message.h"
#include "package/package_signature.h"
#include "package/piece_record.h"

namespace kavrel {

// What the end of the package carries.
struct CarriedSignature {
  // Nothing for a well-formed signature; otherwise why not: PackageUnsigned, SignatureMalformed,
  // EndRecordMismatch, or the failure of the request or of its body.
  std::optional<DownloadFailure> failure;
  // A well-formed signature in signed pieces: the pieces of the package's message in its record's size.
  std::optional<PieceLayout> pieces;
};

struct SignatureFindings {
  // Why the end of the package was not looked at (no ranges, no total), in Chinese and English.
  std::optional<std::pair<std::string, std::string>> tail_unavailable;
  std::optional<CarriedSignature> carried;  // absent: the end was not looked at
  std::optional<Status> verified;  // with a key: the check over the whole package
};

struct SignatureProbe {
  std::optional<PackageKey> key;
  DigestFactory make_digest;
  SignatureVerifier verify;  // by `key`
  std::function<void(std::uint64_t read, std::optional<std::uint64_t> total)> progress;
};

SignatureFindings probe_signature(const SharedDownloadAgent& agent, const HostFindings& host,
                                  const SignatureProbe& probe, const CancelFlag& cancel);

// Facts and issues: an unsigned or malformed package is a warning without a key and a problem with
// one; a failed check with a key is a problem.
void report_signature(const SignatureFindings& found, bool have_key, HostReport& report);

}  // namespace kavrel
