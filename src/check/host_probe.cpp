#include "check/host_probe.h"

#include <span>
#include <utility>
#include <variant>

#include "downloader/body_copy.h"
#include "downloader/network/body_stream.h"
#include "downloader/network/request.h"

namespace kavrel {
namespace {

// Reads at least kBodySampleBytes of the body (whole chunks) unless it ends first, then drops it (the body thread ends at its next send).
void sample_body(Response response, const CancelFlag& cancel, RequestFindings& found) {
  auto opened = open_body_stream(std::move(response), cancel);
  if (auto* failure = std::get_if<DownloadFailure>(&opened)) {
    found.body_error = std::move(failure->error);
    return;
  }
  BodyStream& body = std::get<BodyStream>(opened);
  std::vector<std::byte> buffer(BodyStream::kChunkSize);
  const BodySink drop = [](std::span<const std::byte>) { return success(); };
  BodyLimit sample;
  sample.wanted = kBodySampleBytes;
  BodyCopy copy = copy_body(body, std::span<std::byte>(buffer), drop, sample);
  found.body_bytes = copy.copied;
  found.body_ended = copy.end == BodyCopyEnd::End;
  if (copy.end == BodyCopyEnd::ReadFailed) found.body_error = std::move(copy.error);
}

// One request through the launcher's own request path; the response's body is sampled and dropped.
RequestFindings send(const SharedDownloadAgent& agent, const DownloadRequest& request, const CancelFlag& cancel) {
  RequestFindings found;
  found.range = request.range;
  found.if_range = request.if_range;
  AttemptTrace trace;
  RequestOutcome outcome = execute_request(agent, request, trace, cancel);
  found.origins = std::move(trace.origins);
  found.status = trace.status;
  if (auto* failure = std::get_if<DownloadFailure>(&outcome)) {
    found.failure = std::move(*failure);
    return found;
  }
  Response& response = std::get<Response>(outcome);
  found.final_url = response.url;
  found.headers = response.headers;
  sample_body(std::move(response), cancel, found);
  return found;
}

}  // namespace

Response response_head(const RequestFindings& request) {
  Response response;
  response.url = request.final_url;
  response.status = request.status.value_or(0);
  response.headers = request.headers;
  return response;
}

RangeAsk last_byte_ask(std::uint64_t total, const std::optional<ResumeValidator>& validator) {
  return RangeAsk{total - 1, total - 1, total, validator};
}

HostFindings probe_host(const SharedDownloadAgent& agent, std::string_view url, const CancelFlag& cancel) {
  HostFindings found;
  found.url = std::string(url);
  found.probe = send(agent, probe_ask().request(std::string(url)), cancel);
  if (found.probe.failure) return found;
  if (found.probe.status == 200) return found;  // the launcher downloads this very response

  found.decision = classify_probe(response_head(found.probe));
  if (const auto& total = found.decision->total) {
    found.range_check = send(agent, last_byte_ask(*total, found.decision->validator).request(found.probe.final_url),
                             cancel);
  }
  found.plain = send(agent, DownloadRequest{std::string(url)}, cancel);
  return found;
}

}  // namespace kavrel
