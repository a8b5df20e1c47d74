// The host check's judgement: from what the requests saw (host_probe.h) to what a player's
// launcher will do with this URL, as lines of text in Chinese and English, and the verdict.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "check/host_probe.h"

namespace kavrel {

struct ReportIssue {
  bool blocking = false;  // the launcher will not download the package
  std::string zh, en;
};

struct HostReport {
  std::vector<std::string> facts;  // "标签 / label: ..." lines, in the order of the checks
  std::vector<ReportIssue> issues;

  bool launcher_will_download() const;  // no blocking issue: the verdict "fit"
};

// `answer_limit`: the most one answer carries through this platform's client (client_answer_limit);
// a package that would need a longer one is unfit there, and a warning for Wine elsewhere.
HostReport build_host_report(const HostFindings& found, std::optional<std::uint64_t> answer_limit);

// The facts, then one line per issue ("注意 / warning: " or "问题 / problem: "), then the verdict
// "结论 / verdict: 适合 / fit" or "结论 / verdict: 不适合 / unfit".
std::vector<std::string> format_host_report(const HostReport& report);

// 0 when fit, 1 when not.
int host_exit_status(const HostReport& report);

}  // namespace kavrel
