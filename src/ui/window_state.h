// The window's properties, the texts derived from them and the animated progress value.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "progress/download_progress.h"
#include "ui/ui_update.h"

namespace kavrel {

// A byte count as text: "{} B" below 1024, else one decimal and KB, MB or GB (steps of 1024).
std::string format_size(std::uint64_t bytes);

// The bar's percentage for a progress report: downloaded / total * 100 limited to 99.99, or 0 when
// the total is unknown or zero. Only the extraction stage fills the bar.
float download_percent(const DownloadProgress& progress);

// The properties of the window and their texts. Lives on the UI thread only.
class WindowState {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::milliseconds kProgressAnimation{150};
  // How long a close waits for the installation's frame when none can be presented.
  static constexpr std::chrono::milliseconds kInstallFrameWait{250};

  // The clock times the progress animation; tests inject their own.
  explicit WindowState(Clock clock = &std::chrono::steady_clock::now);

  bool has_background() const { return has_background_; }
  void set_total_text(std::string text) { total_text_ = std::move(text); }
  void set_speed_text(std::string text) { speed_text_ = std::move(text); }
  void set_has_background(bool value) { has_background_ = value; }

  // Animates the displayed progress linearly from its current value to `target` over 150 ms,
  // replacing any animation still running.
  void set_progress(float target);
  // The value the bar and the percentage line show now.
  float progress() const;
  // Whether the displayed value is still moving.
  bool animating() const;

  std::string size_line() const;        // downloaded "/ " total
  const std::string& speed_line() const { return speed_text_; }
  std::string percentage_line() const;  // "当前进度: " floor(progress) "%"

  // The effects of the worker's updates on the properties.
  void apply_progress(const DownloadProgress& progress);
  void apply_extracting(std::uint64_t package_size);

  // The installation's stage is on screen at least once, however short it was: the worker's close
  // that comes after the extraction update waits until a frame showing the full bar and the
  // installing text has been presented, or kInstallFrameWait has passed since the close was asked
  // for. Asking ends the bar's animation at once, so the very next frame is that one.
  void request_close();
  bool close_requested() const { return close_requested_at_.has_value(); }
  // Whether the close asked for may happen now.
  bool may_close() const;
  // Called after each frame presented from the state as it is now; true for the first one that
  // shows the installation's stage.
  bool frame_presented();

 private:
  bool shows_installing() const;

  Clock clock_;
  std::string downloaded_text_ = "0 B";
  std::string total_text_ = "未知";
  std::string speed_text_ = "0 B/s";
  bool has_background_ = false;
  float from_ = 0;
  float target_ = 0;
  std::chrono::steady_clock::time_point started_{};
  bool installing_frame_owed_ = false;  // extraction applied, no frame showing it presented yet
  std::optional<std::chrono::steady_clock::time_point> close_requested_at_;
};

}  // namespace kavrel
