// Service control on the Win32 service API.
#include "platform/windows/service_scm.h"

#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "platform/windows/win_api.h"
#include "platform/windows/win_text.h"

namespace monitor::platform {
namespace {

using win::Narrow;
using win::RegKey;
using win::ScHandle;
using win::Wide;
using win::Win32Error;

constexpr wchar_t kServicesKey[] = L"SYSTEM\\CurrentControlSet\\Services\\";
constexpr wchar_t kEventLogKey[] =
    L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";
constexpr wchar_t kEventMessageFile[] =
    L"%SystemRoot%\\System32\\EventCreate.exe";
constexpr DWORD kQueryInterval = 50;  // ms between state queries of stop
// How long a stopping service gives its control handler's answer to reach
// the service control manager before it ends the process (ms).
constexpr DWORD kStopAnswerGrace = 200;

absl::StatusOr<std::string> RunningExecutable() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(),
                                       static_cast<DWORD>(buffer.size()));
    if (n == 0) return Win32Error(GetLastError(), "GetModuleFileName: ");
    if (n < buffer.size()) return Narrow(std::wstring_view(buffer.data(), n));
    buffer.resize(buffer.size() * 2);
  }
}

// Registers `source` in the Application event log with the system's generic
// message file. Fails with "... registry key already exists" when the source
// is registered already.
absl::Status SetupEventLogSource(const std::string& source) {
  const std::wstring key_path = kEventLogKey + Wide(source);
  RegKey key;
  DWORD disposition = 0;
  if (LSTATUS rc =
          RegCreateKeyExW(HKEY_LOCAL_MACHINE, key_path.c_str(), 0, nullptr, 0,
                          KEY_SET_VALUE, nullptr, key.out(), &disposition);
      rc != ERROR_SUCCESS) {
    return Win32Error(rc);
  }
  if (disposition == REG_OPENED_EXISTING_KEY) {
    return absl::AlreadyExistsError(Narrow(key_path) +
                                    " registry key already exists");
  }
  const DWORD types =
      EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  const DWORD custom = 1;
  LSTATUS rc = RegSetValueExW(key.get(), L"EventMessageFile", 0, REG_EXPAND_SZ,
                              reinterpret_cast<const BYTE*>(kEventMessageFile),
                              sizeof(kEventMessageFile));
  if (rc == ERROR_SUCCESS) {
    rc = RegSetValueExW(key.get(), L"TypesSupported", 0, REG_DWORD,
                        reinterpret_cast<const BYTE*>(&types), sizeof(types));
  }
  if (rc == ERROR_SUCCESS) {
    rc = RegSetValueExW(key.get(), L"CustomSource", 0, REG_DWORD,
                        reinterpret_cast<const BYTE*>(&custom), sizeof(custom));
  }
  if (rc != ERROR_SUCCESS) {
    key.Close();
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, key_path.c_str());
    return Win32Error(rc);
  }
  return absl::OkStatus();
}

absl::Status RemoveEventLogSource(const std::string& source) {
  const std::wstring key_path = kEventLogKey + Wide(source);
  if (LSTATUS rc = RegDeleteKeyW(HKEY_LOCAL_MACHINE, key_path.c_str());
      rc != ERROR_SUCCESS) {
    return Win32Error(rc);
  }
  return absl::OkStatus();
}

// The process-wide state of the service while the dispatcher runs it.
class ScmService;
ScmService* running_service = nullptr;
HANDLE interrupt_event = nullptr;

class ScmService : public Service {
 public:
  ScmService(const ServiceDefinition& definition, ServiceProgram* program,
             const ScmOptions& options)
      : definition_(definition), program_(program), options_(options) {}

  absl::Status Install() override {
    std::string executable = options_.executable;
    if (executable.empty()) {
      auto running = RunningExecutable();
      if (!running.ok()) return running.status();
      executable = *running;
    }
    ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!scm) return Win32Error(GetLastError());

    // The environment goes in first, even when the service turns out to
    // exist already.
    if (absl::Status status = WriteEnvironment(); !status.ok()) return status;

    {
      ScHandle existing(OpenServiceW(scm.get(), Wide(definition_.name).c_str(),
                                     SERVICE_QUERY_STATUS));
      if (existing) {
        return absl::AlreadyExistsError(
            absl::StrCat("service ", definition_.name, " already exists"));
      }
    }

    std::string command_line = win::QuoteArgument(executable);
    for (const std::string& arg : options_.arguments) {
      absl::StrAppend(&command_line, " ", win::QuoteArgument(arg));
    }
    // No account: the service runs as LocalSystem.
    ScHandle service(CreateServiceW(
        scm.get(), Wide(definition_.name).c_str(),
        Wide(definition_.display_name).c_str(), SERVICE_ALL_ACCESS,
        SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_IGNORE,
        Wide(command_line).c_str(), nullptr, nullptr, nullptr, nullptr,
        nullptr));
    if (!service) return Win32Error(GetLastError());
    std::wstring description = Wide(definition_.description);
    SERVICE_DESCRIPTIONW text{description.data()};
    if (!ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION,
                               &text)) {
      const DWORD error = GetLastError();
      DeleteService(service.get());
      return Win32Error(error);
    }

    absl::Status source = SetupEventLogSource(definition_.name);
    if (!source.ok() && !absl::StrContains(source.message(), "exists")) {
      DeleteService(service.get());
      return absl::UnknownError(
          absl::StrCat("SetupEventLogSource() failed: ", source.message()));
    }
    return absl::OkStatus();
  }

  absl::Status Uninstall() override {
    ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!scm) return Win32Error(GetLastError());
    ScHandle service(
        OpenServiceW(scm.get(), Wide(definition_.name).c_str(), DELETE));
    if (!service) {
      return absl::NotFoundError(
          absl::StrCat("service ", definition_.name, " is not installed"));
    }
    if (!DeleteService(service.get())) return Win32Error(GetLastError());
    if (absl::Status status = RemoveEventLogSource(definition_.name);
        !status.ok()) {
      return absl::UnknownError(
          absl::StrCat("RemoveEventLogSource() failed: ", status.message()));
    }
    return absl::OkStatus();
  }

  absl::Status Start() override {
    ScHandle scm, service;
    if (absl::Status status = OpenForControl(&scm, &service); !status.ok()) {
      return status;
    }
    if (!StartServiceW(service.get(), 0, nullptr)) {
      return Win32Error(GetLastError());
    }
    return absl::OkStatus();
  }

  absl::Status Stop() override {
    ScHandle scm, service;
    if (absl::Status status = OpenForControl(&scm, &service); !status.ok()) {
      return status;
    }
    SERVICE_STATUS status{};
    if (!ControlService(service.get(), SERVICE_CONTROL_STOP, &status)) {
      return Win32Error(GetLastError());
    }
    const absl::Time deadline =
        absl::Now() + win::StopWaitLimit(win::ReadRegistryString(
                          HKEY_LOCAL_MACHINE, Wide(options_.stop_timeout_key),
                          L"WaitToKillServiceTimeout"));
    // A service still stopping when the time is up is not an error: the
    // system would give it no longer at shutdown either.
    for (;;) {
      if (!QueryServiceStatus(service.get(), &status)) {
        return Win32Error(GetLastError());
      }
      if (status.dwCurrentState == SERVICE_STOPPED || absl::Now() >= deadline) {
        return absl::OkStatus();
      }
      Sleep(kQueryInterval);
    }
  }

  absl::Status Run() override {
    running_service = this;
    name_ = Wide(definition_.name);
    SERVICE_TABLE_ENTRYW table[] = {{name_.data(), &ServiceMain},
                                    {nullptr, nullptr}};
    if (StartServiceCtrlDispatcherW(table)) {
      // The service has stopped: through a failed start, since a stop
      // request ends the process before this returns.
      absl::MutexLock lock(&failure_mu_);
      return failure_;
    }
    const DWORD error = GetLastError();
    // Not started by the service control manager: a console run.
    if (error == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT)
      return RunInteractive();
    return Win32Error(error);
  }

 private:
  // Connects and opens the service with only the rights start and stop need.
  absl::Status OpenForControl(ScHandle* scm, ScHandle* service) {
    scm->reset(OpenSCManagerW(
        nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE));
    if (!*scm) return Win32Error(GetLastError());
    service->reset(OpenServiceW(scm->get(), Wide(definition_.name).c_str(),
                                SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS |
                                    SERVICE_START | SERVICE_STOP));
    if (!*service) return Win32Error(GetLastError());
    return absl::OkStatus();
  }

  absl::Status WriteEnvironment() {
    std::vector<std::string> entries;
    for (const auto& [name, value] : definition_.environment) {
      entries.push_back(name + "=" + value);
    }
    const std::wstring key_path = kServicesKey + Wide(definition_.name);
    RegKey key;
    if (LSTATUS rc = RegCreateKeyExW(
            HKEY_LOCAL_MACHINE, key_path.c_str(), 0, nullptr, 0,
            KEY_SET_VALUE | KEY_QUERY_VALUE, nullptr, key.out(), nullptr);
        rc != ERROR_SUCCESS) {
      return Win32Error(rc, "failed creating env var registry key, err = ");
    }
    auto data = win::BuildMultiString(entries);
    if (!data.ok()) {
      return absl::InvalidArgumentError(
          absl::StrCat("failed setting env var registry key, err = ",
                       data.status().message()));
    }
    if (LSTATUS rc =
            RegSetValueExW(key.get(), L"Environment", 0, REG_MULTI_SZ,
                           reinterpret_cast<const BYTE*>(data->data()),
                           static_cast<DWORD>(data->size() * sizeof(char16_t)));
        rc != ERROR_SUCCESS) {
      return Win32Error(rc, "failed setting env var registry key, err = ");
    }
    if (LSTATUS rc = key.Close(); rc != ERROR_SUCCESS) {
      return Win32Error(rc, "failed closing env var registry key, err = ");
    }
    return absl::OkStatus();
  }

  void Report(DWORD state, DWORD accepted) {
    status_.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status_.dwCurrentState = state;
    status_.dwControlsAccepted = accepted;
    status_.dwWin32ExitCode = NO_ERROR;
    status_.dwWaitHint = 0;
    SetServiceStatus(status_handle_, &status_);
  }

  // Reports the service stopped with the exit codes of `why`, once running
  // cannot go on; the dispatcher then returns and Run gives `why`.
  void GiveUp(absl::Status why, DWORD win32_exit_code,
              DWORD service_exit_code) {
    {
      absl::MutexLock lock(&failure_mu_);
      failure_ = std::move(why);
    }
    status_.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status_.dwCurrentState = SERVICE_STOPPED;
    status_.dwControlsAccepted = 0;
    status_.dwWin32ExitCode = win32_exit_code;
    status_.dwServiceSpecificExitCode = service_exit_code;
    status_.dwWaitHint = 0;
    SetServiceStatus(status_handle_, &status_);
  }

  static void WINAPI ServiceMain(DWORD, LPWSTR*) {
    ScmService* self = running_service;
    self->status_handle_ = RegisterServiceCtrlHandlerExW(self->name_.c_str(),
                                                         &ControlHandler, self);
    if (self->status_handle_ == nullptr) {
      // Without the handle nothing can be reported, and the dispatcher would
      // wait for this service for good: end the process, which the service
      // control manager takes as the service having stopped.
      ExitProcess(1);
    }
    self->stop_event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (self->stop_event_ == nullptr) {
      const DWORD error = GetLastError();
      self->GiveUp(Win32Error(error, "CreateEvent: "), error, 0);
      return;
    }
    self->Report(SERVICE_START_PENDING, 0);
    if (absl::Status status = self->program_->Start(); !status.ok()) {
      // The program's own failure: a service-specific code.
      self->GiveUp(std::move(status), ERROR_SERVICE_SPECIFIC_ERROR, 1);
      return;
    }
    self->Report(SERVICE_RUNNING,
                 SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
    // The agent's work goes on in threads of its own. This thread ends the
    // process when a stop arrives, so that the control handler can first
    // answer the request (a process that ends inside the handler leaves the
    // stop verb with a broken pipe). The dispatcher sends that answer only
    // once the handler has returned, which is after it woke this thread: a
    // moment's grace, or on a busy machine the stop verb still now and then
    // failed with "Broken pipe".
    WaitForSingleObject(self->stop_event_, INFINITE);
    Sleep(kStopAnswerGrace);
    self->program_->Stop();
  }

  static DWORD WINAPI ControlHandler(DWORD control, DWORD, void*,
                                     void* context) {
    auto* self = static_cast<ScmService*>(context);
    switch (control) {
      case SERVICE_CONTROL_STOP:
      case SERVICE_CONTROL_SHUTDOWN:
        self->Report(SERVICE_STOP_PENDING, 0);
        SetEvent(self->stop_event_);
        return NO_ERROR;
      case SERVICE_CONTROL_INTERROGATE:
        SetServiceStatus(self->status_handle_, &self->status_);
        return NO_ERROR;
      default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
  }

  static BOOL WINAPI ConsoleHandler(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    SetEvent(interrupt_event);
    return TRUE;
  }

  absl::Status RunInteractive() {
    interrupt_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (interrupt_event == nullptr) return Win32Error(GetLastError());
    if (!SetConsoleCtrlHandler(&ConsoleHandler, TRUE)) {
      return Win32Error(GetLastError());
    }
    if (absl::Status status = program_->Start(); !status.ok()) return status;
    WaitForSingleObject(interrupt_event, INFINITE);
    program_->Stop();  // ends the process
    return absl::OkStatus();
  }

  const ServiceDefinition definition_;
  ServiceProgram* const program_;
  const ScmOptions options_;
  std::wstring name_;
  SERVICE_STATUS_HANDLE status_handle_ = nullptr;
  HANDLE stop_event_ = nullptr;
  SERVICE_STATUS status_{};
  absl::Mutex failure_mu_;
  absl::Status failure_ ABSL_GUARDED_BY(failure_mu_);
};

}  // namespace

std::unique_ptr<Service> NewScmService(const ServiceDefinition& definition,
                                       ServiceProgram* program,
                                       const ScmOptions& options) {
  return std::make_unique<ScmService>(definition, program, options);
}

absl::StatusOr<std::unique_ptr<Service>> NewService(
    const ServiceDefinition& definition, ServiceProgram* program) {
  return NewScmService(definition, program, ScmOptions{});
}

}  // namespace monitor::platform
