// A directory owned by the result of a stage (the download directory, the staging directory),
// carrying the stage's own object for it: released with its contents when its owner ends, on every
// path, and handed back to the stage that made it with that object.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace kavrel {

class OwnedDirectory {
 public:
  OwnedDirectory() = default;
  // Released by calling `release`; it carries no object.
  OwnedDirectory(std::u16string path, std::function<void()> release)
      : path_(std::move(path)), held_(std::make_unique<Released>(std::move(release))) {}
  // Carries `object`, the stage's own, whose end releases the directory.
  template <class Object>
  static OwnedDirectory holding(std::u16string path, Object object) {
    return OwnedDirectory(std::move(path), std::make_unique<Held<Object>>(std::move(object)));
  }
  OwnedDirectory(OwnedDirectory&&) noexcept = default;
  // The directory held before goes at once.
  OwnedDirectory& operator=(OwnedDirectory&&) noexcept = default;

  const std::u16string& path() const { return path_; }

  // The object it carries, when that is an `Object`: what the stage that made it works on.
  template <class Object>
  Object* object() const {
    auto* held = dynamic_cast<Held<Object>*>(held_.get());
    return held ? &held->object : nullptr;
  }

  // Releases the directory now; later calls do nothing.
  void reset() { held_.reset(); }

 private:
  // What releases the directory when it is destroyed.
  struct Holder {
    virtual ~Holder() = default;
  };
  template <class Object>
  struct Held final : Holder {
    explicit Held(Object o) : object(std::move(o)) {}
    Object object;
  };
  struct Released final : Holder {
    explicit Released(std::function<void()> r) : release(std::move(r)) {}
    ~Released() override {
      if (release) release();
    }
    std::function<void()> release;
  };

  OwnedDirectory(std::u16string path, std::unique_ptr<Holder> held) : path_(std::move(path)), held_(std::move(held)) {}

  std::u16string path_;
  std::unique_ptr<Holder> held_;  // after path_: it goes first
};

}  // namespace kavrel
