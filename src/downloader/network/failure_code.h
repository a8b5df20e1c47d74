// Every way a download or one of its requests can fail, one stable code each. A `DownloadFailure`
// carries its code beside its message chain: code decides by the code (the host check, tests),
// people read the chain. The numbers are grouped by area and never reused; a new failure gets a
// new code here, with a line saying when it happens, and its row in failure_texts. The retry rule
// does not read the code: it is the failure's own `retryable` flag.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/format.h"

namespace kavrel {

enum class FailureCode : std::uint16_t {
  // 100–199: the transport gave no HTTP response (transport_failure maps its kinds onto these).
  NameNotResolved = 100,    // the host name does not resolve
  ConnectionRefused = 101,  // the port refuses connections
  TimedOut = 102,           // connecting, or a read of the head, took longer than its timeout
  TlsFailed = 103,          // the TLS layer refused the certificate, the host name or the protocol
  ConnectionFailed = 104,   // any other failure to connect (a client certificate asked for, say)
  ConnectionBroken = 105,   // the open connection failed otherwise (a reset, an abort)
  BadResponseHead = 106,    // the response head is not HTTP the client can read
  UrlRejected = 107,        // the client refused the URL or its scheme
  ClientRefused = 108,      // the client refused the request or one of its required settings
  TransportOther = 199,     // a transport kind our client does not produce

  // 200–299: one request and its redirects.
  InvalidUrl = 200,          // the address is not a URL the launcher requests
  TooManyRedirects = 201,    // a redirect beyond kMaxRedirects
  BadRedirect = 202,         // a redirect without a usable Location, or to a scheme other than http(s)
  HttpStatus = 203,          // a status the launcher does not download from
  ServerDelayTooLong = 204,  // a failing status whose Retry-After asks for more than kLongestServerDelay

  // 300–399: the response of the single-connection transfer.
  BadContentLength = 300,  // a Content-Length that is not a number
  AnswerTooLarge = 301,    // the body is longer than the platform's client carries in one answer
  ResumeMismatch = 302,    // a 206 that does not continue the same file at the cache's offset
  ResumeExpired = 303,     // 416 to a resume: the offset is no longer valid

  // 400–499: the body of the single-connection transfer.
  BodyRead = 400,            // reading the body failed (the cause says how)
  BodyTooLong = 401,         // more bytes than the response declared
  BodyLengthMismatch = 402,  // the body ended short of its declared length
  PackageTooLarge = 403,     // more bytes than a 64-bit offset counts
  BodyCut = 404,             // a body without a declared length ended before the package's end

  // 500–599: the segmented transfer; each of these falls back to one connection.
  SegmentMismatch = 500,  // a segment's answer is not the 206 of its range and entity tag
  SegmentRead = 501,      // reading a segment's body failed
  SegmentLength = 502,    // a segment's body is not as long as its range

  // 600–699: the cache file.
  CacheFailed = 600,  // the cache file could not be reopened, reset, written or flushed

  // 700–799: the run itself.
  Cancelled = 700,          // the cancel flag was set
  ThreadStart = 701,        // a thread of the download could not be started
  NetworkThreadGone = 702,  // a request's or a body's thread ended without its answer
  Internal = 703,           // an exception escaped work of the download

  // 800–899: the publisher's signature at the end of the package.
  PackageUnsigned = 800,     // the archive comment holds no signature tag
  SignatureMalformed = 801,  // a tag of ours, but not a signature that parses
  EndRecordMismatch = 802,   // no end record whose comment reaches exactly to the end of the file
  SignatureMismatch = 803,   // signed pieces whose record is not the publisher's, or not of this package
};

// What is said of one code, every text a pattern whose "{}"s its sayer fills in order.
struct FailureTexts {
  std::string_view name;  // the enumerator's name
  // The launcher's message for the failure (the outermost of its chain, or the context put over
  // its cause); empty where the step that failed says it.
  std::string_view message;
  // What the host check says of the failure in Chinese and English; empty where it says only that
  // the request failed. `gives_up`: the words already say that the launcher gives up.
  std::string_view zh, en;
  bool gives_up = false;
};

// The one table of the codes' names and texts.
FailureTexts failure_texts(FailureCode code);

// The launcher's message for `code`, its "{}"s filled from `args`.
template <class... Args>
std::string failure_message(FailureCode code, const Args&... args) {
  return format(failure_texts(code).message, args...);
}

}  // namespace kavrel
