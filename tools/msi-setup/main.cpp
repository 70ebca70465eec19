// msi-setup: what the MSI does after its files and the service are in place,
// run by it as a deferred action (LocalSystem):
//
//   msi-setup.exe "INSTALLDIR" "WAS-RUNNING" "START" "CONFIG_FILE" "CERTS_DIR"
//                 "SERVER_ADDR" "SYS_NO"
//
// - CONFIG_FILE: copied to INSTALLDIR\config.yaml; a different one already
//   there is kept as config.yaml.bak.
// - otherwise SERVER_ADDR and SYS_NO: a config.yaml written from
//   config.example.yaml with them (a server address also turns the server
//   link and the host metrics on), only when there is no config.yaml yet.
// - CERTS_DIR: every file in it copied into INSTALLDIR\certs\, where it
//   takes that folder's narrowed permissions.
// - the service started when START is 1, or when WAS-RUNNING is 1: it ran
//   before an upgrade removed the older version (which stops and deletes it).
//
// The values are installer properties, put into this command line by Windows
// Installer without any escaping, so the line must be exactly seven quoted
// fields free of quotes and control characters, or nothing is done. Exits 0
// when all went well; otherwise the installation fails and is rolled back.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr int kFields = 7;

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

std::string Utf8(const std::wstring& text) {
  if (text.empty()) return {};
  int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                 0, nullptr, nullptr);
  std::string out(size > 0 ? size : 0, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                      nullptr, nullptr);
  return out;
}

bool Exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// A whole file, up to 16 MiB (a configuration or a certificate is far less).
bool ReadFileBytes(const std::wstring& path, std::string& out) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    Say(L"cannot read " + path + L": " + ErrorText(GetLastError()));
    return false;
  }
  out.clear();
  char buffer[16384];
  bool ok = true;
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file, buffer, sizeof buffer, &got, nullptr)) {
      Say(L"cannot read " + path + L": " + ErrorText(GetLastError()));
      ok = false;
      break;
    }
    if (got == 0) break;
    out.append(buffer, got);
    if (out.size() > (16u << 20)) {
      Say(L"refused: " + path + L" is larger than 16 MiB");
      ok = false;
      break;
    }
  }
  CloseHandle(file);
  return ok;
}

// Writes the file whole or not at all: a new file beside it (created here,
// so it inherits the folder's permissions), then moved over it. The one
// replaced goes to KEEP_AS when given.
bool WriteFileBytes(const std::wstring& path, const std::string& bytes,
                    const std::wstring& keep_as = {}) {
  std::wstring fresh = path + L".new";
  HANDLE file = CreateFileW(fresh.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    Say(L"cannot write " + fresh + L": " + ErrorText(GetLastError()));
    return false;
  }
  DWORD written = 0;
  bool ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
            written == bytes.size() && FlushFileBuffers(file);
  DWORD error = GetLastError();
  CloseHandle(file);
  if (ok && !keep_as.empty() && Exists(path) &&
      !MoveFileExW(path.c_str(), keep_as.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    error = GetLastError();
    ok = false;
  }
  if (ok && !MoveFileExW(fresh.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    error = GetLastError();
    ok = false;
  }
  if (!ok) {
    Say(L"cannot write " + path + L": " + ErrorText(error));
    DeleteFileW(fresh.c_str());
  }
  return ok;
}

bool CopyConfig(const std::wstring& from, const std::wstring& config) {
  std::string text, present;
  if (!ReadFileBytes(from, text)) return false;
  if (Exists(config) && ReadFileBytes(config, present) && present == text) return true;
  return WriteFileBytes(config, text, config + L".bak");
}

// A value as a YAML double-quoted scalar: quotes and control characters
// never reach here, so only the backslash needs escaping.
std::string YamlQuoted(const std::wstring& value) {
  std::string out = "\"";
  for (char c : Utf8(value)) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The example with the given lines replaced, each of which it must hold
// exactly once (line ends kept as they are).
bool FillExample(std::string& text, const std::vector<std::pair<std::string, std::string>>& lines) {
  for (const auto& [from, to] : lines) {
    size_t found = std::string::npos, at = 0;
    int count = 0;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      size_t stop = end > at && text[end - 1] == '\r' ? end - 1 : end;
      if (text.compare(at, stop - at, from) == 0) {
        found = at;
        ++count;
      }
      at = end + 1;
    }
    if (count != 1) {
      Say(L"config.example.yaml does not hold the line \"" + std::wstring(from.begin(), from.end()) +
          L"\" once");
      return false;
    }
    text.replace(found, from.size(), to);
  }
  return true;
}

bool WriteConfig(const std::wstring& dir, const std::wstring& server_addr,
                 const std::wstring& sys_no) {
  std::wstring config = dir + L"config.yaml";
  if (Exists(config)) {
    Say(L"config.yaml is there already: SERVER_ADDR and SYS_NO are not used");
    return true;
  }
  std::string text;
  if (!ReadFileBytes(dir + L"config.example.yaml", text)) return false;
  std::vector<std::pair<std::string, std::string>> lines;
  if (!sys_no.empty()) lines.push_back({"  sys-no: \"\"", "  sys-no: " + YamlQuoted(sys_no)});
  if (!server_addr.empty()) {
    lines.push_back({"  os-check-enabled: false", "  os-check-enabled: true"});
    lines.push_back({"    enabled: false", "    enabled: true"});
    lines.push_back({"    server-addr: \"\"", "    server-addr: " + YamlQuoted(server_addr)});
  }
  return FillExample(text, lines) && WriteFileBytes(config, text);
}

bool CopyCerts(const std::wstring& from, const std::wstring& to) {
  std::wstring source = from;
  if (source.back() != L'\\' && source.back() != L'/') source += L'\\';
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((source + L"*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    Say(L"cannot list " + from + L": " + ErrorText(GetLastError()));
    return false;
  }
  int copied = 0;
  bool ok = true;
  do {
    // Files only: no folders, and no links, whose target could be anything.
    if (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) continue;
    std::string bytes;
    ok = ReadFileBytes(source + found.cFileName, bytes) &&
         WriteFileBytes(to + found.cFileName, bytes);
    if (ok) ++copied;
  } while (ok && FindNextFileW(search, &found));
  FindClose(search);
  if (ok && copied == 0) {
    Say(L"no files in " + from);
    return false;
  }
  return ok;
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
    Say(L"refused: the command line must be seven quoted values without quotes or "
        L"control characters");
    return 2;
  }
  std::wstring dir = fields[0];
  const std::wstring &was_running = fields[1], &start = fields[2], &config_file = fields[3],
                     &certs_dir = fields[4], &server_addr = fields[5], &sys_no = fields[6];
  if (dir.empty()) return 2;
  if (dir.back() != L'\\') dir += L'\\';
  if (!start.empty() && start != L"0" && start != L"1") {
    Say(L"refused: START is 1 (start the service) or 0, not \"" + start + L"\"");
    return 2;
  }
  if (!config_file.empty()) {
    if (!CopyConfig(config_file, dir + L"config.yaml")) return 1;
  } else if (!server_addr.empty() || !sys_no.empty()) {
    if (!WriteConfig(dir, server_addr, sys_no)) return 1;
  }
  if (!certs_dir.empty() && !CopyCerts(certs_dir, dir + L"certs\\")) return 1;
  if ((was_running == L"1" || start == L"1") && !StartAgent()) return 1;
  return 0;
}
