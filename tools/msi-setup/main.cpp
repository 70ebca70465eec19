// msi-setup: what the MSI does after its files and the service are in place,
// run by it as a deferred action (LocalSystem):
//
//   msi-setup.exe "WAS-RUNNING"
//
// starts the service when WAS-RUNNING is 1: it ran before an upgrade
// removed the older version (which stops and deletes it). The value is an
// installer property, put into this command line by Windows Installer
// without any escaping, so the line must be exactly one quoted field free
// of quotes and control characters, or nothing is done. Exits 0 when all
// went well; otherwise the installation fails and is rolled back.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr int kFields = 1;

void Say(const std::wstring& text) {
  // The MSI log does not show an action's output; a console run does.
  fwprintf(stderr, L"msi-setup: %ls\n", text.c_str());
}

std::wstring ErrorText(DWORD code) { return L"error " + std::to_wstring(code); }

// The fields of the command line after the program's name, or false when it
// is not exactly kFields fields "..." separated by one blank, free of
// control characters. (A value holding a quote adds quotes, which breaks the
// shape: it cannot move another value into a field of its own.)
bool SplitFields(const wchar_t* line, std::vector<std::wstring>& fields) {
  const wchar_t* p = line;
  if (*p == L'"') {
    p = wcschr(p + 1, L'"');
    if (p == nullptr) return false;
    ++p;
  } else {
    while (*p != L'\0' && *p != L' ' && *p != L'\t') ++p;
  }
  while (*p == L' ' || *p == L'\t') ++p;
  for (int i = 0; i < kFields; ++i) {
    if (i > 0 && *p++ != L' ') return false;
    if (*p++ != L'"') return false;
    std::wstring value;
    for (; *p != L'"'; ++p) {
      if (*p == L'\0' || *p < 0x20 || *p == 0x7f) return false;
      value += *p;
    }
    ++p;
    fields.push_back(value);
  }
  while (*p == L' ') ++p;
  return *p == L'\0';
}

bool StartAgent() {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) {
    Say(L"cannot open the service control manager: " + ErrorText(GetLastError()));
    return false;
  }
  SC_HANDLE service = OpenServiceW(manager, L"monitor-client", SERVICE_START);
  DWORD error = service != nullptr ? ERROR_SUCCESS : GetLastError();
  bool ok = false;
  // The service manager may still be busy with the service just created.
  for (int attempt = 0; service != nullptr && attempt < 20; ++attempt) {
    if (StartServiceW(service, 0, nullptr)) {
      ok = true;
      break;
    }
    error = GetLastError();
    if (error == ERROR_SERVICE_ALREADY_RUNNING) {
      ok = true;
      break;
    }
    if (error != ERROR_SERVICE_DATABASE_LOCKED) break;
    Sleep(500);
  }
  if (!ok) Say(L"cannot start the service monitor-client: " + ErrorText(error));
  if (service != nullptr) CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return ok;
}

}  // namespace

int wmain() {
  std::vector<std::wstring> fields;
  if (!SplitFields(GetCommandLineW(), fields)) {
    Say(L"refused: the command line must be one quoted value without quotes or "
        L"control characters");
    return 2;
  }
  if (fields[0] == L"1" && !StartAgent()) return 1;
  return 0;
}
