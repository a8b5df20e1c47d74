// An embedded picture decoded on a thread of its own while the window is being created (the
// built-in background takes longer to decode than the window takes to set up), and shrunk there to
// the device size the window will draw it at, once that is known.
#pragma once

#include <memory>
#include <mutex>

#include "support/error.h"
#include "support/joined_thread.h"
#include "ui/picture_win32.h"

namespace kavrel {

class PicturePreload {
 public:
  // Starts decoding the RCDATA resource `resource_id`; GDI+ must be started and stay so until this
  // object is gone. Without a thread to be had the picture is decoded by take().
  explicit PicturePreload(int resource_id);
  ~PicturePreload();  // waits for the decoding
  PicturePreload(const PicturePreload&) = delete;
  PicturePreload& operator=(const PicturePreload&) = delete;

  // The size in device pixels the picture will be drawn at; if the decoding is still running, it
  // prepares that size too.
  void set_device_size(int width, int height);

  // The picture, waiting for the decoding if need be. Once only: a second call is an error.
  Result<std::unique_ptr<Picture>> take();

 private:
  void decode();

  const int resource_id_;
  std::mutex mutex_;
  int width_ = 0, height_ = 0;  // guarded by mutex_
  bool decoded_ = false;        // guarded by mutex_; after it the size is no longer looked at
  Result<std::unique_ptr<Picture>> result_;
  bool taken_ = false;
  JoinedThread thread_;  // last: joined before what the decoding writes goes
};

}  // namespace kavrel
