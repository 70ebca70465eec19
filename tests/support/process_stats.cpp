/*
 * Samples the text files and directories under Linux's /proc for one process at a time. Both
 * readers pick status lines by their key, so line order does not matter. Nothing is kept between
 * calls, and a process that has gone gives default figures or -1 instead of an error.
 */
#include "process_stats.h"

#include <dirent.h>

#include <fstream>
#include <sstream>

namespace monitor::testing {

ProcessStats ReadProcessStats(int pid) {
  ProcessStats stats;
  const std::string base = "/proc/" + std::to_string(pid);
  std::ifstream status(base + "/status");
  std::string line;
  while (std::getline(status, line)) {
    std::istringstream fields(line);
    std::string key, value;
    fields >> key >> value;
    // A zombie still has a status file, so the state letter decides: "S" gives true, "Z" false.
    if (key == "State:") stats.alive = value != "Z" && value != "X";
    if (key == "Threads:") stats.threads = std::stoi(value);
    if (key == "VmRSS:") stats.rss_kib = std::stol(value);
  }
  if (DIR* fds = opendir((base + "/fd").c_str())) {
    while (dirent* entry = readdir(fds)) {
      if (entry->d_name[0] != '.') ++stats.descriptors;
    }
    closedir(fds);
  }
  return stats;
}

long ThreadContextSwitches(int pid, const std::string& name) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return -1;
  long switches = -1;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string task = tasks + "/" + entry->d_name;
    std::string comm;
    std::getline(std::ifstream(task + "/comm"), comm);
    // The kernel keeps at most 15 characters of a thread's name, so a longer `name` never matches.
    if (comm != name) continue;
    std::ifstream status(task + "/status");
    std::string line;
    // Moves from -1 to 0 on a match, before the two counters are added up.
    switches = 0;
    while (std::getline(status, line)) {
      std::istringstream fields(line);
      std::string key;
      long value = 0;
      fields >> key >> value;
      if (key == "voluntary_ctxt_switches:" ||
          key == "nonvoluntary_ctxt_switches:") {
        switches += value;
      }
    }
    break;
  }
  closedir(dir);
  return switches;
}

std::string Describe(const ProcessStats& stats) {
  return std::string(stats.alive ? "alive" : "gone") + ", threads " +
         std::to_string(stats.threads) + ", VmRSS " +
         std::to_string(stats.rss_kib) + " KiB, " +
         std::to_string(stats.descriptors) + " descriptors";
}

}  // namespace monitor::testing
