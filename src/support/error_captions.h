// The caption suffixes of the error dialog: "Kavrel游戏下载器 - {suffix}".
#pragma once

#include <string_view>

namespace kavrel {

inline constexpr std::string_view kStartupFailureCaption = "下载器启动失败";
inline constexpr std::string_view kDownloadFailureCaption = "下载失败";

}  // namespace kavrel
