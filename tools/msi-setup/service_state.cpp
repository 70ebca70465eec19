// The MSI's immediate action before an older version is removed (which stops
// and deletes the service): sets MONITOR_SERVICE_WAS_RUNNING=1 when the
// service is running or starting, so that the new version starts it again
// (msi-setup.exe). An executable cannot set installer properties, hence a DLL.
// Never fails the installation: a service it cannot query did not run.
#include <windows.h>
#include <msi.h>
#include <msiquery.h>

extern "C" __declspec(dllexport) UINT __stdcall RememberServiceState(MSIHANDLE install) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) return ERROR_SUCCESS;
  SC_HANDLE service = OpenServiceW(manager, L"monitor-client", SERVICE_QUERY_STATUS);
  if (service != nullptr) {
    SERVICE_STATUS status{};
    if (QueryServiceStatus(service, &status) &&
        (status.dwCurrentState == SERVICE_RUNNING ||
         status.dwCurrentState == SERVICE_START_PENDING)) {
      MsiSetPropertyW(install, L"MONITOR_SERVICE_WAS_RUNNING", L"1");
    }
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
  return ERROR_SUCCESS;
}
