// A picture from the launcher's embedded resources, decoded by the system's imaging component
// (WIC) into a bitmap the window draws from. UI thread (COM must be initialised there).
#pragma once

#include <windows.h>

#include <string_view>

namespace zm::app::win32 {

class Picture {
 public:
  // The embedded resource with this file name, decoded; an empty picture when there is none or
  // it does not decode (the window then shows its background colour).
  static Picture Load(std::string_view name);

  Picture() = default;
  ~Picture();
  Picture(Picture&& other) noexcept;
  Picture& operator=(Picture&& other) noexcept;
  Picture(const Picture&) = delete;
  Picture& operator=(const Picture&) = delete;

  bool Empty() const { return bitmap_ == nullptr; }
  int Width() const { return width_; }
  int Height() const { return height_; }

  // Scaled uniformly to fill `area` whole, centred, what overflows cut off.
  void DrawCover(HDC dc, const RECT& area) const;

 private:
  HBITMAP bitmap_ = nullptr;
  int width_ = 0;
  int height_ = 0;
};

}  // namespace zm::app::win32
