// Small Win32 helpers shared by the Windows layer: UTF-8 <-> wide strings at
// the API boundary, system error texts, and handle owners. Private to
// platform/windows: it includes <windows.h>, which must stay out of shared
// headers (its macros, such as DeleteFile and min/max, break other code).
#ifndef MONITOR_PLATFORM_WINDOWS_WIN_API_H_
#define MONITOR_PLATFORM_WINDOWS_WIN_API_H_

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

#include "absl/status/status.h"

namespace monitor::platform::win {

// The agent keeps text as UTF-8; Win32 wants UTF-16 (wchar_t). Narrow "A"
// calls would go through the ANSI code page and mangle Chinese paths.
std::wstring Wide(std::string_view utf8);
std::string Narrow(std::wstring_view wide);

// The system's text for an error code (FormatMessageW), as UTF-8.
std::string ErrorText(DWORD code);

// An error whose message is the system's text for `code`, after `prefix`
// when one is given.
absl::Status Win32Error(DWORD code, std::string_view prefix = {});

// A string value (REG_SZ or REG_EXPAND_SZ, unexpanded) of a registry key;
// nullopt when the key or value is missing or not a string.
std::optional<std::string> ReadRegistryString(HKEY root, std::wstring_view key,
                                              std::wstring_view value);

// Owns a registry key.
class RegKey {
 public:
  RegKey() = default;
  explicit RegKey(HKEY key) : key_(key) {}
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;
  ~RegKey() { Reset(); }
  HKEY get() const { return key_; }
  HKEY* out() {
    Reset();
    return &key_;
  }
  // Closes the key now; the result of RegCloseKey.
  LSTATUS Close();

 private:
  void Reset() { Close(); }
  HKEY key_ = nullptr;
};

// Owns a service control manager or service handle.
class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE handle = nullptr) : handle_(handle) {}
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  ~ScHandle() {
    if (handle_ != nullptr) CloseServiceHandle(handle_);
  }
  SC_HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  void reset(SC_HANDLE handle) {
    if (handle_ != nullptr) CloseServiceHandle(handle_);
    handle_ = handle;
  }

 private:
  SC_HANDLE handle_;
};

// Owns a kernel handle (file, event, thread).
class Handle {
 public:
  explicit Handle(HANDLE handle = nullptr) : handle_(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (valid()) CloseHandle(handle_);
  }
  HANDLE get() const { return handle_; }
  bool valid() const {
    return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE handle_;
};

}  // namespace monitor::platform::win

#endif  // MONITOR_PLATFORM_WINDOWS_WIN_API_H_
