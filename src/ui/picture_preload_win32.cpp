#include "ui/picture_preload_win32.h"

#include <exception>

#include "platform/startup_trace.h"

namespace kavrel {

PicturePreload::PicturePreload(int resource_id)
    : resource_id_(resource_id), result_(Error("图片尚未载入")) {
  // Without a thread take() decodes on the caller's.
  if (Result<JoinedThread> started = start_joined_thread([this] { decode(); })) thread_ = std::move(*started);
}

PicturePreload::~PicturePreload() = default;

void PicturePreload::decode() {
  Result<std::unique_ptr<Picture>> picture = Error("");
  try {
    picture = load_asset_picture(resource_id_);
    trace_startup("background-decoded");
    int width = 0, height = 0;
    {
      // Reading the size and setting decoded_ under one lock means a size is either seen here or
      // ignored by set_device_size(). prepare() runs after the lock is released, so that setter
      // never waits for the scaling.
      std::lock_guard lock(mutex_);
      width = width_;
      height = height_;
      decoded_ = true;
    }
    if (picture && width > 0) (*picture)->prepare(width, height);
  } catch (const std::exception& e) {  // std::bad_alloc: this thread must not end the process
    picture = Error("载入内嵌图片失败", Error(e.what()));
  }
  result_ = std::move(picture);
}

void PicturePreload::set_device_size(int width, int height) {
  std::lock_guard lock(mutex_);
  if (decoded_) return;  // take()'s caller draws at whatever size it needs
  width_ = width;
  height_ = height;
}

Result<std::unique_ptr<Picture>> PicturePreload::take() {
  if (taken_) return Error("图片已被取走");
  taken_ = true;
  if (thread_.joinable()) {
    // What decode() lets escape is not a std::exception.
    if (std::optional<Error> escaped = thread_.join()) result_ = std::move(*escaped);
  } else {
    decode();
  }
  return std::move(result_);
}

}  // namespace kavrel
