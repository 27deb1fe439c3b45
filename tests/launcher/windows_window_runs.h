// What the win-x64 window's tests share: reading the window's elements from outside (their
// control ids, texts, classes; see src/launcher/win32/window_elements.h), running the thread's
// messages until something holds, and a picture of a window as the X server shows it.
#pragma once

#include <windows.h>
#include <wincodec.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "launcher/win32/window_elements.h"
#include "updates/platform/windows_text.h"

namespace zm::app::test_window {

inline HWND ElementOf(HWND window, int id) { return ::GetDlgItem(window, id); }

inline std::string TextOf(HWND element) {
  if (element == nullptr) return "<none>";
  const int length = static_cast<int>(::SendMessageW(element, WM_GETTEXTLENGTH, 0, 0));
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  text.resize(static_cast<std::size_t>(::SendMessageW(element, WM_GETTEXT, length + 1, reinterpret_cast<LPARAM>(text.data()))));
  return Sys::Utf8Of(text);
}

inline unsigned ClassesOf(HWND element) {
  return static_cast<unsigned>(reinterpret_cast<UINT_PTR>(::GetPropW(element, win32::kClassesProperty)));
}

inline bool Shown(HWND element) { return element != nullptr && ::IsWindowVisible(element) != FALSE; }

// Runs this thread's messages (through `filter` first, when it takes them) until `done` holds,
// then once more until none waits, so that what `done` saw has been drawn. False when it did not
// hold within a minute: the road stopped.
inline bool PumpUntil(const std::function<bool()>& done, const std::function<bool(MSG&)>& filter = {}) {
  const auto drain = [&] {
    MSG message{};
    while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      if (filter && filter(message)) continue;
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    }
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    drain();
    if (done()) {
      drain();
      return true;
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
    ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
  }
}

// The window's content as the screen shows it (the X server's image under wine), as a PNG file.
inline void Picture(HWND window, const std::filesystem::path& file) {
  ::RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
  RECT area{};
  ::GetClientRect(window, &area);
  ::MapWindowPoints(window, HWND_DESKTOP, reinterpret_cast<POINT*>(&area), 2);
  const int width = area.right - area.left;
  const int height = area.bottom - area.top;
  HDC screen = ::GetDC(nullptr);
  HDC copy = ::CreateCompatibleDC(screen);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = ::CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ old = ::SelectObject(copy, bitmap);
  ::BitBlt(copy, 0, 0, width, height, screen, area.left, area.top, SRCCOPY);
  ::GdiFlush();
  for (int i = 0; i < width * height; ++i) static_cast<DWORD*>(bits)[i] |= 0xFF000000u;

  IWICImagingFactory* factory = nullptr;
  IWICStream* stream = nullptr;
  IWICBitmapEncoder* encoder = nullptr;
  IWICBitmapFrameEncode* frame = nullptr;
  WICPixelFormatGUID format = GUID_WICPixelFormat32bppBGRA;
  const std::wstring name = file.wstring();
  const bool written =
      SUCCEEDED(::CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&factory))) &&
      SUCCEEDED(factory->CreateStream(&stream)) && SUCCEEDED(stream->InitializeFromFilename(name.c_str(), GENERIC_WRITE)) &&
      SUCCEEDED(factory->CreateEncoder(GUID_ContainerFormatPng, nullptr, &encoder)) &&
      SUCCEEDED(encoder->Initialize(stream, WICBitmapEncoderNoCache)) &&
      SUCCEEDED(encoder->CreateNewFrame(&frame, nullptr)) && SUCCEEDED(frame->Initialize(nullptr)) &&
      SUCCEEDED(frame->SetSize(static_cast<UINT>(width), static_cast<UINT>(height))) &&
      SUCCEEDED(frame->SetPixelFormat(&format)) &&
      SUCCEEDED(frame->WritePixels(static_cast<UINT>(height), static_cast<UINT>(width) * 4,
                                   static_cast<UINT>(width * height * 4), static_cast<BYTE*>(bits))) &&
      SUCCEEDED(frame->Commit()) && SUCCEEDED(encoder->Commit());
  for (IUnknown* object : std::initializer_list<IUnknown*>{frame, encoder, stream, factory})
    if (object != nullptr) object->Release();
  ::SelectObject(copy, old);
  ::DeleteObject(bitmap);
  ::DeleteDC(copy);
  ::ReleaseDC(nullptr, screen);
  EXPECT_TRUE(written) << "no picture in " << file.string();
}

}  // namespace zm::app::test_window
