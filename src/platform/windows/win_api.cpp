/*
 * Carries text and errors across the Win32 boundary: UTF-8 to wide strings and back, error codes
 * to messages and statuses, registry strings to UTF-8. The conversions themselves are done by the
 * pure functions of win_text; the code here makes the system calls and frees what they allocate.
 */
#include "platform/windows/win_api.h"

#include <vector>

#include "platform/windows/win_text.h"

namespace monitor::platform::win {

// wchar_t is UTF-16 on Windows, so the pure converters serve directly.
static_assert(sizeof(wchar_t) == sizeof(char16_t));

std::wstring Wide(std::string_view utf8) {
  const std::u16string wide = Utf8ToUtf16(utf8);
  return std::wstring(wide.begin(), wide.end());
}

std::string Narrow(std::wstring_view wide) {
  return Utf16ToUtf8(std::u16string_view(
      reinterpret_cast<const char16_t*>(wide.data()), wide.size()));
}

std::string ErrorText(DWORD code) {
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the system stores a new buffer's address through this argument, hence the
  // cast of a pointer to a pointer. IGNORE_INSERTS is needed because no values are passed for
  // placeholders such as %1.
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::u16string_view text;
  if (n > 0 && buffer != nullptr) {
    text = std::u16string_view(reinterpret_cast<const char16_t*>(buffer), n);
  }
  // text points into buffer, so it must be converted before LocalFree. For a code the system has
  // no text for, it is empty and the message gives the number.
  std::string out = SystemErrorText(code, text);
  if (buffer != nullptr) LocalFree(buffer);
  return out;
}

absl::Status Win32Error(DWORD code, std::string_view prefix) {
  std::string message(prefix);
  message += ErrorText(code);
  switch (code) {
    case ERROR_ACCESS_DENIED:
      return absl::PermissionDeniedError(message);
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_SERVICE_DOES_NOT_EXIST:
      return absl::NotFoundError(message);
    case ERROR_ALREADY_EXISTS:
    case ERROR_SERVICE_EXISTS:
      return absl::AlreadyExistsError(message);
    default:
      return absl::UnknownError(message);
  }
}

std::optional<std::string> ReadRegistryString(HKEY root, std::wstring_view key,
                                              std::wstring_view value) {
  const std::wstring key_text(key);
  const std::wstring value_text(value);
  DWORD type = 0;
  DWORD size = 0;
  // The first call only asks for the size, in bytes.
  if (RegGetValueW(root, key_text.c_str(), value_text.c_str(),
                   RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, &type,
                   nullptr, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  // A size of 12 bytes gives 7 elements, and 14 bytes are then offered. If the value outgrows that
  // between the calls, the second one fails and the result is nullopt.
  std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 1);
  size = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
  if (RegGetValueW(root, key_text.c_str(), value_text.c_str(),
                   RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, &type,
                   buffer.data(), &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return Narrow(buffer.data());
}

// The key is forgotten even when closing fails, so the destructor does not close it twice. Without
// a key the result is ERROR_SUCCESS.
LSTATUS RegKey::Close() {
  LSTATUS status = ERROR_SUCCESS;
  if (key_ != nullptr) status = RegCloseKey(key_);
  key_ = nullptr;
  return status;
}

}  // namespace monitor::platform::win
