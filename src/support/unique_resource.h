// The one owner of a system resource (a handle, a module, a store): every kind of handle the code
// holds is an alias of UniqueResource, so each is closed exactly once, on every path.
#pragma once

#include <utility>

namespace kavrel {

// The values that mean "no resource": null, unless a kind of handle says otherwise. `value()` is
// what an empty owner holds; `is(v)` says whether `v` is one of them (some calls fail with more
// than one).
template <class T>
struct NoneIsNull {
  static constexpr T value() noexcept { return T(); }
  static constexpr bool is(T v) noexcept { return v == T(); }
};

// A close call as a type, for `UniqueResource<HMODULE, CloseWith<&FreeLibrary>>`. What the call
// returns is not looked at: nothing can be done about a close that fails.
template <auto close>
struct CloseWith {
  template <class T>
  void operator()(T value) const noexcept {
    (void)close(value);
  }
};

// Owns a value of type T and closes it with `Close` once, when the owner is reset, assigned or
// destroyed; a none value (`None`) is never closed. Moving hands the value on and leaves none
// behind. `Close` is a function object: one with state (the library its close call was looked up
// in) moves with the value.
template <class T, class Close, class None = NoneIsNull<T>>
class UniqueResource {
 public:
  UniqueResource() = default;
  explicit UniqueResource(T value, Close close = Close()) noexcept : value_(value), close_(std::move(close)) {}
  UniqueResource(const UniqueResource&) = delete;
  UniqueResource& operator=(const UniqueResource&) = delete;
  UniqueResource(UniqueResource&& other) noexcept : value_(other.release()), close_(std::move(other.close_)) {}
  UniqueResource& operator=(UniqueResource&& other) noexcept {
    if (this != &other) {
      reset();
      value_ = other.release();
      close_ = std::move(other.close_);
    }
    return *this;
  }
  ~UniqueResource() { reset(); }

  T get() const noexcept { return value_; }
  explicit operator bool() const noexcept { return !None::is(value_); }

  // Gives the value up without closing it: the caller owns it now.
  T release() noexcept { return std::exchange(value_, None::value()); }

  // Closes the value held, if any, and takes `value` in its place.
  void reset(T value = None::value()) noexcept {
    const T old = std::exchange(value_, value);
    if (!None::is(old)) close_(old);
  }

  // For calls that hand out a new value through a pointer: closes the value held and gives the
  // slot to write into.
  T* put() noexcept {
    reset();
    return &value_;
  }

 private:
  T value_ = None::value();
  [[no_unique_address]] Close close_;
};

}  // namespace kavrel
