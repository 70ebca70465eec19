// Stands in for a system program (icacls.exe) under wine in the package
// test: appends its command line, as UTF-8, to a file named after itself
// with ".log" added, and succeeds. Wine's own icacls does nothing, so the
// test reads what the installer asked of it here.
#include <windows.h>

#include <cstdio>
#include <string>

int main() {
  wchar_t self[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return 1;
  const std::wstring log = std::wstring(self, n) + L".log";
  const wchar_t* line = GetCommandLineW();
  const int size =
      WideCharToMultiByte(CP_UTF8, 0, line, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return 1;
  std::string text(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, line, -1, text.data(), size, nullptr,
                      nullptr);
  text.back() = '\n';
  FILE* file = _wfopen(log.c_str(), L"ab");
  if (file == nullptr) return 1;
  const bool written = fwrite(text.data(), 1, text.size(), file) == text.size();
  return fclose(file) == 0 && written ? 0 : 1;
}
