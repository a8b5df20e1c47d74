#include "ui/window_state.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "support/format.h"

namespace kavrel {
namespace {

constexpr const char* kInstallingText = "正在解压游戏…";

}  // namespace

std::string format_size(std::uint64_t bytes) {
  static const char* const kUnits[] = {"B", "KB", "MB", "GB"};
  double v = static_cast<double>(bytes);
  int unit = 0;
  while (v >= 1024.0 && unit < 3) {
    v *= 0.0009765625;
    ++unit;
  }
  if (unit == 0) return format("{} B", bytes);
  // to_chars rounds the exact binary value, an exact tie to the even digit (1.25 -> "1.2").
  char digits[64];
  const auto written = std::to_chars(digits, digits + sizeof digits, v, std::chars_format::fixed, 1);
  return format("{} {}", std::string_view(digits, static_cast<std::size_t>(written.ptr - digits)), kUnits[unit]);
}

float download_percent(const DownloadProgress& progress) {
  if (!progress.total || *progress.total == 0) return 0.0f;
  const double ratio = static_cast<double>(progress.downloaded) / static_cast<double>(*progress.total);
  // The cap makes percentage_line() floor to 99 even when all bytes have arrived.
  return static_cast<float>(std::min(99.99, ratio * 100.0));
}

WindowState::WindowState(Clock clock) : clock_(std::move(clock)) {}

void WindowState::set_progress(float target) {
  // Must come before the assignments below, since progress() reads the old target and start time.
  from_ = progress();
  target_ = target;
  started_ = clock_();
}

float WindowState::progress() const {
  const auto elapsed = clock_() - started_;
  if (elapsed >= kProgressAnimation || from_ == target_) return target_;
  // A clock reading at or before the start must not extrapolate backwards.
  if (elapsed.count() <= 0) return from_;
  // From 20 to 60 after 75 ms, t is 0.5 and the result 40.
  const double t = std::chrono::duration<double>(elapsed) / kProgressAnimation;
  return static_cast<float>(from_ + (target_ - from_) * t);
}

bool WindowState::animating() const {
  return from_ != target_ && clock_() - started_ < kProgressAnimation;
}

std::string WindowState::size_line() const { return downloaded_text_ + "/ " + total_text_; }

std::string WindowState::percentage_line() const {
  const double whole = std::floor(static_cast<double>(progress()));
  return format("当前进度: {}%", static_cast<long long>(whole));
}

void WindowState::apply_progress(const DownloadProgress& progress) {
  set_progress(download_percent(progress));
  downloaded_text_ = format_size(progress.downloaded);
  total_text_ = progress.total ? format_size(*progress.total) : "未知";
  speed_text_ = format_size(progress.speed) + "/s";
}

void WindowState::apply_extracting(std::uint64_t package_size) {
  downloaded_text_ = format_size(package_size);
  total_text_ = format_size(package_size);
  set_progress(100.0f);
  speed_text_ = kInstallingText;
  installing_frame_owed_ = true;
}

bool WindowState::shows_installing() const { return speed_text_ == kInstallingText && progress() == 100.0f; }

void WindowState::request_close() {
  if (close_requested_at_) return;
  close_requested_at_ = clock_();
  if (installing_frame_owed_) from_ = target_;
}

bool WindowState::may_close() const {
  if (!close_requested_at_) return false;
  return !installing_frame_owed_ || clock_() - *close_requested_at_ >= kInstallFrameWait;
}

bool WindowState::frame_presented() {
  if (!installing_frame_owed_ || !shows_installing()) return false;
  installing_frame_owed_ = false;
  return true;
}

}  // namespace kavrel
