// Parsers of the /proc and /etc texts the Linux host reader uses.
#include <algorithm>
#include <charconv>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "platform/linux/host_proc.h"

namespace monitor::host::procfs {
namespace {

// The non-blank lines of a text.
std::vector<std::string_view> Lines(std::string_view text) {
  // The results are views into `text`, which must outlive them. A last line without a newline is
  // still returned, and a carriage return at a line's end is kept.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.find_first_not_of(" \t\r") != std::string_view::npos) {
      out.push_back(line);
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// The words of a line, separated by blanks and tabs.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> out;
  constexpr std::string_view kBlanks = " \t\r";
  size_t start = line.find_first_not_of(kBlanks);
  while (start != std::string_view::npos) {
    size_t end = line.find_first_of(kBlanks, start);
    // At the last word `end` is npos; the difference is then a huge count, which substr cuts to
    // what is left of the line.
    out.push_back(line.substr(start, end - start));
    if (end == std::string_view::npos) break;
    start = line.find_first_not_of(kBlanks, end);
  }
  return out;
}

// Returns a view into `text`, empty when there is nothing but blanks. Unlike Words it also treats
// a newline as a blank.
std::string_view Strip(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n";
  size_t start = text.find_first_not_of(kBlanks);
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_last_not_of(kBlanks) - start + 1);
}

// Concatenates texts.
template <typename... Parts>
std::string Cat(const Parts&... parts) {
  std::string out;
  (out.append(std::string_view(parts)), ...);
  return out;
}

// Whole-text decimal numbers: no sign, no blanks, nothing left over.
template <typename T>
bool ParseNumber(std::string_view text, T* out) {
  if (text.empty()) return false;
  auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), *out);
  // Both tests are needed: from_chars stops without an error at the first character it cannot use,
  // so "12kB" would otherwise pass as 12. A number too large for T fails through `error`.
  return error == std::errc() && end == text.data() + text.size();
}

// The values of two fields of /proc/meminfo ("MemTotal:  24683492 kB"), in
// bytes; a field that is absent or not a number stays empty. No map: only
// the two lines wanted are split, since the memory firing reads these at
// every sample.
struct FieldPair {
  std::optional<uint64_t> first;
  std::optional<uint64_t> second;
};
FieldPair MeminfoBytes(std::string_view text, std::string_view first,
                       std::string_view second) {
  FieldPair out;
  for (std::string_view line : Lines(text)) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = line.substr(0, colon);
    // Points at the result to fill, or is null for a line nobody asked for, which is then skipped
    // before its words are split.
    std::optional<uint64_t>* slot = key == first    ? &out.first
                                    : key == second ? &out.second
                                                    : nullptr;
    if (slot == nullptr) continue;
    std::vector<std::string_view> words = Words(line.substr(colon + 1));
    uint64_t value = 0;
    if (words.empty() || !ParseNumber(words[0], &value)) continue;
    // /proc/meminfo's kB is 1024 bytes: "MemTotal: 1000 kB" gives 1024000. A number without a unit
    // is taken as it stands.
    if (words.size() > 1 && words[1] == "kB") value *= 1024;
    *slot = value;
  }
  return out;
}

absl::Status Missing(std::string_view what, std::string_view where) {
  return absl::InvalidArgumentError(Cat("no ", what, " in ", where));
}

// Undoes the octal escapes (\040 for a blank, \011, \012, \134) that
// /proc/self/mountinfo uses inside a field.
std::string UnescapeOctal(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    // Three more characters must follow the backslash. If they are not all octal digits, the
    // backslash is copied as an ordinary character.
    if (field[i] == '\\' && i + 3 < field.size()) {
      std::string_view digits = field.substr(i + 1, 3);
      if (std::all_of(digits.begin(), digits.end(),
                      [](char c) { return c >= '0' && c <= '7'; })) {
        // Each digit gives three bits: \040 is (0 << 6) | (4 << 3) | 0 = 32, a blank. The loop's
        // own increment steps past the backslash and `i += 3` past the digits.
        out += static_cast<char>(((digits[0] - '0') << 6) |
                                 ((digits[1] - '0') << 3) | (digits[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

// An os-release value: quoted in double quotes (with backslash escapes) or
// single quotes, or bare.
std::string UnquoteShellValue(std::string_view value) {
  value = Strip(value);
  // The size test keeps a lone quote from counting as both the opening and the closing one.
  // Nothing is unescaped within single quotes, as in a shell.
  if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
    return std::string(value.substr(1, value.size() - 2));
  }
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
      // Skips the backslash and keeps the character after it, so a\"b becomes a"b. A backslash at
      // the very end has nothing to escape and stays.
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
      out += value[i];
    }
    return out;
  }
  return std::string(value);
}

// Whether a mount is a FUSE file system that a user other than root mounted
// (fusermount records the user as user_id= among the super options).
bool UserFuseMount(const MountEntry& m) {
  // The dot matters: "fuse.sshfs" goes on to the user check, whereas "fuseblk", used for block
  // devices, does not and is never taken for a user's mount.
  if (m.fstype != "fuse" && m.fstype.rfind("fuse.", 0) != 0) return false;
  std::string_view options = m.super_options;
  constexpr std::string_view kUser = "user_id=";
  while (!options.empty()) {
    const size_t comma = options.find(',');
    const std::string_view option = options.substr(0, comma);
    if (option.substr(0, kUser.size()) == kUser) {
      uint32_t uid = 0;
      // An id that does not parse counts as a user's, so a doubtful mount is left out rather than
      // reported. Without any user_id= option the answer is false.
      return !ParseNumber(option.substr(kUser.size()), &uid) || uid != 0;
    }
    if (comma == std::string_view::npos) break;
    options.remove_prefix(comma + 1);
  }
  return false;
}

bool ParseDeviceNumber(std::string_view text, uint32_t* major,
                       uint32_t* minor) {
  size_t colon = text.find(':');
  return colon != std::string_view::npos &&
         ParseNumber(text.substr(0, colon), major) &&
         ParseNumber(text.substr(colon + 1), minor);
}

}  // namespace

// Reads the line that sums all CPUs; the exact match on "cpu" passes over "cpu0", "cpu1" and so
// on. "cpu 100 0 50 800 50 0 0 0" gives total 1000 and idle 850, since waiting for I/O counts as
// idle. The figures are cumulative, so a percentage needs two readings, see BusyPercent.
absl::StatusOr<CpuTimes> ParseProcStat(std::string_view text) {
  for (std::string_view line : Lines(text)) {
    std::vector<std::string_view> words = Words(line);
    if (words.empty() || words[0] != "cpu") continue;
    // user nice system idle [iowait irq softirq steal [guest guest_nice]]
    if (words.size() < 5) break;
    uint64_t values[8] = {};
    // Stops after steal: the kernel already includes guest time in user and nice, and adding it
    // would count it twice. Columns that are absent stay 0.
    for (size_t i = 0; i < 8 && i + 1 < words.size(); ++i) {
      if (!ParseNumber(words[i + 1], &values[i])) {
        return absl::InvalidArgumentError(
            Cat("bad CPU time \"", words[i + 1], "\" in /proc/stat"));
      }
    }
    CpuTimes times;
    for (uint64_t v : values) times.total += v;
    times.idle = values[3] + values[4];
    return times;
  }
  return Missing("aggregate cpu line", "/proc/stat");
}

double BusyPercent(const CpuTimes& before, const CpuTimes& after) {
  // No time has passed, or the counter went back. Returning 0 avoids a division by zero and an
  // unsigned difference that wraps round.
  if (after.total <= before.total) return 0;
  const double total = static_cast<double>(after.total - before.total);
  // iowait is known to step backwards now and then; never count that as busy
  // time beyond the whole interval, nor as negative idle time.
  const double idle = after.idle > before.idle
                          ? static_cast<double>(after.idle - before.idle)
                          : 0.0;
  const double busy = std::clamp(total - idle, 0.0, total);
  // From total 1000, idle 850 to total 1200, idle 1000: 200 passed, 150 of it idle, so 50 / 200
  // gives 25 percent.
  return busy / total * 100.0;
}

// Adds up sockets of both address families. With TCP inuse 5 and tw 2, UDP inuse 3, TCP6 inuse 4
// and UDP6 inuse 1 the result is 15. An empty `sockstat6` leaves IPv6 out of the sum, but a text
// that is given must hold both its fields.
absl::StatusOr<uint64_t> CountSockets(
    std::string_view sockstat, std::optional<std::string_view> sockstat6) {
  // "TCP: inuse 1 orphan 0 tw 0 alloc 1 mem 0" -> value of `key` on the line
  // of `protocol`.
  auto value = [](std::string_view text, std::string_view protocol,
                  std::string_view key) -> std::optional<uint64_t> {
    for (std::string_view line : Lines(text)) {
      std::vector<std::string_view> words = Words(line);
      if (words.empty() || words[0] != Cat(protocol, ":")) continue;
      // After the protocol name the words come in pairs of key and value, hence the step of two.
      for (size_t i = 1; i + 1 < words.size(); i += 2) {
        uint64_t n = 0;
        if (words[i] == key && ParseNumber(words[i + 1], &n)) return n;
      }
    }
    return std::nullopt;
  };
  struct Field {
    std::string_view protocol, key;
  };
  uint64_t count = 0;
  for (Field f :
       {Field{"TCP", "inuse"}, Field{"TCP", "tw"}, Field{"UDP", "inuse"}}) {
    std::optional<uint64_t> n = value(sockstat, f.protocol, f.key);
    if (!n) {
      return Missing(Cat(f.protocol, " ", f.key), "/proc/net/sockstat");
    }
    count += *n;
  }
  if (sockstat6) {
    for (Field f : {Field{"TCP6", "inuse"}, Field{"UDP6", "inuse"}}) {
      std::optional<uint64_t> n = value(*sockstat6, f.protocol, f.key);
      if (!n) {
        return Missing(Cat(f.protocol, " ", f.key), "/proc/net/sockstat6");
      }
      count += *n;
    }
  }
  return count;
}

absl::StatusOr<LoadAverages> ParseLoadAvg(std::string_view text) {
  // Strip comes first because Words does not split at a newline: with just three figures in the
  // text, the last would keep its newline and fail to parse. Words after the third are ignored.
  std::vector<std::string_view> words = Words(Strip(text));
  LoadAverages load;
  if (words.size() < 3 || !ParseNumber(words[0], &load.load1) ||
      !ParseNumber(words[1], &load.load5) ||
      !ParseNumber(words[2], &load.load15)) {
    return Missing("load averages", "/proc/loadavg");
  }
  return load;
}

absl::StatusOr<MemoryStats> ParseMemory(std::string_view meminfo) {
  FieldPair values = MeminfoBytes(meminfo, "MemTotal", "MemAvailable");
  if (!values.first) return Missing("MemTotal", "/proc/meminfo");
  if (!values.second) return Missing("MemAvailable", "/proc/meminfo");
  MemoryStats m;
  m.total = *values.first;
  // Capped at the total so that the unsigned subtraction below cannot wrap round.
  m.free = std::min(*values.second, m.total);
  m.used = m.total - m.free;
  return m;
}

absl::StatusOr<SwapStats> ParseSwap(std::string_view meminfo) {
  FieldPair values = MeminfoBytes(meminfo, "SwapTotal", "SwapFree");
  // A host without swap reports SwapTotal as 0, which is a valid result of all zeros; only an
  // absent or unreadable field is an error.
  if (!values.first) return Missing("SwapTotal", "/proc/meminfo");
  if (!values.second) return Missing("SwapFree", "/proc/meminfo");
  SwapStats s;
  s.total = *values.first;
  s.free = std::min(*values.second, s.total);
  s.used = s.total - s.free;
  return s;
}

absl::StatusOr<OsRelease> ParseOsRelease(std::string_view text) {
  OsRelease release;
  // Tells that an ID line was seen, even one with an empty value. ID is the only required key;
  // ID_LIKE and VERSION_ID stay empty when absent.
  bool any = false;
  for (std::string_view line : Lines(text)) {
    line = Strip(line);
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    std::string value = UnquoteShellValue(line.substr(eq + 1));
    if (key == "ID") {
      release.id = std::move(value);
      any = true;
    } else if (key == "ID_LIKE") {
      release.id_like = std::move(value);
    } else if (key == "VERSION_ID") {
      release.version_id = std::move(value);
    }
  }
  if (!any) return Missing("ID", "os-release");
  return release;
}

// Counts logical CPUs by their "processor" lines and physical cores by distinct pairs of package
// and core id.
absl::StatusOr<CpuCounts> ParseCpuInfo(std::string_view text) {
  CpuCounts counts;
  std::set<std::pair<std::string, std::string>> cores;
  std::string package;
  for (std::string_view line : Lines(text)) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = Strip(line.substr(0, colon));
    std::string_view value = Strip(line.substr(colon + 1));
    if (key == "processor") {
      ++counts.logical;
      package.clear();
    } else if (key == "physical id") {
      package = std::string(value);
    } else if (key == "core id") {
      // Core ids repeat from one package to the next, so the package is part of the key. Two
      // hyper-threads that both show package 0, core 0 add one pair: logical 2, physical 1.
      cores.emplace(package, std::string(value));
    }
  }
  if (counts.logical == 0) return Missing("processor entries", "/proc/cpuinfo");
  // Stays 0 when the text has no "core id" lines; that is not an error here, so the caller has to
  // expect it.
  counts.physical = static_cast<int>(cores.size());
  return counts;
}

// Splits each line at its lone "-", since the number of optional fields before it varies. In "36
// 35 8:1 / /mnt/my\040disk rw shared:1 - ext4 /dev/sda1 rw" the dash is word 7, the mount point
// becomes "/mnt/my disk" and the source /dev/sda1. One bad line fails the whole text.
absl::StatusOr<std::vector<MountEntry>> ParseMountInfo(std::string_view text) {
  std::vector<MountEntry> mounts;
  for (std::string_view line : Lines(text)) {
    // id parent major:minor root mountpoint options [optional...] - fstype
    // source super-options
    std::vector<std::string_view> words = Words(line);
    auto dash = std::find(words.begin(), words.end(), "-");
    MountEntry m;
    // Six fixed fields must precede the dash, and the type and source must follow it. This makes
    // the indexing below valid; super options may be absent.
    if (words.size() < 6 || dash == words.end() || dash - words.begin() < 6 ||
        words.end() - dash < 3 ||
        !ParseDeviceNumber(words[2], &m.major, &m.minor)) {
      return absl::InvalidArgumentError(Cat("bad line in mountinfo: ", line));
    }
    m.mountpoint = UnescapeOctal(words[4]);
    m.options = std::string(words[5]);
    m.fstype = UnescapeOctal(dash[1]);
    m.source = UnescapeOctal(dash[2]);
    if (words.end() - dash > 3) m.super_options = std::string(dash[3]);
    mounts.push_back(std::move(m));
  }
  return mounts;
}

// Picks the mounts to report as disks, in the order of the mount table. Device sources must start
// with /dev/; network types are accepted by type alone, whatever their source.
std::vector<Partition> DiskPartitions(const std::vector<MountEntry>& mounts,
                                      bool with_network) {
  // Memory and pseudo file systems, kept out even when their source is named
  // like a device.
  static const std::set<std::string_view> kPseudo = {
      "aufs",       "autofs",    "binfmt_misc", "bpf",    "cgroup",
      "cgroup2",    "configfs",  "debugfs",     "devpts", "devtmpfs",
      "efivarfs",   "fusectl",   "hugetlbfs",   "mqueue", "nsfs",
      "overlay",    "proc",      "pstore",      "ramfs",  "rpc_pipefs",
      "securityfs", "selinuxfs", "sysfs",       "tmpfs",  "tracefs"};
  // Network file systems, FUSE ones by their full type.
  static const std::set<std::string_view> kNetwork = {
      "afs",    "ceph", "cifs", "fuse.glusterfs", "fuse.sshfs", "glusterfs",
      "lustre", "nfs",  "nfs4", "smb3",           "smbfs"};
  std::vector<Partition> out;
  std::set<DeviceNumber> seen;
  for (const MountEntry& m : mounts) {
    const bool on_device =
        m.source.rfind("/dev/", 0) == 0 && kPseudo.count(m.fstype) == 0;
    const bool network = with_network && kNetwork.count(m.fstype) > 0;
    if (!on_device && !network) continue;
    if (UserFuseMount(m)) continue;
    // One entry per device number, so a bind mount or a second mount of a volume is dropped and
    // the first one listed stays. This has to come after the filters: a rejected mount must not
    // use up the number of one that qualifies.
    if (!seen.insert({m.major, m.minor}).second) continue;
    out.push_back(Partition{m.source, m.mountpoint, m.fstype, m.options});
  }
  return out;
}

absl::StatusOr<std::vector<Partition>> DiskPartitions(
    std::string_view mountinfo, bool with_network) {
  absl::StatusOr<std::vector<MountEntry>> mounts = ParseMountInfo(mountinfo);
  if (!mounts.ok()) return mounts.status();
  return DiskPartitions(*mounts, with_network);
}

absl::StatusOr<std::map<DeviceNumber, DiskIoCounters>> ParseDiskstats(
    std::string_view text) {
  std::map<DeviceNumber, DiskIoCounters> out;
  for (std::string_view line : Lines(text)) {
    // major minor name reads merged sectors ms writes merged sectors ms ...
    std::vector<std::string_view> words = Words(line);
    uint64_t f[8] = {};
    DeviceNumber dev;
    // The eight figures start at word 3, so the last one is word 10 and at least 11 words are
    // needed. Later columns are ignored.
    bool ok = words.size() >= 11 && ParseNumber(words[0], &dev.first) &&
              ParseNumber(words[1], &dev.second);
    for (size_t i = 0; ok && i < 8; ++i) {
      ok = ParseNumber(words[3 + i], &f[i]);
    }
    if (!ok) {
      return absl::InvalidArgumentError(
          Cat("bad line in /proc/diskstats: ", line));
    }
    constexpr uint64_t kSectorBytes = 512;  // the kernel's unit, whatever
                                            // the disk's own sector size
    DiskIoCounters c;
    // f[1] and f[5], the merged requests, are not used.
    c.read_count = f[0];
    c.read_bytes = f[2] * kSectorBytes;
    // Milliseconds to whole seconds, rounded down: 1999 becomes 1.
    c.read_time = f[3] / 1000;
    c.write_count = f[4];
    c.write_bytes = f[6] * kSectorBytes;
    c.write_time = f[7] / 1000;
    out[dev] = c;
  }
  return out;
}

// Joins mounts to disk counters by device number. Each mount point of a device gets its own copy
// of the counters, and a mount without a matching device, such as tmpfs, gets no entry. If two
// mounts share a mount point, the later one with counters wins.
std::map<std::string, DiskIoCounters> DiskIoByMountpoint(
    const std::vector<MountEntry>& mounts,
    const std::map<DeviceNumber, DiskIoCounters>& disks) {
  std::map<std::string, DiskIoCounters> out;
  for (const MountEntry& m : mounts) {
    auto it = disks.find({m.major, m.minor});
    if (it != disks.end()) out[m.mountpoint] = it->second;
  }
  return out;
}

absl::StatusOr<std::vector<NetIoCounters>> ParseNetDev(std::string_view text) {
  std::vector<NetIoCounters> out;
  for (std::string_view line : Lines(text)) {
    // "  eth0: rx_bytes rx_packets errs drop fifo frame compressed multicast
    //  tx_bytes tx_packets ..."; the two header lines have a '|'.
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || line.find('|') != line.npos) {
      continue;
    }
    // Splitting at the colon first also handles a line with no blank between the colon and the
    // first number.
    std::vector<std::string_view> words = Words(line.substr(colon + 1));
    NetIoCounters c;
    c.name = std::string(Strip(line.substr(0, colon)));
    // Eight receive columns come before the send columns, so sent bytes and packets are words 8
    // and 9. A short or unreadable line fails the whole text.
    if (words.size() < 10 || !ParseNumber(words[0], &c.bytes_recv) ||
        !ParseNumber(words[1], &c.packets_recv) ||
        !ParseNumber(words[8], &c.bytes_sent) ||
        !ParseNumber(words[9], &c.packets_sent)) {
      return absl::InvalidArgumentError(
          Cat("bad line in /proc/net/dev: ", line));
    }
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace monitor::host::procfs
