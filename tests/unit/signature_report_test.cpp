// What the host check says about a package's signature: a fact line always, and an issue only where
// the launcher's behaviour depends on it (a key configured) or the comment is meant as a signature.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "check/signature_probe.h"

namespace kavrel {
namespace {

// The end's failure as the probe codes it.
CarriedSignature carried(FailureCode code, Error error) {
  return CarriedSignature{DownloadFailure::make(code, std::move(error), false)};
}

TEST(SignatureReportTest, IssuesFollowWhatTheLauncherWouldDo) {
  // These four errors supply the wording only; the FailureCode given to carried() is chosen
  // separately, which lets later cases pair a code with unrelated words.
  const Error unsigned_{std::string(kUnsignedPackage)};
  const Error malformed(std::string(kMalformedSignature), Error("注释中有多个签名"));
  const Error end{std::string(kEndRecordMismatch)};
  const Error mismatch{std::string(kSignatureCheckFailed), Error(std::string(kSignatureMismatch))};
  struct Case {
    const char* what;
    // Three optional parts, in order: a pair of Chinese and English words that takes the place of
    // the signature fact, what the package's end carried, and the outcome of the check. A default
    // CarriedSignature means a signature was found, and an empty third part leaves out the check
    // line.
    SignatureFindings found;
    bool key;
    std::vector<std::string> facts;
    std::vector<std::pair<bool, std::string>> issues;  // blocking, Chinese text
  };
  // An unsigned package is no issue without a key but a blocking one with it, where the failed
  // check adds a second blocking issue. A malformed comment is reported even without a key, though
  // it does not block. In the last case the text starts like a malformed signature but the code is
  // TimedOut, so a fact appears and no issue.
  const Case cases[] = {
      {"signed, no key", {std::nullopt, CarriedSignature{}, std::nullopt}, false,
       {"签名 / signature: 有 / present (kavrel-sig-v1)"}, {}},
      {"unsigned, no key", {std::nullopt, carried(FailureCode::PackageUnsigned, unsigned_), std::nullopt}, false,
       {"签名 / signature: 没有 / none"}, {}},
      {"not a ZIP end, no key", {std::nullopt, carried(FailureCode::EndRecordMismatch, end), std::nullopt}, false,
       {"签名 / signature: 没有可读的签名 / none readable: 游戏包的结束记录与文件长度不符"}, {}},
      {"malformed, no key", {std::nullopt, carried(FailureCode::SignatureMalformed, malformed), std::nullopt}, false,
       {"签名 / signature: 没有可读的签名 / none readable: 游戏包签名格式错误: 注释中有多个签名"},
       {{false, "包的注释像签名但无法读取：游戏包签名格式错误: 注释中有多个签名"}}},
      {"unsigned, a key", {std::nullopt, carried(FailureCode::PackageUnsigned, unsigned_), Status(mismatch)}, true,
       {"签名 / signature: 没有 / none", "签名校验 / signature check: 不通过 / failed: 游戏包签名校验失败: 签名与发布者公钥不符"},
       {{true, "配置了发布者公钥的启动器会拒绝这个包：游戏包没有签名"},
        {true, "启动器会拒绝这个包：游戏包签名校验失败: 签名与发布者公钥不符"}}},
      {"verified without ranges", {std::pair<std::string, std::string>{"无范围", "no ranges"}, std::nullopt, success()}, true,
       {"签名 / signature: 无范围 / no ranges", "签名校验 / signature check: 通过 / verified with the publisher's key"}, {}},
      // The code decides, whatever the words.
      {"unsigned in other words", {std::nullopt, carried(FailureCode::PackageUnsigned, Error("别的说法")), std::nullopt},
       false, {"签名 / signature: 没有 / none"}, {}},
      {"malformed in other words",
       {std::nullopt, carried(FailureCode::SignatureMalformed, Error("别的说法")), std::nullopt}, false,
       {"签名 / signature: 没有可读的签名 / none readable: 别的说法"}, {{false, "包的注释像签名但无法读取：别的说法"}}},
      {"a failed request beginning with the malformed words",
       {std::nullopt, carried(FailureCode::TimedOut, Error(std::string(kMalformedSignature) + "？")), std::nullopt}, false,
       {"签名 / signature: 没有可读的签名 / none readable: 游戏包签名格式错误？"}, {}},
  };
  for (const Case& c : cases) {
    // A fresh report for each case, because the facts and issues are compared as whole lists,
    // order included.
    HostReport report;
    report_signature(c.found, c.key, report);
    EXPECT_EQ(report.facts, c.facts) << c.what;
    std::vector<std::pair<bool, std::string>> issues;
    // Reduced to the blocking flag and the Chinese text so that the lists compare directly; any
    // other field of an issue is not checked here.
    for (const ReportIssue& issue : report.issues) issues.emplace_back(issue.blocking, issue.zh);
    EXPECT_EQ(issues, c.issues) << c.what;
  }
}

}  // namespace
}  // namespace kavrel
