#include "platform/thread.h"
#include "platform/windows/win_api.h"

namespace monitor::platform {

void SetCurrentThreadName(const char* name) {
  // Looked up, since older systems lack it.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set_description =
      reinterpret_cast<SetDescription>(reinterpret_cast<void*>(GetProcAddress(
          GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (set_description != nullptr) {
    set_description(GetCurrentThread(), win::Wide(name).c_str());
  }
}

// Windows has no per-thread slack; its timers are coarse already.
ScopedTimerSlack::ScopedTimerSlack(absl::Duration) {}
ScopedTimerSlack::~ScopedTimerSlack() = default;

}  // namespace monitor::platform
