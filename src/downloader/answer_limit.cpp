/*
 * Supplies the size limits for one HTTP answer under Wine and words the refusals that follow from
 * them. The limits are passed in as optionals, so the two refuse functions never ask about the
 * platform; an empty limit means nothing is refused.
 */
#include "downloader/answer_limit.h"

#include <cstdio>

#include "support/format.h"

namespace kavrel {

WholeAnswerCauseTexts whole_answer_cause_texts(WholeAnswerCause cause) {
  switch (cause) {
    case WholeAnswerCause::RangesIgnored:
      return {"服务器不支持范围请求（Range 被忽略）", "the server ignores Range"};
    case WholeAnswerCause::NoRangeAnswer:
      return {"服务器不支持范围请求（探测没有得到 Content-Range）",
              "the server does not serve ranges (no Content-Range to the probe)"};
    case WholeAnswerCause::NoStrongEtag:
      return {"服务器没有提供强 ETag，不能分段下载",
              "the server gives no strong ETag, so the package cannot be split into segments"};
    case WholeAnswerCause::SingleConnection:
      return {"只能用单连接下载", "the package comes over one connection"};
    case WholeAnswerCause::SegmentsTooLarge:
      return {"分段下载时每段仍然过大", "even split into segments, each one is too large"};
  }
  // Reached only by a value outside the enumerators.
  return {"", ""};
}

std::optional<std::uint64_t> client_answer_limit(bool under_wine) {
  if (under_wine) return kWineAnswerLimit;
  return std::nullopt;
}

std::optional<std::uint64_t> client_lengthless_limit(bool under_wine) {
  // 4294967296 - 16777216 = 4278190080 bytes.
  if (under_wine) return kWineLengthlessEnd - kWineLengthlessSlack;
  return std::nullopt;
}

std::string package_size_text(std::uint64_t bytes) {
  char scaled[32];
  // One decimal is coarse: 2147483647 and 2147483648 both give "2.0 GiB", so the exact count
  // follows.
  std::snprintf(scaled, sizeof scaled, "%.1f GiB", static_cast<double>(bytes) / 1073741824.0);
  return format("{}（{} 字节）", scaled, bytes);
}

std::optional<Error> refuse_oversized_answer(std::uint64_t length, std::optional<std::uint64_t> limit,
                                             WholeAnswerCause cause, std::uint64_t package_size) {
  // The limit itself still fits: 2147483647 passes, 2147483648 is refused. `package_size` is only
  // for the message and may exceed `length` when the answer is the rest of a file.
  if (!limit || length <= *limit) return std::nullopt;
  return Error(format("{}，在 Wine 下无法下载 {}的安装包：Wine 下一个响应最多传输 {} 字节", whole_answer_cause_texts(cause).zh,
                      package_size_text(package_size), *limit));
}

std::optional<Error> refuse_cut_answer(std::uint64_t received, std::optional<std::uint64_t> limit,
                                       WholeAnswerCause cause) {
  // Here reaching the limit is enough to refuse, unlike in refuse_oversized_answer().
  if (!limit || received < *limit) return std::nullopt;
  return Error(format("{}，响应没有声明长度，在 Wine 下收到 {} 字节时结束，可能被截断：Wine 下没有 Content-Length 的响应"
                      "最多传输约 {}，无法下载这样大的安装包",
                      whole_answer_cause_texts(cause).zh, received, package_size_text(kWineLengthlessEnd)));
}

}  // namespace kavrel
