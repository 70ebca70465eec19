// Service control through the real service control manager (wine's or
// Windows'): this test binary installs itself as a service under a unique
// name, starts and stops it, and uninstalls it. Needs administrator rights,
// which wine grants.
#include "platform/windows/service_scm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "platform/windows/win_api.h"
#include "platform/windows/win_text.h"

namespace monitor::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using win::Narrow;
using win::Wide;

// Takes services made by NewScmService through install, start, stop and uninstall, and checks the
// outcome in the registry, in the service control manager's answers and in marker files. The
// program itself runs in a second process, whose command line carries a mode word, the service
// name and the test's directory. That process reports back through the files "started", "stopped"
// and "run-failed" in the directory, so the tests poll for them. The fixture gives each test its
// name, directory and time-out key before the body runs and clears up afterwards.
constexpr char kPathVariable[] = "TOLMIR_MONITOR_CLIENT_PATH";

// Stands in where NewScmService wants a program, though this process only controls the service. A
// call to Stop here would abort the whole test run.
class NeverRunProgram : public ServiceProgram {
 public:
  absl::Status Start() override { return absl::OkStatus(); }
  [[noreturn]] void Stop() override { std::abort(); }
};

// Wine's ntdll exports wine_get_version and Windows' own does not, so finding the export tells
// them apart.
bool UnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr &&
         GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Sharing is for reading only, so the open fails while another process has the file open for
// writing, and the result is "(missing)" then too. Callers can therefore poll until the writer is
// done. At most 1024 bytes are returned.
std::string FileText(const std::string& path) {
  HANDLE file = CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return "(missing)";
  char buf[1024];
  DWORD got = 0;
  ReadFile(file, buf, sizeof buf, &got, nullptr);
  CloseHandle(file);
  return std::string(buf, got);
}

// Asks for attributes without opening the file, so it can be true while a writer still holds it
// and FileText would give "(missing)".
bool FileExists(const std::string& path) {
  return GetFileAttributesW(Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Waits up to `limit` for `done`; the result of its last call.
template <typename Done>
bool WaitFor(Done done, absl::Duration limit) {
  // The time is checked only after a failed call, so `done` runs at least once even with a zero
  // limit, and the wait can overrun by a 50 ms sleep and the last call.
  const absl::Time deadline = absl::Now() + limit;
  while (!done()) {
    if (absl::Now() >= deadline) return false;
    Sleep(50);
  }
  return true;
}

std::vector<std::string> RegistryMultiString(const std::wstring& key,
                                             const wchar_t* value) {
  DWORD size = 0;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), value, RRF_RT_REG_MULTI_SZ,
                   nullptr, nullptr, &size) != ERROR_SUCCESS) {
    // One readable element instead of an empty list, so an absent value can't pass for an empty
    // one and shows up in the matcher's output.
    return {"(missing)"};
  }
  // The first call gave the size in bytes, terminators included; 40 bytes make a string of 20
  // UTF-16 units for the second call to fill.
  std::u16string data(size / sizeof(char16_t), u'\0');
  RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), value, RRF_RT_REG_MULTI_SZ,
               nullptr, data.data(), &size);
  return win::ParseMultiString(data);
}

// True only when the key can be opened for reading; any failure to open it counts as absent.
bool KeyExists(const std::wstring& key) {
  HKEY h;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &h) !=
      ERROR_SUCCESS) {
    return false;
  }
  RegCloseKey(h);
  return true;
}

// One unique name serves as service name, directory name and last part of the registry keys, so
// everything a test creates can be found again from name_ alone.
class ScmServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test runs going on at the same time apart; the tick count varies the
    // name between tests of one run.
    name_ = absl::StrFormat("monitor-client-test-%u-%u", GetCurrentProcessId(),
                            GetTickCount());
    wchar_t temp[MAX_PATH + 1];
    ASSERT_GT(GetTempPathW(MAX_PATH + 1, temp), 0u);
    // GetTempPathW ends its result with a backslash, so the name is appended without one.
    dir_ = Narrow(temp) + name_;
    ASSERT_TRUE(CreateDirectoryW(Wide(dir_).c_str(), nullptr));
    // A short stop time-out of the test's own, instead of the system's.
    timeout_key_ = "SOFTWARE\\monitor-client-test\\" + name_;
    // Text, not a number, as Windows stores its own value of this name, in milliseconds. The size
    // passed below includes the terminator: (4 + 1) * 2 = 10 bytes.
    const std::wstring timeout = L"3000";
    ASSERT_EQ(
        RegSetKeyValueW(HKEY_LOCAL_MACHINE, Wide(timeout_key_).c_str(),
                        L"WaitToKillServiceTimeout", REG_SZ, timeout.c_str(),
                        (timeout.size() + 1) * sizeof(wchar_t)),
        ERROR_SUCCESS);
  }

  // Runs after passing tests too, when most of this is already gone, so failures are ignored
  // throughout.
  void TearDown() override {
    // Whatever a failed test left behind.
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (scm != nullptr) {
      SC_HANDLE s = OpenServiceW(scm, Wide(name_).c_str(), SERVICE_ALL_ACCESS);
      if (s != nullptr) {
        SERVICE_STATUS status;
        // Stop comes before delete: DeleteService only marks the service, and the entry goes once
        // it has stopped and the last handle to it is closed.
        ControlService(s, SERVICE_CONTROL_STOP, &status);
        DeleteService(s);
        CloseServiceHandle(s);
      }
      CloseServiceHandle(scm);
    }
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, EventLogKey().c_str());
    RegDeleteTreeW(HKEY_LOCAL_MACHINE,
                   Wide("SOFTWARE\\monitor-client-test\\" + name_).c_str());
    // RemoveDirectoryW takes only an empty directory, so the marker files have to go first.
    for (const char* file : {"started", "stopped", "run-failed"}) {
      DeleteFileW(Wide(dir_ + "\\" + file).c_str());
    }
    RemoveDirectoryW(Wide(dir_).c_str());
  }

  // path_value becomes the service's one environment variable; an empty string still defines it,
  // as "NAME=" with nothing after the sign.
  ServiceDefinition Definition(const std::string& path_value) const {
    ServiceDefinition d;
    d.name = name_;
    d.display_name = "监控客户端";
    d.description = "这是一个监控客户端工具。";
    d.environment = {{kPathVariable, path_value}};
    return d;
  }

  // The arguments end up on the service's command line, which is how the started process learns
  // its name and where to leave its marker files. program_ is passed by address; as a fixture
  // member it outlives the services a test body creates.
  std::unique_ptr<Service> NewTestService(const std::string& path_value) {
    ScmOptions options;
    options.arguments = {"--as-service", name_, dir_};
    options.stop_timeout_key = timeout_key_;
    return NewScmService(Definition(path_value), &program_, options);
  }

  std::wstring ServiceKey() const {
    return Wide("SYSTEM\\CurrentControlSet\\Services\\" + name_);
  }
  std::wstring EventLogKey() const {
    return Wide("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" +
                name_);
  }

  // Gives 0 when the service can't be opened or queried. No real state has that value,
  // SERVICE_STOPPED being 1, so 0 in a failure message means there was no answer.
  DWORD QueryState() {
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE s = OpenServiceW(scm, Wide(name_).c_str(), SERVICE_QUERY_STATUS);
    SERVICE_STATUS status{};
    DWORD state = 0;
    if (s != nullptr && QueryServiceStatus(s, &status))
      state = status.dwCurrentState;
    if (s != nullptr) CloseServiceHandle(s);
    CloseServiceHandle(scm);
    return state;
  }

  std::string name_;
  std::string dir_;
  std::string timeout_key_;
  NeverRunProgram program_;
};

TEST_F(ScmServiceTest, InstallRecordsTheServiceItsEnvironmentAndEventSource) {
  auto service = NewTestService("C:\\监控 数据");
  ASSERT_EQ(service->Install(), absl::OkStatus());

  EXPECT_THAT(RegistryMultiString(ServiceKey(), L"Environment"),
              ElementsAre("TOLMIR_MONITOR_CLIENT_PATH=C:\\监控 数据"));

  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE s = OpenServiceW(scm, Wide(name_).c_str(), SERVICE_QUERY_CONFIG);
  ASSERT_NE(s, nullptr) << win::ErrorText(GetLastError());
  // The structure's strings are stored behind it in the same buffer and its pointers lead there,
  // so the buffer is far larger than the structure and must live as long as config is read.
  std::vector<char> buffer(8192);
  DWORD needed = 0;
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  ASSERT_TRUE(QueryServiceConfigW(s, config, buffer.size(), &needed));
  EXPECT_EQ(config->dwServiceType,
            static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(config->dwStartType, static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_EQ(config->dwErrorControl, static_cast<DWORD>(SERVICE_ERROR_IGNORE));
  EXPECT_EQ(Narrow(config->lpDisplayName), "监控客户端");
  EXPECT_EQ(Narrow(config->lpServiceStartName), "LocalSystem");
  wchar_t exe[MAX_PATH];
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  // name_ holds only letters, digits and hyphens and needs no quoting; the executable and the
  // directory may contain spaces.
  EXPECT_EQ(Narrow(config->lpBinaryPathName),
            absl::StrCat(win::QuoteArgument(Narrow(exe)), " --as-service ",
                         name_, " ", win::QuoteArgument(dir_)));
  std::vector<char> described(8192);
  auto* description = reinterpret_cast<SERVICE_DESCRIPTIONW*>(described.data());
  if (QueryServiceConfig2W(s, SERVICE_CONFIG_DESCRIPTION,
                           reinterpret_cast<BYTE*>(description),
                           described.size(), &needed)) {
    EXPECT_EQ(Narrow(description->lpDescription), "这是一个监控客户端工具。");
  } else {
    ADD_FAILURE() << "QueryServiceConfig2W: " << win::ErrorText(GetLastError());
  }
  CloseServiceHandle(s);
  CloseServiceHandle(scm);

  // The stored text is compared with %SystemRoot% still in it, not expanded to a real directory.
  EXPECT_EQ(win::ReadRegistryString(HKEY_LOCAL_MACHINE, EventLogKey(),
                                    L"EventMessageFile"),
            "%SystemRoot%\\System32\\EventCreate.exe");
  DWORD types = 0;
  DWORD size = sizeof(types);
  ASSERT_EQ(
      RegGetValueW(HKEY_LOCAL_MACHINE, EventLogKey().c_str(), L"TypesSupported",
                   RRF_RT_REG_DWORD, nullptr, &types, &size),
      ERROR_SUCCESS);
  EXPECT_EQ(types, 7u);  // error, warning, information

  // A second install fails, but has rewritten the environment first.
  auto again = NewTestService("");
  absl::Status status = again->Install();
  EXPECT_EQ(status.message(), "service " + name_ + " already exists");
  EXPECT_THAT(RegistryMultiString(ServiceKey(), L"Environment"),
              ElementsAre("TOLMIR_MONITOR_CLIENT_PATH="));

  // Uninstalling also removes the event source, and doing it twice is an error that names the
  // service, not a silent success.
  ASSERT_TRUE(service->Uninstall().ok());
  EXPECT_FALSE(KeyExists(EventLogKey()));
  status = service->Uninstall();
  EXPECT_EQ(status.message(), "service " + name_ + " is not installed");
}

TEST_F(ScmServiceTest, StartsAndStopsTheProgramAsAService) {
  auto service = NewTestService(dir_);
  ASSERT_EQ(service->Install(), absl::OkStatus());

  ASSERT_EQ(service->Start(), absl::OkStatus());
  // The start verb does not wait; the service reports running once its
  // Start callback returned.
  ASSERT_TRUE(WaitFor([&] { return QueryState() == SERVICE_RUNNING; },
                      absl::Seconds(60)))
      << "state " << QueryState();
  // No wait is needed: the running state is reported only after Start returned, and the marker is
  // there by then.
  EXPECT_TRUE(FileExists(dir_ + "\\started"));
  if (UnderWine()) {
    std::printf(
        "wine does not apply the service's Environment value to the "
        "service process: not checked here\n");
  } else {
    // The program writes the path it was given into the marker, so equal text shows that the
    // Environment value reached the service process.
    EXPECT_EQ(FileText(dir_ + "\\started"), dir_);
  }

  {  // An interrogation is answered with the same state.
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE s = OpenServiceW(scm, Wide(name_).c_str(), SERVICE_INTERROGATE);
    SERVICE_STATUS status{};
    EXPECT_TRUE(ControlService(s, SERVICE_CONTROL_INTERROGATE, &status))
        << win::ErrorText(GetLastError());
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    // An exact comparison: accepting a further control, such as pause, would fail it.
    EXPECT_EQ(
        status.dwControlsAccepted,
        static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN));
    CloseServiceHandle(s);
    CloseServiceHandle(scm);
  }

  // Stopped (wine keeps reporting "stop pending" for a while after the
  // process ended, so there the wait ends at the time-out, still a success).
  ASSERT_EQ(service->Stop(), absl::OkStatus());
  // Stop may return success at its time-out with the process still ending, so the marker is waited
  // for.
  EXPECT_TRUE(WaitFor([&] { return FileExists(dir_ + "\\stopped"); },
                      absl::Seconds(10)));
  EXPECT_FALSE(FileExists(dir_ + "\\run-failed"));

  ASSERT_TRUE(service->Uninstall().ok());
  // The object outlives its installation; starting it now has to give an error with a text, not a
  // crash or a success.
  absl::Status start = service->Start();
  EXPECT_FALSE(start.ok());
  EXPECT_FALSE(start.message().empty());
}

TEST_F(ScmServiceTest, StopOfAServiceThatIsNotRunningFails) {
  auto service = NewTestService(dir_);
  ASSERT_EQ(service->Install(), absl::OkStatus());
  // Installed but never started, so there is nothing to stop, and that must come back as an error.
  absl::Status stop = service->Stop();
  EXPECT_FALSE(stop.ok());
  EXPECT_FALSE(stop.message().empty());
  ASSERT_TRUE(service->Uninstall().ok());
}

TEST_F(ScmServiceTest, AFailedStartReportsStoppedAndEndsRunning) {
  ScmOptions options;
  // This mode word makes the started process refuse in its Start callback; the rest matches
  // NewTestService.
  options.arguments = {"--refusing-service", name_, dir_};
  options.stop_timeout_key = timeout_key_;
  auto service = NewScmService(Definition(dir_), &program_, options);
  ASSERT_EQ(service->Install(), absl::OkStatus());
  // Succeeds although the program will refuse: starting only hands the request over, and the
  // refusal shows up later in the marker file and the service status.
  ASSERT_EQ(service->Start(), absl::OkStatus());

  // The dispatcher was told the service stopped, so Run returned, with the
  // program's error.
  // Readable, not only there: another writer may hold it for a moment.
  ASSERT_TRUE(WaitFor(
      [&] { return FileText(dir_ + "\\run-failed") != "(missing)"; },
      absl::Seconds(30)))
      << "state " << QueryState();
  EXPECT_EQ(FileText(dir_ + "\\run-failed"), "the program refused to start");
  EXPECT_FALSE(FileExists(dir_ + "\\started"));

  // Declared outside the lambda so that the checks after the wait read the exit codes of the very
  // query that saw the service stopped.
  SERVICE_STATUS status{};
  ASSERT_TRUE(WaitFor(
      [&] {
        SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
        SC_HANDLE s =
            OpenServiceW(scm, Wide(name_).c_str(), SERVICE_QUERY_STATUS);
        const bool got = s != nullptr && QueryServiceStatus(s, &status);
        if (s != nullptr) CloseServiceHandle(s);
        CloseServiceHandle(scm);
        return got && status.dwCurrentState == SERVICE_STOPPED;
      },
      absl::Seconds(30)))
      << "state " << status.dwCurrentState;
  // This code tells the reader to look in dwServiceSpecificExitCode for the service's own error,
  // which is 1 here.
  EXPECT_EQ(status.dwWin32ExitCode,
            static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
  EXPECT_EQ(status.dwServiceSpecificExitCode, 1u);
  ASSERT_TRUE(service->Uninstall().ok());
}

TEST_F(ScmServiceTest, RunFromAConsoleStartsAndStopsOnCtrlC) {
  wchar_t exe[MAX_PATH];
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  // Not const, because CreateProcessW may write into the command line buffer it is given.
  std::wstring command =
      Wide(absl::StrCat(win::QuoteArgument(Narrow(exe)), " --interactive ",
                        name_, " ", win::QuoteArgument(dir_)));
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  // The new console keeps the child apart from the one the tests run in, so the Ctrl+C sent later
  // does not reach the test runner's other processes.
  ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE,
                             CREATE_NEW_CONSOLE, nullptr, nullptr, &startup,
                             &process))
      << win::ErrorText(GetLastError());
  win::Handle thread(process.hThread);
  win::Handle child(process.hProcess);

  // Not started by the service control manager: the program runs at once.
  const bool started = WaitFor(
      [&] {
        // Either marker ends the wait, so a program that fails at once is reported without sitting
        // out the 30 seconds.
        return FileExists(dir_ + "\\started") ||
               FileExists(dir_ + "\\run-failed");
      },
      absl::Seconds(30));
  ASSERT_TRUE(started);
  ASSERT_FALSE(FileExists(dir_ + "\\run-failed"));

  // Ctrl+C goes to every process on a console: this one moves to the
  // child's console to send it (and ignores it itself), which is why this is
  // the last test of the file.
  // Under wine the child's console is sometimes not ready to be attached to
  // yet ("Invalid handle"), so attaching is tried for a while.
  FreeConsole();
  bool sent = false;
  std::string send_error;
  // Fifty attempts with 49 pauses of 100 ms between them, so about five seconds at most spent
  // pausing.
  for (int attempt = 0; attempt < 50 && !sent; ++attempt) {
    if (attempt > 0) Sleep(100);
    if (!AttachConsole(process.dwProcessId)) {
      send_error = win::ErrorText(GetLastError());
      continue;
    }
    // Has to come before the event is sent, or the default handler would end this process along
    // with the child.
    SetConsoleCtrlHandler(nullptr, TRUE);  // this process ignores it
    // Group 0 addresses every process attached to the current console, hence the need to attach
    // first.
    sent = GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
    if (!sent) {
      send_error = win::ErrorText(GetLastError());
      // A process can be attached to one console only, so without detaching the next AttachConsole
      // would fail.
      FreeConsole();
    }
  }
  if (!sent) {
    // The child is still running and nothing else would end it. Waiting for its end lets go of its
    // files before TearDown deletes them.
    TerminateProcess(child.get(), 2);
    WaitForSingleObject(child.get(), 5000);
    GTEST_SKIP() << "wine gave no console to send Ctrl+C through: "
                 << send_error;
  }
  if (WaitForSingleObject(child.get(), 20000) != WAIT_OBJECT_0) {
    TerminateProcess(child.get(), 2);
    WaitForSingleObject(child.get(), 5000);
    FAIL() << "the program did not end on Ctrl+C";
  }
  DWORD code = 0;
  GetExitCodeProcess(child.get(), &code);
  // An end by Ctrl+C gives 1, which differs from the 2 that TerminateProcess sets above.
  EXPECT_EQ(code, 1u);
  // Checked without polling, since the process has ended and can write nothing more.
  EXPECT_TRUE(FileExists(dir_ + "\\stopped"));
}

}  // namespace
}  // namespace monitor::platform
