// kavrel-check.exe: the publisher's tool.
//   kavrel-check.exe [--key KEY] URL          the host check: probes the package URL exactly as the
//                                             launcher would, and tells whether the package is signed
//                                             (with KEY, the text of GameInfo.package_key: whether it
//                                             verifies). Exit status 0 fit, 1 unfit.
//   kavrel-check.exe --config FILE            the same for the URL (GameInfo.game_url) and the key
//                                             (GameInfo.package_key, when present) of a config.json,
//                                             read as the launcher reads it.
//   kavrel-check.exe keygen [--out FILE]      a new key pair: the private key into FILE (never
//                                             overwritten), the public key text on standard output.
//   kavrel-check.exe sign --key FILE [--form v2|v1] PACKAGE
//                                             signs PACKAGE in place with the private key in FILE:
//                                             in signed pieces (v2, the default) or over the whole
//                                             package (v1).
//   kavrel-check.exe pack FOLDER OUT.zip [--key FILE]
//                                             packs FOLDER into OUT.zip under a "GameSetup" top
//                                             folder, the same bytes for the same folder; with
//                                             FILE, signed in pieces as well.
// Exit status 2 for a wrong command line or a step that could not run.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "check/console_output_win32.h"
#include "check/host_probe.h"
#include "check/host_report.h"
#include "check/pack_package_win32.h"
#include "check/package_file_win32.h"
#include "check/signature_probe.h"
#include "config/config.h"
#include "downloader/answer_limit.h"
#include "downloader/network/download_agent_win32.h"
#include "package/package_crypto.h"
#include "platform/dll_search.h"
#include "platform/standard_error.h"
#include "platform/system_monitor.h"
#include "platform/wide.h"
#include "platform/wine.h"

namespace {

constexpr int kUsage = 2;
constexpr char16_t kDefaultKeyFile[] = u"kavrel-package-key.pem";

int usage() {
  kavrel::write_stderr_line("用法 / usage: kavrel-check.exe URL");
  kavrel::write_stderr_line("       kavrel-check.exe --key KEY URL");
  kavrel::write_stderr_line("       kavrel-check.exe --config config\\config.json");
  kavrel::write_stderr_line("       kavrel-check.exe keygen [--out FILE]");
  kavrel::write_stderr_line("       kavrel-check.exe sign --key FILE [--form v2|v1] GameSetup.zip");
  kavrel::write_stderr_line("       kavrel-check.exe pack FOLDER GameSetup.zip [--key FILE]");
  kavrel::write_stderr_line("按启动器的方式探测安装包地址，并说明玩家的启动器会如何下载 / probes a package URL as the "
                            "launcher does and tells what a player's launcher will do");
  kavrel::write_stderr_line("KEY 为 GameInfo.package_key 的公钥文本 / KEY is the public key text of GameInfo.package_key");
  kavrel::write_stderr_line("sign 默认写出分块签名（v2），--form v1 写出整包签名 / sign writes signed pieces (v2) unless "
                            "--form v1 asks for one signature over the whole package");
  kavrel::write_stderr_line("pack 把游戏文件夹打成包：同样的文件夹得到同样的字节，--key 时同时分块签名 / pack writes "
                            "a game folder as a package, the same bytes for the same folder, signed in pieces with --key");
  kavrel::write_stderr_line("--config 取配置文件的 GameInfo.game_url 与 GameInfo.package_key（如有） / --config takes "
                            "GameInfo.game_url and, when present, GameInfo.package_key from the launcher's configuration");
  kavrel::write_stderr_line("退出状态 / exit status: 0 适合 / fit, 1 不适合 / unfit, 2 用法错误或无法检查 / usage or the check could not run");
  return kUsage;
}

int fail(const kavrel::Error& error) {
  kavrel::write_stderr_line("Error: " + error.text());
  return kUsage;
}

int keygen(const std::vector<std::wstring>& args) {
  std::u16string out = kDefaultKeyFile;
  if (args.size() == 2 && args[0] == L"--out") {
    out = kavrel::from_wide(args[1]);
  } else if (!args.empty()) {
    return usage();
  }
  kavrel::Result<kavrel::EcKeyPair> pair = kavrel::write_new_key_file(out);
  if (!pair) return fail(pair.error());
  kavrel::write_stderr_line("私钥已写入 / private key written to: " + kavrel::to_utf8_lossy(out));
  kavrel::write_stdout_line(kavrel::format_package_key(pair->public_key));
  return 0;
}

int sign(const std::vector<std::wstring>& args) {
  // --key FILE and --form v2|v1, in either order, then the package.
  std::optional<std::wstring> key_file;
  std::optional<kavrel::SignatureForm> form;
  std::size_t at = 0;
  for (; at + 1 < args.size(); at += 2) {
    if (args[at] == L"--key" && !key_file) {
      key_file = args[at + 1];
    } else if (args[at] == L"--form" && !form && (args[at + 1] == L"v2" || args[at + 1] == L"v1")) {
      form = args[at + 1] == L"v2" ? kavrel::SignatureForm::Pieces : kavrel::SignatureForm::Whole;
    } else {
      break;
    }
  }
  if (!key_file || at + 1 != args.size()) return usage();
  kavrel::Result<kavrel::EcKeyPair> pair = kavrel::read_key_file(kavrel::from_wide(*key_file));
  if (!pair) return fail(pair.error());
  const std::u16string package = kavrel::from_wide(args[at]);
  if (kavrel::Status s = kavrel::sign_package_file(package, *pair, form.value_or(kavrel::SignatureForm::Pieces)); !s)
    return fail(s.error());
  kavrel::write_stdout_line("已签名 / signed: " + kavrel::to_utf8_lossy(package));
  kavrel::write_stdout_line("公钥 / public key: " + kavrel::format_package_key(pair->public_key));
  return 0;
}

int pack(const std::vector<std::wstring>& args) {
  // FOLDER OUT.zip, with --key FILE before, between or after them.
  std::optional<std::wstring> key_file;
  std::vector<std::wstring> paths;
  for (std::size_t at = 0; at < args.size(); ++at) {
    if (args[at] == L"--key" && !key_file && at + 1 < args.size()) {
      key_file = args[++at];
    } else if (!args[at].empty() && args[at][0] != L'-') {
      paths.push_back(args[at]);
    } else {
      return usage();
    }
  }
  if (paths.size() != 2) return usage();
  std::optional<kavrel::EcKeyPair> pair;
  if (key_file) {
    kavrel::Result<kavrel::EcKeyPair> read = kavrel::read_key_file(kavrel::from_wide(*key_file));
    if (!read) return fail(read.error());
    pair = *read;
  }
  const std::u16string out = kavrel::from_wide(paths[1]);
  kavrel::Result<std::size_t> packed = kavrel::pack_package(kavrel::from_wide(paths[0]), out, pair ? &*pair : nullptr);
  if (!packed) return fail(packed.error());
  kavrel::write_stdout_line("已打包 / packed: " + kavrel::to_utf8_lossy(out) + "（" + std::to_string(*packed) +
                            " 项 / entries）" + (pair ? "，已签名 / signed" : ""));
  if (pair) kavrel::write_stdout_line("公钥 / public key: " + kavrel::format_package_key(pair->public_key));
  return 0;
}

int check(const std::vector<std::wstring>& args) {
  std::optional<kavrel::PackageKey> key;
  std::string url;
  if (args.size() == 2 && args[0] == L"--config") {
    // The publisher's configuration as the players' launchers will read it: a file they would refuse
    // is not checked at all.
    const std::u16string config_file = kavrel::from_wide(args[1]);
    kavrel::Result<kavrel::GameInfo> game = kavrel::load_config(config_file);
    if (!game) return fail(game.error());
    url = game->game_url;
    key = game->package_key;
    kavrel::write_stderr_line("配置 / configuration: " + kavrel::to_utf8_lossy(config_file) +
                              (key ? "（含公钥 / with its key）" : "（无公钥 / no key）"));
  } else if (args.size() == 3 && args[0] == L"--key") {
    kavrel::Result<kavrel::PackageKey> parsed = kavrel::parse_package_key(kavrel::wide_to_utf8(args[1]));
    if (!parsed) return fail(kavrel::Error("公钥无效 / the key is not valid", parsed.take_error()));
    if (kavrel::Status taken = kavrel::check_package_key(*parsed); !taken)
      return fail(kavrel::Error("公钥无效 / the key is not valid", taken.take_error()));
    key = *parsed;
    url = kavrel::wide_to_utf8(args[2]);
  } else if (args.size() == 1 && !args[0].empty() && args[0][0] != L'-') {
    url = kavrel::wide_to_utf8(args[0]);
  } else {
    return usage();
  }

  kavrel::Result<kavrel::SharedDownloadAgent> agent = kavrel::create_download_agent();
  if (!agent) return fail(agent.error());
  const kavrel::CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
  const kavrel::HostFindings found = kavrel::probe_host(*agent, url, cancel);
  kavrel::HostReport report = kavrel::build_host_report(found, kavrel::client_answer_limit(kavrel::running_under_wine()));

  kavrel::SignatureProbe probe;
  probe.key = key;
  probe.make_digest = kavrel::create_sha256;
  probe.verify = [&key](const kavrel::Sha256Value& digest, const kavrel::RawSignature& signature) {
    return kavrel::verify_package_signature(*key, digest, signature);
  };
  // On standard error, at most once per 10 %: the report on standard output stays the same.
  int shown = -1;
  probe.progress = [&shown](std::uint64_t read, std::optional<std::uint64_t> total) {
    if (!total || *total == 0) return;
    const int tenth = static_cast<int>(read * 10 / *total);
    if (tenth == shown) return;
    shown = tenth;
    kavrel::write_stderr_line("读取整个包 / reading the whole package: " + std::to_string(tenth * 10) + "%");
  };
  const kavrel::SignatureFindings signature = kavrel::probe_signature(*agent, found, probe, cancel);
  kavrel::report_signature(signature, key.has_value(), report);

  for (const std::string& line : kavrel::format_host_report(report)) kavrel::write_stdout_line(line);
  return kavrel::host_exit_status(report);
}

}  // namespace

// Delay-imported libraries come from System32 only, as in the launcher.
extern "C" {
PfnDliHook __pfnDliNotifyHook2 = kavrel::load_delayed_library_from_system_folder;
}

int wmain(int argc, wchar_t** argv) {
  // First of all: no library loaded from here on may come from the folder the check runs from.
  kavrel::restrict_dll_search_to_system_folder();
  kavrel::use_system_monitors();
  std::vector<std::wstring> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  if (args[0] == L"keygen") return keygen({args.begin() + 1, args.end()});
  if (args[0] == L"sign") return sign({args.begin() + 1, args.end()});
  if (args[0] == L"pack") return pack({args.begin() + 1, args.end()});
  return check(args);
}
