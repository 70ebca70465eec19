// The host metrics reader on Win32.
#include "platform/windows/host_win32.h"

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
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/synchronization/mutex.h"
#include "platform/bounded_reads.h"
#include "platform/windows/net_interfaces.h"
#include "platform/windows/win_api.h"
#include "platform/windows/win_text.h"

namespace monitor::host {
namespace win32 {
namespace {

using platform::BoundedReads;
using platform::win::Handle;
using platform::win::Narrow;
using platform::win::Wide;
using platform::win::Win32Error;

// Joins the halves into one count of 100-nanosecond units: high 1 and low 5 give 4294967301. The
// cast comes before the shift because a 32-bit value cannot be shifted by 32.
uint64_t Ticks(const FILETIME& t) {
  return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

absl::StatusOr<CpuTimes> ReadCpuTimes() {
  FILETIME idle, kernel, user;
  if (!GetSystemTimes(&idle, &kernel, &user)) {
    return Win32Error(GetLastError(), "GetSystemTimes: ");
  }
  // Windows counts idle time as part of kernel time, so kernel plus user is already the whole.
  // With idle 60, kernel 80 and user 20 the total is 100, of which 60 is idle.
  return CpuTimes{Ticks(idle), Ticks(kernel) + Ticks(user)};
}

// Calls `get(buffer, &size)` until the buffer is large enough for the table.
template <typename Get>
absl::StatusOr<std::vector<char>> ReadTable(const char* what, Get get) {
  // The first call passes no buffer and a size of zero, so a table with entries answers
  // ERROR_INSUFFICIENT_BUFFER and stores the size it needs.
  ULONG size = 0;
  std::vector<char> buffer;
  // The table can grow between learning its size and fetching it, so one retry may not be enough.
  // The limit keeps a table that keeps growing from holding the caller forever.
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
  // An empty buffer stands for a family without a table and counts as zero. The check also keeps
  // the read of dwNumEntries inside the buffer.
  if (table->size() < sizeof(DWORD)) return 0;
  return reinterpret_cast<const Table*>(table->data())->dwNumEntries;
}

// The tables without owning processes: for a count the owners are not
// needed, and finding them is costly under wine (it searches the file
// descriptors of every wine process for every socket of the host: seconds
// on a busy machine).
absl::StatusOr<uint64_t> ReadSocketCount() {
  // FALSE asks for no sorting, since the order does not matter for a count. A family that is not
  // supported adds zero, but any other failure fails the whole sum rather than giving a count that
  // is too low.
  const auto tcp4 =
      CountEntries<MIB_TCPTABLE>("GetTcpTable", [](void* buffer, ULONG* size) {
        return GetTcpTable(static_cast<MIB_TCPTABLE*>(buffer), size, FALSE);
      });
  if (!tcp4.ok()) return tcp4.status();
  const auto tcp6 = CountEntries<MIB_TCP6TABLE>(
      "GetTcp6Table", [](void* buffer, ULONG* size) {
        return GetTcp6Table(static_cast<MIB_TCP6TABLE*>(buffer), size, FALSE);
      });
  if (!tcp6.ok()) return tcp6.status();
  const auto udp4 =
      CountEntries<MIB_UDPTABLE>("GetUdpTable", [](void* buffer, ULONG* size) {
        return GetUdpTable(static_cast<MIB_UDPTABLE*>(buffer), size, FALSE);
      });
  if (!udp4.ok()) return udp4.status();
  const auto udp6 = CountEntries<MIB_UDP6TABLE>(
      "GetUdp6Table", [](void* buffer, ULONG* size) {
        return GetUdp6Table(static_cast<MIB_UDP6TABLE*>(buffer), size, FALSE);
      });
  if (!udp6.ok()) return udp6.status();
  return *tcp4 + *tcp6 + *udp4 + *udp6;
}

// The background estimate of the load averages, one per process: a thread
// of its own opens the counter and then samples it for the life of the
// process. Opening happens there too, since PDH may take a while to load
// its counter libraries and nobody should wait for that. Until the first
// sample the estimate is zero, as a load average is at boot. When the
// counter cannot be opened, the next reading tries again in the background
// (the counter libraries may come up after the service does).
class LoadSampler {
 public:
  // The sampler is never deleted because its detached thread uses it until the process ends. The
  // static initialisation runs once even when several threads arrive together, so there is one
  // sampler.
  static LoadSampler& OfProcess() {
    static LoadSampler* const sampler = new LoadSampler();
    return *sampler;
  }

  // Returns at once with the present estimate or the last failure, without waiting for PDH. The
  // status starts out OK, so readings taken during the first opening give the initial estimate and
  // not an error.
  absl::StatusOr<LoadAverages> Get() {
    absl::MutexLock lock(&mu_);
    if (!status_.ok()) {
      // Copied first because StartLocked may replace the status. The caller gets the failure that
      // was known when it asked, and callers during the retry keep getting it until the thread has
      // opened the counter.
      const absl::Status failed = status_;
      if (!opening_) StartLocked();
      return failed;
    }
    return LoadAverages{estimate_.load1(), estimate_.load5(),
                        estimate_.load15()};
  }

 private:
  LoadSampler() {
    absl::MutexLock lock(&mu_);
    StartLocked();
  }

  void StartLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    // Set before the thread exists, so that later callers see an attempt under way and do not
    // start a second. The new thread cannot report its outcome until the starter releases the
    // lock.
    opening_ = true;
    try {
      std::thread([this] { Run(); }).detach();
    } catch (const std::system_error& e) {
      // No thread will clear the flag in this case, and left set it would stop Get from trying
      // again.
      opening_ = false;
      status_ = absl::ResourceExhaustedError(
          absl::StrCat("load average: no thread to sample it: ", e.what()));
    }
  }

  // Opens the counter without holding the lock, then samples until the process ends. It returns
  // only when opening fails, after Fail has cleared opening_ so that the next Get can start
  // another thread.
  void Run() {
    PDH_HQUERY query = nullptr;
    PDH_HCOUNTER counter = nullptr;
    PDH_STATUS rc = PdhOpenQueryW(nullptr, 0, &query);
    if (rc != ERROR_SUCCESS) {
      Fail("PdhOpenQuery", rc);
      return;
    }
    // The English name, so that a localised system finds the counter too.
    rc = PdhAddEnglishCounterW(query, L"\\System\\Processor Queue Length", 0,
                               &counter);
    if (rc != ERROR_SUCCESS) {
      Fail("PdhAddEnglishCounter", rc);
      // Each retry opens a query of its own, so a failed attempt must close the one it leaves
      // behind.
      PdhCloseQuery(query);
      return;
    }
    {
      absl::MutexLock lock(&mu_);
      // Once the status is OK nothing sets it back to a failure, so Get starts no further thread
      // and this one stays the only sampler. Both fields change under one lock, so no reader sees
      // them disagree.
      status_ = absl::OkStatus();
      opening_ = false;
    }
    for (;;) {
      PDH_FMT_COUNTERVALUE value{};
      rc = PdhCollectQueryData(query);
      // A sample that cannot be collected or formatted is skipped: the estimate keeps its last
      // value and the loop goes on. The lock is held just for adding the sample, not during the
      // PDH calls or the sleep.
      if (rc == ERROR_SUCCESS) {
        rc = PdhGetFormattedCounterValue(counter, PDH_FMT_DOUBLE, nullptr,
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

  // Reports an attempt that ended before sampling began. Clearing opening_ together with storing
  // the failure is what allows Get to retry.
  void Fail(const std::string& what, PDH_STATUS rc) {
    absl::MutexLock lock(&mu_);
    opening_ = false;
    status_ = absl::UnavailableError(
        absl::StrFormat("load average: %s \\System\\Processor Queue Length: %s",
                        what, PdhErrorText(rc)));
  }

  // PDH's codes have their texts in pdh.dll, not in the system's table.
  static std::string PdhErrorText(PDH_STATUS rc) {
    wchar_t* buffer = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the function stores the address of a buffer of its own
    // through this argument, hence the odd cast. That buffer must be released with LocalFree.
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
            FORMAT_MESSAGE_IGNORE_INSERTS,
        GetModuleHandleW(L"pdh.dll"), static_cast<DWORD>(rc), 0,
        reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    if (n == 0 || buffer == nullptr) {
      // The code is a signed number, so it is cast to show its usual form: -1073738824 is printed
      // as 0xC0000BB8.
      return absl::StrFormat("PDH error 0x%08X", static_cast<DWORD>(rc));
    }
    // wchar_t has 16 bits on Windows, so the same units can be viewed as char16_t. The text is
    // made before the buffer is freed.
    std::string text = platform::win::SystemErrorText(
        static_cast<DWORD>(rc),
        std::u16string_view(reinterpret_cast<const char16_t*>(buffer), n));
    LocalFree(buffer);
    return text;
  }

  absl::Mutex mu_;
  absl::Status status_ ABSL_GUARDED_BY(mu_);
  bool opening_ ABSL_GUARDED_BY(mu_) = false;  // a thread is opening PDH
  platform::win::LoadEstimate estimate_ ABSL_GUARDED_BY(mu_);
};

absl::StatusOr<MemoryStats> ReadMemory() {
  MEMORYSTATUSEX status{};
  // The call fails unless the structure states its own size.
  status.dwLength = sizeof(status);
  if (!GlobalMemoryStatusEx(&status)) {
    return Win32Error(GetLastError(), "GlobalMemoryStatusEx: ");
  }
  MemoryStats stats;
  stats.total = status.ullTotalPhys;
  // Available memory includes cached pages that can be reused at once, so such cache counts as
  // free and not as used.
  stats.free = status.ullAvailPhys;
  stats.used = stats.total - stats.free;
  return stats;
}

// These are the system's commit figures: the limit covers physical memory and page files together,
// so the total is larger than the page files alone.
absl::StatusOr<SwapStats> ReadSwap() {
  PERFORMANCE_INFORMATION info{};
  if (!GetPerformanceInfo(&info, sizeof(info))) {
    return Win32Error(GetLastError(), "GetPerformanceInfo: ");
  }
  SwapStats stats;
  // The figures are in pages. Widening before the multiplication matters where SIZE_T has 32 bits:
  // 2,000,000 pages of 4096 bytes are 8,192,000,000 bytes, more than 32 bits hold.
  stats.total = static_cast<uint64_t>(info.CommitLimit) * info.PageSize;
  stats.used = static_cast<uint64_t>(info.CommitTotal) * info.PageSize;
  // The values are unsigned, so a plain subtraction would wrap to a huge number if the total were
  // the smaller.
  stats.free = stats.total > stats.used ? stats.total - stats.used : 0;
  return stats;
}

using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOEXW*);

// The real version: GetVersionEx lies to programs without a manifest.
bool TrueVersion(OSVERSIONINFOEXW* info) {
  *info = {};
  info->dwOSVersionInfoSize = sizeof(*info);
  // ntdll is loaded in every process, and GetModuleHandleW takes no reference, so there is nothing
  // to release.
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return false;
  auto get = reinterpret_cast<RtlGetVersionFn>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
  return get != nullptr && get(info) == 0;
}

// The host name and the version are required, and without either the reading fails. The registry
// values only refine the result: a missing product name becomes "Windows", and a missing UBR
// leaves the version without its build suffix.
absl::StatusOr<HostInfo> ReadInfo() {
  HostInfo info;
  wchar_t name[256];
  DWORD size = ARRAYSIZE(name);
  if (!GetComputerNameExW(ComputerNameDnsHostname, name, &size)) {
    return Win32Error(GetLastError(), "GetComputerNameEx: ");
  }
  // On success size has become the length without the terminator.
  info.hostname = Narrow(std::wstring_view(name, size));
  info.os = "windows";

  constexpr wchar_t kVersionKey[] =
      L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  info.platform = platform::win::ReadRegistryString(HKEY_LOCAL_MACHINE,
                                                    kVersionKey, L"ProductName")
                      .value_or("Windows");
  // Tests for the prefix at position 0 only, so "Windows 10 Pro" becomes "Microsoft Windows 10
  // Pro" and a name that already has the prefix is left as it is.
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
  // For version 10.0.19045 with a UBR of 5 the platform version becomes "10.0.19045 Build
  // 19045.5", while kernel_version stays "10.0.19045".
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kVersionKey, L"UBR", RRF_RT_REG_DWORD,
                   nullptr, &ubr, &ubr_size) == ERROR_SUCCESS) {
    info.platform_version +=
        absl::StrFormat(" Build %u.%u", version.dwBuildNumber, ubr);
  }
  return info;
}

absl::StatusOr<CpuCounts> ReadCpuCounts() {
  DWORD size = 0;
  // This call is expected to fail: it only stores the size needed.
  GetLogicalProcessorInformationEx(RelationProcessorCore, nullptr, &size);
  std::vector<char> buffer(size);
  // A size of zero means the first call failed for another reason. Skipping the second call then
  // keeps the first one's error for the message.
  if (size == 0 ||
      !GetLogicalProcessorInformationEx(
          RelationProcessorCore,
          reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(
              buffer.data()),
          &size)) {
    return Win32Error(GetLastError(), "GetLogicalProcessorInformationEx: ");
  }
  CpuCounts counts;
  // The records differ in length, so each is found by adding the Size of the one before, not by
  // indexing an array.
  for (DWORD offset = 0; offset < size;) {
    const auto* entry =
        reinterpret_cast<const SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(
            buffer.data() + offset);
    // A record of size zero would keep the offset in place and the loop running forever.
    if (entry->Size == 0) break;
    if (entry->Relationship == RelationProcessorCore) {
      ++counts.cores;
      for (WORD g = 0; g < entry->Processor.GroupCount; ++g) {
        // There is one record for each physical core, and each bit set in its masks is a logical
        // processor. Eight cores with two bits each give 8 cores and 16 logical processors.
        counts.logical += std::popcount(
            static_cast<uint64_t>(entry->Processor.GroupMask[g].Mask));
      }
    }
    offset += entry->Size;
  }
  return counts;
}

// No "insert a disk" dialog for an empty drive while this thread looks.
class QuietDriveErrors {
 public:
  // The error mode belongs to the thread, so the guard has to be a local variable in the function
  // that makes the drive calls, on the same thread. The destructor restores the mode the thread
  // had before.
  QuietDriveErrors() { SetThreadErrorMode(SEM_FAILCRITICALERRORS, &old_); }
  ~QuietDriveErrors() { SetThreadErrorMode(old_, nullptr); }

 private:
  DWORD old_ = 0;
};

// "C:" to the root path "C:\" the volume calls want.
std::wstring RootOf(const std::string& drive) {
  // A name that already ends in a backslash is not given a second one.
  std::wstring root = Wide(drive);
  if (root.empty() || root.back() != L'\\') root += L'\\';
  return root;
}

// The lettered drives: "C:", "D:", ...
absl::StatusOr<std::vector<std::string>> ReadDrives() {
  wchar_t buffer[512];
  // The length passed leaves out the final terminator, hence the minus one. When the buffer is too
  // small the result is the size needed instead, which the second check catches before the buffer
  // is read.
  const DWORD n = GetLogicalDriveStringsW(ARRAYSIZE(buffer) - 1, buffer);
  if (n == 0) return Win32Error(GetLastError(), "GetLogicalDriveStrings: ");
  if (n >= ARRAYSIZE(buffer)) {
    return absl::OutOfRangeError("GetLogicalDriveStrings: too many drives");
  }
  std::vector<std::string> drives;
  // The list is a row of terminated strings closed by an empty one, as in "C:\", "D:\", "". Each
  // step skips one string and its terminator, and the empty string ends the loop.
  for (const wchar_t* p = buffer; *p != L'\0'; p += wcslen(p) + 1) {
    std::wstring name = p;
    if (!name.empty() && name.back() == L'\\') name.pop_back();
    drives.push_back(Narrow(name));
  }
  return drives;
}

absl::StatusOr<DriveVolume> ReadVolume(const std::string& drive) {
  QuietDriveErrors quiet;
  const std::wstring root = RootOf(drive);
  DriveVolume volume;
  switch (GetDriveTypeW(root.c_str())) {
    case DRIVE_REMOVABLE:
      volume.kind = DriveKind::kRemovable;
      break;
    case DRIVE_FIXED:
      volume.kind = DriveKind::kFixed;
      break;
    case DRIVE_REMOTE:
      volume.kind = DriveKind::kRemote;
      break;
    case DRIVE_CDROM:
      volume.kind = DriveKind::kCdRom;
      break;
    default:
      // This is a success, not an error: the caller gets the volume with its default values, and
      // the file system is not asked for.
      return volume;  // a RAM disk, or no root directory: not read
  }
  wchar_t fs_name[MAX_PATH + 1];
  DWORD flags = 0;
  if (!GetVolumeInformationW(root.c_str(), nullptr, 0, nullptr, nullptr, &flags,
                             fs_name, ARRAYSIZE(fs_name))) {
    return Win32Error(GetLastError(), "volume of " + drive + ": ");
  }
  volume.fstype = Narrow(fs_name);
  // The options are spelled like mount options: a writable compressed volume gives "rw,compress".
  volume.options = (flags & FILE_READ_ONLY_VOLUME) ? "ro" : "rw";
  if (flags & FILE_VOLUME_IS_COMPRESSED) volume.options += ",compress";
  return volume;
}

absl::StatusOr<DiskUsage> ReadUsage(const std::string& drive) {
  QuietDriveErrors quiet;
  ULARGE_INTEGER available, total, free;
  // RootOf lets this take "C:", the form in which Partitions reports its mountpoints.
  if (!GetDiskFreeSpaceExW(RootOf(drive).c_str(), &available, &total, &free)) {
    return Win32Error(GetLastError(), "usage of " + drive + ": ");
  }
  DiskUsage usage;
  usage.total = total.QuadPart;
  usage.free = free.QuadPart;
  usage.used = usage.total - usage.free;
  return usage;
}

// Only fixed drives have counters; a drive whose driver keeps none is left
// out.
absl::StatusOr<std::map<std::string, DiskIoCounters>> ReadDiskIo() {
  // The guard covers every drive touched below on this thread. Failing to list the drives fails
  // the reading, but trouble with one drive only leaves that drive out.
  QuietDriveErrors quiet;
  absl::StatusOr<std::vector<std::string>> drives = ReadDrives();
  if (!drives.ok()) return drives.status();
  std::map<std::string, DiskIoCounters> counters;
  for (const std::string& name : *drives) {
    if (GetDriveTypeW(RootOf(name).c_str()) != DRIVE_FIXED) continue;
    // Without a backslash at the end, \\.\C: names the volume itself; with one it would name the
    // root directory.
    const std::wstring device = L"\\\\.\\" + Wide(name);
    // An access of 0 is enough to query the device and does not ask for the right to read its
    // contents.
    Handle volume(CreateFileW(device.c_str(), 0,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr));
    if (!volume.valid()) continue;
    DISK_PERFORMANCE perf{};
    DWORD got = 0;
    if (!DeviceIoControl(volume.get(), IOCTL_DISK_PERFORMANCE, nullptr, 0,
                         &perf, sizeof(perf), &got, nullptr)) {
      continue;
    }
    DiskIoCounters c;
    c.read_count = perf.ReadCount;
    c.write_count = perf.WriteCount;
    c.read_bytes = static_cast<uint64_t>(perf.BytesRead.QuadPart);
    c.write_bytes = static_cast<uint64_t>(perf.BytesWritten.QuadPart);
    // 100-nanosecond units to whole seconds.
    c.read_time = static_cast<uint64_t>(perf.ReadTime.QuadPart) / 10000 / 1000;
    // For example, 25,000,000 units are 2500 milliseconds and are reported as 2 seconds; the
    // fraction is dropped.
    c.write_time =
        static_cast<uint64_t>(perf.WriteTime.QuadPart) / 10000 / 1000;
    counters.emplace(name, c);
  }
  return counters;
}

// Copies the system's table into plain rows and leaves to ReportedInterfaces which of them are
// reported.
absl::StatusOr<std::vector<NetIoCounters>> ReadNetIo() {
  MIB_IF_TABLE2* table = nullptr;
  if (DWORD rc = GetIfTable2(&table); rc != NO_ERROR) {
    return Win32Error(rc, "GetIfTable2: ");
  }
  std::vector<platform::win::InterfaceRow> rows;
  rows.reserve(table->NumEntries);
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const MIB_IF_ROW2& row = table->Table[i];
    platform::win::InterfaceRow r;
    r.alias = Narrow(row.Alias);
    r.description = Narrow(row.Description);
    r.filter = row.InterfaceAndOperStatusFlags.FilterInterface;
    r.hardware = row.InterfaceAndOperStatusFlags.HardwareInterface;
    r.in_octets = row.InOctets;
    r.out_octets = row.OutOctets;
    r.in_unicast_packets = row.InUcastPkts;
    r.out_unicast_packets = row.OutUcastPkts;
    rows.push_back(std::move(r));
  }
  // GetIfTable2 allocated the table. The rows hold their own converted strings and numbers, so it
  // can go before they are used.
  FreeMibTable(table);
  return platform::win::ReportedInterfaces(rows);
}

// The flag `all` matters for network drives only: removable, fixed and CD-ROM drives are listed
// either way, and kOther is never listed.
bool Listed(DriveKind kind, bool all) {
  switch (kind) {
    case DriveKind::kRemovable:
    case DriveKind::kFixed:
    case DriveKind::kCdRom:
      return true;
    case DriveKind::kRemote:
      return all;
    case DriveKind::kOther:
      break;
  }
  return false;
}

// Every reading goes through reads_ with a time limit of its own, using the functions in sources_.
// Between calls the class itself keeps only the last CPU times, under cpu_mu_, because a busy
// percentage needs two readings.
class Win32HostReader final : public HostReader {
 public:
  // Takes the starting point for the first CpuBusyPercent. A failure here is not reported:
  // previous_cpu_ stays empty and the first call deals with it.
  explicit Win32HostReader(Sources sources) : sources_(std::move(sources)) {
    absl::StatusOr<CpuTimes> times = ReadCpuTimesBounded();
    if (times.ok()) previous_cpu_ = *times;
  }

  // Measures from the previous successful reading, whoever asked for it, so callers share one
  // series and each call shortens the span of the next. A failed reading leaves the earlier one in
  // place.
  absl::StatusOr<double> CpuBusyPercent() override {
    // Read under the lock so that overlapping callers measure one after the
    // other. A caller waits for the lock at most as long as its holder waits
    // for the reading.
    std::lock_guard<std::mutex> lock(cpu_mu_);
    absl::StatusOr<CpuTimes> now = ReadCpuTimesBounded();
    if (!now.ok()) return now.status();
    // Reached when the reading in the constructor failed. The present one becomes the starting
    // point, so the next successful call has something to measure from.
    if (!previous_cpu_) {
      previous_cpu_ = *now;
      return absl::FailedPreconditionError(
          "no earlier CPU reading to measure from");
    }
    // From total 100 and idle 60 to total 200 and idle 135, the total grew by 100 and idle by 75,
    // so 25 percent was busy.
    const uint64_t total = now->total - previous_cpu_->total;
    const uint64_t idle = now->idle - previous_cpu_->idle;
    previous_cpu_ = *now;
    // Two readings within one clock step give a total of zero, which must not be divided by. When
    // idle grew as much as the total or more, the answer is 0, since the unsigned difference would
    // otherwise wrap.
    if (total == 0 || idle >= total) return 0.0;
    return 100.0 * static_cast<double>(total - idle) /
           static_cast<double>(total);
  }

  absl::StatusOr<uint64_t> SocketCount() override {
    return reads_.Read("GetTcpTable/GetUdpTable", kSocketCountLimit,
                       sources_.socket_count);
  }

  absl::StatusOr<LoadAverages> LoadAvg() override {
    return reads_.Read("load average", kLoadLimit, sources_.load);
  }

  absl::StatusOr<MemoryStats> Memory() override {
    return reads_.Read("GlobalMemoryStatusEx", kMemoryLimit, sources_.memory);
  }

  absl::StatusOr<SwapStats> Swap() override {
    return reads_.Read("GetPerformanceInfo", kSwapLimit, sources_.swap);
  }

  absl::StatusOr<HostInfo> Info() override {
    return reads_.Read("host information", kInfoLimit, sources_.info);
  }

  absl::StatusOr<int> CpuCount(bool logical) override {
    absl::StatusOr<CpuCounts> counts =
        reads_.Read("GetLogicalProcessorInformationEx", kCpuCountsLimit,
                    sources_.cpu_counts);
    if (!counts.ok()) return counts.status();
    // Both numbers come from the same kind of reading; the flag only picks logical processors or
    // physical cores.
    return logical ? counts->logical : counts->cores;
  }

  absl::StatusOr<std::vector<Partition>> Partitions(bool all) override {
    absl::StatusOr<std::vector<std::string>> drives =
        reads_.Read("GetLogicalDriveStrings", kDriveListLimit, sources_.drives);
    if (!drives.ok()) return drives.status();
    // All drives side by side, so that hung ones cost one limit together.
    std::vector<BoundedReads::Pending<absl::StatusOr<DriveVolume>>> volumes;
    volumes.reserve(drives->size());
    for (const std::string& drive : *drives) {
      // The lambda holds copies of the function and the drive name, so the read does not depend on
      // this call's local variables, even if it is still running after the wait has given up.
      volumes.push_back(reads_.Start(
          "volume of " + drive, kVolumeLimit,
          [read = sources_.volume, drive] { return read(drive); }));
    }
    std::vector<Partition> partitions;
    for (size_t i = 0; i < drives->size(); ++i) {
      // Results are taken in the order the reads were started, so volumes[i] belongs to drive i. A
      // failed drive is dropped without failing the list.
      absl::StatusOr<DriveVolume> volume = volumes[i].Wait();
      // No medium, or a volume that cannot be read or does not answer.
      if (!volume.ok() || !Listed(volume->kind, all)) continue;
      Partition p;
      p.device = (*drives)[i];
      p.mountpoint = p.device;
      p.fstype = volume->fstype;
      p.options = volume->options;
      partitions.push_back(std::move(p));
    }
    return partitions;
  }

  absl::StatusOr<DiskUsage> Usage(const std::string& mountpoint) override {
    // As for the volumes, the read gets its own copies of the function and the mountpoint.
    return reads_.Read(
        "usage of " + mountpoint, kUsageLimit,
        [read = sources_.usage, mountpoint] { return read(mountpoint); });
  }

  absl::StatusOr<std::map<std::string, DiskIoCounters>> DiskIo() override {
    return reads_.Read("IOCTL_DISK_PERFORMANCE", kDiskIoLimit,
                       sources_.disk_io);
  }

  absl::StatusOr<std::vector<NetIoCounters>> NetIo() override {
    return reads_.Read("GetIfTable2", kNetIoLimit, sources_.net_io);
  }

 private:
  // Does not lock cpu_mu_ itself: CpuBusyPercent already holds it, and std::mutex cannot be locked
  // twice by one thread. The constructor needs no lock, as nobody else has the object yet.
  absl::StatusOr<CpuTimes> ReadCpuTimesBounded() {
    return reads_.Read("GetSystemTimes", kCpuTimesLimit, sources_.cpu_times);
  }

  // Does not change after construction, so concurrent calls read it without a lock.
  const Sources sources_;
  BoundedReads reads_;
  std::mutex cpu_mu_;
  std::optional<CpuTimes> previous_cpu_;  // guarded by cpu_mu_
};

}  // namespace

Sources SystemSources() {
  Sources s;
  s.cpu_times = ReadCpuTimes;
  s.socket_count = ReadSocketCount;
  // Goes through the one sampler of the process, so readers built from these sources share the
  // same load history.
  s.load = [] { return LoadSampler::OfProcess().Get(); };
  s.memory = ReadMemory;
  s.swap = ReadSwap;
  s.info = ReadInfo;
  s.cpu_counts = ReadCpuCounts;
  s.drives = ReadDrives;
  s.volume = ReadVolume;
  s.usage = ReadUsage;
  s.disk_io = ReadDiskIo;
  s.net_io = ReadNetIo;
  return s;
}

// Uses the sources as given and does not start the load sampler; NewSystemHostReader does that.
std::unique_ptr<HostReader> NewWin32HostReader(Sources sources) {
  return std::make_unique<Win32HostReader>(std::move(sources));
}

}  // namespace win32

std::unique_ptr<HostReader> NewSystemHostReader() {
  // The load estimate builds its history from here on.
  win32::LoadSampler::OfProcess();
  // The sampler is already running in the background, so this does not wait for PDH. The first CPU
  // reading is taken during this call, by the reader's constructor.
  return win32::NewWin32HostReader(win32::SystemSources());
}

}  // namespace monitor::host
