/*
 * Writes and reads Windows shell links through the shell-link COM object. Save and Read each enter
 * a COM apartment for their own duration through Apartment. Each creates the object as IUnknown
 * and asks it for IShellLinkW and IPersistFile. Ref releases every interface when the method ends,
 * and every COM result passes through Check, so the first failing call ends the method with an
 * ExternalCallError.
 */
#ifdef _WIN32

#include "launcher/shortcut.h"

#include <windows.h>
#include <objbase.h>
#include <objidl.h>
#include <shlobj.h>
#include <shobjidl.h>

#include "updates/common/errors.h"
#include "updates/platform/windows_text.h"

namespace zm::app::Shortcut {
namespace {

// COM for this thread as a single-threaded apartment, for the length of one call. A thread
// already in another apartment keeps it; the shell-link object works in either.
class Apartment {
 public:
  // A thread already in a single-threaded apartment gets S_FALSE, which counts as success and is
  // balanced by CoUninitialize. A thread in another apartment gets a failure, so the destructor
  // leaves its COM state alone.
  Apartment() : result_(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
  ~Apartment() {
    if (SUCCEEDED(result_)) ::CoUninitialize();
  }
  Apartment(const Apartment&) = delete;
  Apartment& operator=(const Apartment&) = delete;

 private:
  HRESULT result_;
};

// Releases a COM interface on every way out.
template <typename T>
class Ref {
 public:
  Ref() = default;
  ~Ref() {
    if (p_ != nullptr) p_->Release();
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  T** Out() { return &p_; }
  void** OutVoid() { return reinterpret_cast<void**>(&p_); }
  T* operator->() const { return p_; }

 private:
  T* p_ = nullptr;
};

// Turns a failed HRESULT into an ExternalCallError carrying the link path, the name of the call,
// the system's message and the HRESULT itself as the code.
void Check(HRESULT result, const std::filesystem::path& link, const char* call) {
  if (SUCCEEDED(result)) return;
  throw ExternalCallError(link.string() + ": " + call + ": " + Sys::MessageOf(static_cast<unsigned long>(result)),
                          static_cast<int32_t>(result));
}

void Create(Ref<IUnknown>& object, const std::filesystem::path& link) {
  Check(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, object.OutVoid()), link,
        "the shell-link object");
}

}  // namespace

void Save(const std::filesystem::path& linkPath, const std::filesystem::path& exe) {
  // Declared first so it is destroyed last: every Ref releases its interface while COM is still
  // initialised.
  Apartment apartment;
  Ref<IUnknown> object;
  Create(object, linkPath);
  Ref<IShellLinkW> link;
  Check(object->QueryInterface(IID_IShellLinkW, link.OutVoid()), linkPath, "IShellLinkW");
  const std::wstring description = Sys::WideOf(Description);
  Check(link->SetPath(exe.c_str()), linkPath, "SetPath");
  Check(link->SetWorkingDirectory(exe.parent_path().c_str()), linkPath, "SetWorkingDirectory");
  Check(link->SetDescription(description.c_str()), linkPath, "SetDescription");
  Check(link->SetIconLocation(exe.c_str(), 0), linkPath, "SetIconLocation");
  Ref<IPersistFile> file;
  Check(object->QueryInterface(IID_IPersistFile, file.OutVoid()), linkPath, "IPersistFile");
  // Runs only after every property is set; TRUE makes the saved file the object's current file.
  Check(file->Save(linkPath.c_str(), TRUE), linkPath, "Save");
}

Link Read(const std::filesystem::path& linkPath) {
  Apartment apartment;
  Ref<IUnknown> object;
  Create(object, linkPath);
  Ref<IPersistFile> file;
  Check(object->QueryInterface(IID_IPersistFile, file.OutVoid()), linkPath, "IPersistFile");
  // The file must be loaded before the link interface can report anything about it.
  Check(file->Load(linkPath.c_str(), STGM_READ), linkPath, "Load");
  Ref<IShellLinkW> link;
  Check(object->QueryInterface(IID_IShellLinkW, link.OutVoid()), linkPath, "IShellLinkW");
  Link result;
  // One buffer serves all four reads. It is cleared before each read so that a call writing
  // nothing yields an empty value, not the previous one. SLGP_RAWPATH returns the target without
  // expanding environment variables.
  wchar_t text[MAX_PATH * 4] = {};
  Check(link->GetPath(text, MAX_PATH * 4, nullptr, SLGP_RAWPATH), linkPath, "GetPath");
  result.Target = text;
  text[0] = L'\0';
  Check(link->GetWorkingDirectory(text, MAX_PATH * 4), linkPath, "GetWorkingDirectory");
  result.WorkingFolder = text;
  text[0] = L'\0';
  Check(link->GetDescription(text, MAX_PATH * 4), linkPath, "GetDescription");
  result.Description = Sys::Utf8Of(text);
  text[0] = L'\0';
  int index = -1;
  Check(link->GetIconLocation(text, MAX_PATH * 4, &index), linkPath, "GetIconLocation");
  result.IconFile = text;
  result.IconIndex = index;
  return result;
}

}  // namespace zm::app::Shortcut

#endif  // _WIN32
