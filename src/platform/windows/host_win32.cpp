// The host metrics reader on Win32.

// Winsock first: the IP helper headers build on its types.
// clang-format off
#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <netioapi.h>
#include <pdh.h>
#include <psapi.h>
#include <winioctl.h>
// clang-format on

#include <bit>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "absl/strings/str_format.h"
#include "absl/synchronization/mutex.h"
#include "platform/host.h"
#include "platform/windows/win_api.h"
#include "platform/windows/win_text.h"

namespace monitor::host {
namespace {

using platform::win::Handle;
using platform::win::Narrow;
using platform::win::Wide;
using platform::win::Win32Error;

// A usage reading of a network drive can hang while its server does not
// answer; the reader gives up after this long.
constexpr auto kUsageTimeLimit = std::chrono::seconds(2);

uint64_t Ticks(const FILETIME& t) {
  return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

struct CpuTimes {
  uint64_t idle = 0;
  uint64_t total = 0;  // kernel (which includes idle) and user
};

absl::StatusOr<CpuTimes> ReadCpuTimes() {
  FILETIME idle, kernel, user;
  if (!GetSystemTimes(&idle, &kernel, &user)) {
    return Win32Error(GetLastError(), "GetSystemTimes: ");
  }
  return CpuTimes{Ticks(idle), Ticks(kernel) + Ticks(user)};
}

// Calls `get(buffer, &size)` until the buffer is large enough for the table.
template <typename Get>
absl::StatusOr<std::vector<char>> ReadTable(const char* what, Get get) {
  ULONG size = 0;
  std::vector<char> buffer;
  for (int attempt = 0; attempt < 8; ++attempt) {
    const DWORD rc = get(buffer.empty() ? nullptr : buffer.data(), &size);
    if (rc == NO_ERROR) return buffer;
    // An address family whose stack is not installed has no table.
    if (rc == ERROR_NOT_SUPPORTED) return std::vector<char>();
    if (rc != ERROR_INSUFFICIENT_BUFFER) {
      return Win32Error(rc, std::string(what) + ": ");
    }
    buffer.resize(size);
  }
  return absl::UnavailableError(std::string(what) + ": the table kept growing");
}

// Entries of a TCP or UDP table of one address family.
template <typename Table, typename Get>
absl::StatusOr<uint64_t> CountEntries(const char* what, Get get) {
  auto table = ReadTable(what, get);
  if (!table.ok()) return table.status();
  if (table->size() < sizeof(DWORD)) return 0;
  return reinterpret_cast<const Table*>(table->data())->dwNumEntries;
}

// The background estimate of the load averages: the counter is opened when
// the sampler is made, then sampled on a thread of its own for the life of
// the process.
class LoadSampler {
 public:
  LoadSampler() {
    PDH_STATUS rc = PdhOpenQueryW(nullptr, 0, &query_);
    if (rc != ERROR_SUCCESS) {
      Fail("PdhOpenQuery", rc);
      return;
    }
    // The English name, so that a localised system finds the counter too.
    rc = PdhAddEnglishCounterW(query_, L"\\System\\Processor Queue Length", 0,
                               &counter_);
    if (rc != ERROR_SUCCESS) {
      Fail("PdhAddEnglishCounter", rc);
      return;
    }
    std::thread([this] { Loop(); }).detach();
  }

  absl::StatusOr<LoadAverages> Get() {
    absl::MutexLock lock(&mu_);
    if (!status_.ok()) return status_;
    return LoadAverages{estimate_.load1(), estimate_.load5(),
                        estimate_.load15()};
  }

 private:
  void Fail(const std::string& what, PDH_STATUS rc) {
    absl::MutexLock lock(&mu_);
    status_ = absl::UnavailableError(
        absl::StrFormat("load average: %s \\System\\Processor Queue Length: %s",
                        what, PdhErrorText(rc)));
  }

  // PDH's codes have their texts in pdh.dll, not in the system's table.
  static std::string PdhErrorText(PDH_STATUS rc) {
    wchar_t* buffer = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
            FORMAT_MESSAGE_IGNORE_INSERTS,
        GetModuleHandleW(L"pdh.dll"), static_cast<DWORD>(rc), 0,
        reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    if (n == 0 || buffer == nullptr) {
      return absl::StrFormat("PDH error 0x%08X", static_cast<DWORD>(rc));
    }
    std::string text = platform::win::SystemErrorText(
        static_cast<DWORD>(rc),
        std::u16string_view(reinterpret_cast<const char16_t*>(buffer), n));
    LocalFree(buffer);
    return text;
  }

  void Loop() {
    for (;;) {
      PDH_FMT_COUNTERVALUE value{};
      PDH_STATUS rc = PdhCollectQueryData(query_);
      if (rc == ERROR_SUCCESS) {
        rc = PdhGetFormattedCounterValue(counter_, PDH_FMT_DOUBLE, nullptr,
                                         &value);
      }
      if (rc == ERROR_SUCCESS) {
        absl::MutexLock lock(&mu_);
        estimate_.AddSample(value.doubleValue);
      }
      std::this_thread::sleep_for(absl::ToChronoNanoseconds(
          platform::win::LoadEstimate::kSampleInterval));
    }
  }

  PDH_HQUERY query_ = nullptr;
  PDH_HCOUNTER counter_ = nullptr;
  absl::Mutex mu_;
  absl::Status status_ ABSL_GUARDED_BY(mu_);
  platform::win::LoadEstimate estimate_ ABSL_GUARDED_BY(mu_);
};

// "C:" to the root path "C:\" the volume calls want.
std::wstring RootOf(const std::string& mountpoint) {
  std::wstring root = Wide(mountpoint);
  if (root.empty() || root.back() != L'\\') root += L'\\';
  return root;
}

absl::StatusOr<DiskUsage> ReadUsage(const std::wstring& root,
                                    const std::string& mountpoint) {
  ULARGE_INTEGER available, total, free;
  if (!GetDiskFreeSpaceExW(root.c_str(), &available, &total, &free)) {
    return Win32Error(GetLastError(), "usage of " + mountpoint + ": ");
  }
  DiskUsage usage;
  usage.total = total.QuadPart;
  usage.free = free.QuadPart;
  usage.used = usage.total - usage.free;
  return usage;
}

// The lettered drives: "C:", "D:", ...
std::vector<std::wstring> DriveRoots() {
  std::vector<std::wstring> roots;
  wchar_t buffer[512];
  const DWORD n = GetLogicalDriveStringsW(ARRAYSIZE(buffer) - 1, buffer);
  if (n == 0 || n >= ARRAYSIZE(buffer)) return roots;
  for (const wchar_t* p = buffer; *p != L'\0'; p += wcslen(p) + 1) {
    roots.emplace_back(p);
  }
  return roots;
}

std::string DriveName(const std::wstring& root) {
  std::wstring name = root;
  if (!name.empty() && name.back() == L'\\') name.pop_back();
  return Narrow(name);
}

// No "insert a disk" dialog for an empty drive while this thread looks.
class QuietDriveErrors {
 public:
  QuietDriveErrors() { SetThreadErrorMode(SEM_FAILCRITICALERRORS, &old_); }
  ~QuietDriveErrors() { SetThreadErrorMode(old_, nullptr); }

 private:
  DWORD old_ = 0;
};

using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOEXW*);

// The real version: GetVersionEx lies to programs without a manifest.
bool TrueVersion(OSVERSIONINFOEXW* info) {
  *info = {};
  info->dwOSVersionInfoSize = sizeof(*info);
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return false;
  auto get = reinterpret_cast<RtlGetVersionFn>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
  return get != nullptr && get(info) == 0;
}

class Win32HostReader : public HostReader {
 public:
  Win32HostReader() {
    auto times = ReadCpuTimes();
    if (times.ok()) previous_ = *times;
  }

  absl::StatusOr<double> CpuBusyPercent() override {
    absl::MutexLock lock(&cpu_mu_);
    auto now = ReadCpuTimes();
    if (!now.ok()) return now.status();
    const uint64_t total = now->total - previous_.total;
    const uint64_t idle = now->idle - previous_.idle;
    previous_ = *now;
    if (total == 0 || idle >= total) return 0.0;
    return 100.0 * static_cast<double>(total - idle) /
           static_cast<double>(total);
  }

  absl::StatusOr<uint64_t> SocketCount() override {
    uint64_t count = 0;
    for (ULONG family : {AF_INET, AF_INET6}) {
      auto tcp = CountEntries<MIB_TCPTABLE_OWNER_PID>(
          "GetExtendedTcpTable", [&](void* buffer, ULONG* size) {
            return GetExtendedTcpTable(buffer, size, FALSE, family,
                                       TCP_TABLE_OWNER_PID_ALL, 0);
          });
      if (!tcp.ok()) return tcp.status();
      auto udp = CountEntries<MIB_UDPTABLE_OWNER_PID>(
          "GetExtendedUdpTable", [&](void* buffer, ULONG* size) {
            return GetExtendedUdpTable(buffer, size, FALSE, family,
                                       UDP_TABLE_OWNER_PID, 0);
          });
      if (!udp.ok()) return udp.status();
      count += *tcp + *udp;
    }
    return count;
  }

  absl::StatusOr<LoadAverages> LoadAvg() override { return load_.Get(); }

  absl::StatusOr<MemoryStats> Memory() override {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof(status);
    if (!GlobalMemoryStatusEx(&status)) {
      return Win32Error(GetLastError(), "GlobalMemoryStatusEx: ");
    }
    MemoryStats stats;
    stats.total = status.ullTotalPhys;
    stats.free = status.ullAvailPhys;
    stats.used = stats.total - stats.free;
    return stats;
  }

  absl::StatusOr<SwapStats> Swap() override {
    PERFORMANCE_INFORMATION info{};
    if (!GetPerformanceInfo(&info, sizeof(info))) {
      return Win32Error(GetLastError(), "GetPerformanceInfo: ");
    }
    SwapStats stats;
    stats.total = static_cast<uint64_t>(info.CommitLimit) * info.PageSize;
    stats.used = static_cast<uint64_t>(info.CommitTotal) * info.PageSize;
    stats.free = stats.total > stats.used ? stats.total - stats.used : 0;
    return stats;
  }

  absl::StatusOr<HostInfo> Info() override {
    HostInfo info;
    wchar_t name[256];
    DWORD size = ARRAYSIZE(name);
    if (!GetComputerNameExW(ComputerNameDnsHostname, name, &size)) {
      return Win32Error(GetLastError(), "GetComputerNameEx: ");
    }
    info.hostname = Narrow(std::wstring_view(name, size));
    info.os = "windows";

    constexpr wchar_t kVersionKey[] =
        L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
    info.platform = platform::win::ReadRegistryString(
                        HKEY_LOCAL_MACHINE, kVersionKey, L"ProductName")
                        .value_or("Windows");
    if (info.platform.rfind("Microsoft ", 0) != 0) {
      info.platform = "Microsoft " + info.platform;
    }
    OSVERSIONINFOEXW version;
    if (!TrueVersion(&version)) {
      return absl::UnavailableError("RtlGetVersion: no version");
    }
    switch (version.wProductType) {
      case VER_NT_WORKSTATION:
        info.platform_family = "Standalone Workstation";
        break;
      case VER_NT_DOMAIN_CONTROLLER:
        info.platform_family = "Server (Domain Controller)";
        break;
      default:
        info.platform_family = "Server";
    }
    info.kernel_version =
        absl::StrFormat("%u.%u.%u", version.dwMajorVersion,
                        version.dwMinorVersion, version.dwBuildNumber);
    info.platform_version = info.kernel_version;
    DWORD ubr = 0;
    DWORD ubr_size = sizeof(ubr);
    if (RegGetValueW(HKEY_LOCAL_MACHINE, kVersionKey, L"UBR", RRF_RT_REG_DWORD,
                     nullptr, &ubr, &ubr_size) == ERROR_SUCCESS) {
      info.platform_version +=
          absl::StrFormat(" Build %u.%u", version.dwBuildNumber, ubr);
    }
    return info;
  }

  absl::StatusOr<int> CpuCount(bool logical) override {
    DWORD size = 0;
    GetLogicalProcessorInformationEx(RelationProcessorCore, nullptr, &size);
    std::vector<char> buffer(size);
    if (size == 0 ||
        !GetLogicalProcessorInformationEx(
            RelationProcessorCore,
            reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(
                buffer.data()),
            &size)) {
      return Win32Error(GetLastError(), "GetLogicalProcessorInformationEx: ");
    }
    int cores = 0;
    int threads = 0;
    for (DWORD offset = 0; offset < size;) {
      const auto* entry =
          reinterpret_cast<const SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(
              buffer.data() + offset);
      if (entry->Size == 0) break;
      if (entry->Relationship == RelationProcessorCore) {
        ++cores;
        for (WORD g = 0; g < entry->Processor.GroupCount; ++g) {
          threads += std::popcount(
              static_cast<uint64_t>(entry->Processor.GroupMask[g].Mask));
        }
      }
      offset += entry->Size;
    }
    return logical ? threads : cores;
  }

  absl::StatusOr<std::vector<Partition>> Partitions(bool all) override {
    QuietDriveErrors quiet;
    std::vector<Partition> partitions;
    for (const std::wstring& root : DriveRoots()) {
      const UINT type = GetDriveTypeW(root.c_str());
      if (type != DRIVE_REMOVABLE && type != DRIVE_FIXED &&
          type != DRIVE_CDROM && !(all && type == DRIVE_REMOTE)) {
        continue;
      }
      wchar_t fs_name[MAX_PATH + 1];
      DWORD flags = 0;
      if (!GetVolumeInformationW(root.c_str(), nullptr, 0, nullptr, nullptr,
                                 &flags, fs_name, ARRAYSIZE(fs_name))) {
        continue;  // no medium, or a volume that cannot be read
      }
      Partition p;
      p.device = DriveName(root);
      p.mountpoint = p.device;
      p.fstype = Narrow(fs_name);
      p.options = (flags & FILE_READ_ONLY_VOLUME) ? "ro" : "rw";
      if (flags & FILE_VOLUME_IS_COMPRESSED) p.options += ",compress";
      partitions.push_back(std::move(p));
    }
    return partitions;
  }

  absl::StatusOr<DiskUsage> Usage(const std::string& mountpoint) override {
    // The read runs on a thread of its own that may outlive this call.
    struct Read {
      std::mutex mu;
      std::condition_variable done_cv;
      bool done = false;
      absl::StatusOr<DiskUsage> result = DiskUsage{};
    };
    auto read = std::make_shared<Read>();
    try {
      std::thread([read, root = RootOf(mountpoint), mountpoint] {
        QuietDriveErrors quiet;
        absl::StatusOr<DiskUsage> result = ReadUsage(root, mountpoint);
        std::lock_guard<std::mutex> lock(read->mu);
        read->result = std::move(result);
        read->done = true;
        read->done_cv.notify_all();
      }).detach();
    } catch (const std::system_error& e) {
      return absl::ResourceExhaustedError(
          "usage of " + mountpoint + ": no thread to read it: " + e.what());
    }
    std::unique_lock<std::mutex> lock(read->mu);
    if (!read->done_cv.wait_for(lock, kUsageTimeLimit,
                                [&] { return read->done; })) {
      return absl::DeadlineExceededError("usage of " + mountpoint +
                                         ": no answer within 2s");
    }
    return read->result;
  }

  absl::StatusOr<std::map<std::string, DiskIoCounters>> DiskIo() override {
    QuietDriveErrors quiet;
    std::map<std::string, DiskIoCounters> counters;
    for (const std::wstring& root : DriveRoots()) {
      if (GetDriveTypeW(root.c_str()) != DRIVE_FIXED) continue;
      const std::string name = DriveName(root);
      const std::wstring device = L"\\\\.\\" + Wide(name);
      Handle volume(CreateFileW(device.c_str(), 0,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr));
      if (!volume.valid()) continue;
      DISK_PERFORMANCE perf{};
      DWORD got = 0;
      if (!DeviceIoControl(volume.get(), IOCTL_DISK_PERFORMANCE, nullptr, 0,
                           &perf, sizeof(perf), &got, nullptr)) {
        continue;  // a drive without counters is left out
      }
      DiskIoCounters c;
      c.read_count = perf.ReadCount;
      c.write_count = perf.WriteCount;
      c.read_bytes = static_cast<uint64_t>(perf.BytesRead.QuadPart);
      c.write_bytes = static_cast<uint64_t>(perf.BytesWritten.QuadPart);
      // 100-nanosecond units to whole seconds.
      c.read_time =
          static_cast<uint64_t>(perf.ReadTime.QuadPart) / 10000 / 1000;
      c.write_time =
          static_cast<uint64_t>(perf.WriteTime.QuadPart) / 10000 / 1000;
      counters.emplace(name, c);
    }
    return counters;
  }

  absl::StatusOr<std::vector<NetIoCounters>> NetIo() override {
    MIB_IF_TABLE2* table = nullptr;
    if (DWORD rc = GetIfTable2(&table); rc != NO_ERROR) {
      return Win32Error(rc, "GetIfTable2: ");
    }
    std::vector<NetIoCounters> interfaces;
    for (ULONG i = 0; i < table->NumEntries; ++i) {
      const MIB_IF_ROW2& row = table->Table[i];
      NetIoCounters c;
      c.name = Narrow(row.Alias);
      c.bytes_sent = row.OutOctets;
      c.bytes_recv = row.InOctets;
      c.packets_sent = row.OutUcastPkts;
      c.packets_recv = row.InUcastPkts;
      interfaces.push_back(std::move(c));
    }
    FreeMibTable(table);
    return interfaces;
  }

 private:
  absl::Mutex cpu_mu_;
  CpuTimes previous_ ABSL_GUARDED_BY(cpu_mu_);
  LoadSampler load_;
};

}  // namespace

HostReader& SystemHost() {
  static HostReader* const reader = new Win32HostReader();
  return *reader;
}

namespace {
// Created while the process starts, so that the first CPU reading measures
// from there and the load estimate starts sampling.
[[maybe_unused]] HostReader& system_host_at_start = SystemHost();
}  // namespace

}  // namespace monitor::host
