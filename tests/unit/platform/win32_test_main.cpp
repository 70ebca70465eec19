// Test main of the service tests. Started by the service control manager
// with "--as-service <name> <directory>", or by a test with "--interactive
// <name> <directory>" as a console program, the binary is the service under
// test instead: it runs through the platform layer and leaves a file in the
// directory when its Start and its Stop are called. With "--refusing-service"
// its Start fails, and when running ends with an error the file "run-failed"
// holds the error's text.
#include <gtest/gtest.h>
// shellapi.h uses the types of windows.h.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <cstdlib>
#include <string>

#include "platform/fs.h"
#include "platform/windows/service_scm.h"
#include "platform/windows/win_api.h"

namespace {

using monitor::platform::win::Wide;

// Written beside and renamed into place, so that a test that sees the file
// exist can also read it (an open writer would refuse it the file).
void Touch(const std::string& path, const std::string& text = "") {
  const std::wstring partial = Wide(path + ".partial");
  HANDLE file = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written,
            nullptr);
  CloseHandle(file);
  MoveFileExW(partial.c_str(), Wide(path).c_str(), MOVEFILE_REPLACE_EXISTING);
}

class MarkerProgram : public monitor::platform::ServiceProgram {
 public:
  MarkerProgram(std::string dir, bool refuse)
      : dir_(std::move(dir)), refuse_(refuse) {}
  absl::Status Start() override {
    if (refuse_) return absl::InternalError("the program refused to start");
    // What the service control manager gave the service of its environment.
    Touch(dir_ + "\\started",
          monitor::platform::EnvironmentVariable("TOLMIR_MONITOR_CLIENT_PATH")
              .value_or("(unset)"));
    return absl::OkStatus();
  }
  [[noreturn]] void Stop() override {
    Touch(dir_ + "\\stopped");
    std::_Exit(1);
  }

 private:
  std::string dir_;
  bool refuse_;
};

int RunAsService(const std::string& name, const std::string& dir, bool refuse) {
  MarkerProgram program(dir, refuse);
  monitor::platform::ServiceDefinition definition;
  definition.name = name;
  auto service = monitor::platform::NewScmService(definition, &program, {});
  if (absl::Status status = service->Run(); !status.ok()) {
    Touch(dir + "\\run-failed", std::string(status.message()));
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int wargc = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &wargc);
  if (wargv != nullptr && wargc == 4 &&
      (std::wstring(wargv[1]) == L"--as-service" ||
       std::wstring(wargv[1]) == L"--interactive" ||
       std::wstring(wargv[1]) == L"--refusing-service")) {
    return RunAsService(monitor::platform::win::Narrow(wargv[2]),
                        monitor::platform::win::Narrow(wargv[3]),
                        std::wstring(wargv[1]) == L"--refusing-service");
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
