#include <windows.h>
#include <shellapi.h>

#include <cstdint>

#include "launch/launch_game.h"
#include "platform/com.h"
#include "platform/file_system.h"
#include "platform/wide.h"
#include "launch/quote_argument.h"
#include "support/format.h"

namespace kavrel {

Status launch_game(std::u16string_view path, const std::vector<std::u16string>& launch_args) {
  if (!is_regular_file(path)) return Error(format("游戏启动文件不存在：{}", to_utf8_lossy(path)));

  const std::wstring file = to_wide(path);
  const std::wstring parameters = to_wide(launch_parameters(launch_args));

  // The shell may use COM for the file's handler; balanced on this thread when the call returns.
  const ComInitialization com = initialize_com(COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  const HINSTANCE result =
      ShellExecuteW(nullptr, L"open", file.c_str(), parameters.c_str(), nullptr, SW_SHOW);
  const auto code = static_cast<std::int32_t>(reinterpret_cast<INT_PTR>(result));
  if (code <= 32) return Error(format("启动游戏失败，ShellExecuteW 返回 {}", code));
  return success();
}

}  // namespace kavrel
