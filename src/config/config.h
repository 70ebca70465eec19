// The configuration record: every setting of the agent, loaded once from
// config.yaml in the base directory. Fields hold their empty value (empty
// text, 0, false, empty list) when their key is absent or null; the
// effective settings (config/settings.h) apply the defaults.
#ifndef MONITOR_CONFIG_CONFIG_H_
#define MONITOR_CONFIG_CONFIG_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"

namespace monitor {

// monitor.push.email
struct MonitorPushEmailConfig {
  std::string From;              // from
  std::string FromName;          // from-name
  std::string Password;          // password
  std::string Host;              // host
  int64_t Port = 0;              // port
  std::string To;                // to
  std::string AlarmSubject;      // alarm-subject
  std::string AlarmContent;      // alarm-content
  std::string RestoreSubject;    // restore-subject
  std::string RestoreContent;    // restore-content
  std::string AlarmCertSubject;  // alarm-cert-subject
  std::string AlarmCertContent;  // alarm-cert-content
};

// monitor.push.tls: the server link's TLS material, as PEM files. Relative
// paths are taken against the base directory; empty means the default.
struct MonitorPushTlsConfig {
  std::string CaFile;    // ca-file, default certs/ca.pem
  std::string CertFile;  // cert-file, default certs/client.pem
  std::string KeyFile;   // key-file, default certs/client-key.pem
};

// monitor.push
struct MonitorPushConfig {
  bool Enabled = false;          // enabled
  std::string ServerAddr;        // server-addr
  std::string Type;              // type: "email" or "server"
  double Interval = 0;           // interval, seconds
  int64_t CertAlarmDay = 0;      // cert-alarm-day
  MonitorPushEmailConfig Email;  // email
  MonitorPushTlsConfig Tls;      // tls
};

// monitor.task: schedule expressions; empty means the job's default.
struct MonitorTaskConfig {
  std::string CheckHttpCron;  // check-http-cron
  std::string CheckCertCron;  // check-cert-cron
  std::string BasicCron;      // basic-cron
  std::string DiskCron;       // disk-cron
  std::string MemoryCron;     // memory-cron
  std::string NetworkCron;    // network-cron
  std::string OsCron;         // os-cron
};

// One entry of monitor.checks.
struct MonitorChecksConfig {
  std::string Name;      // name
  std::string Type;      // type: "http" or empty, or "cert"
  int64_t Timeout = 0;   // timeout (decoded, not used)
  std::string No;        // no
  std::string Uri;       // uri
  std::string Response;  // response
};

// monitor
struct MonitorConfig {
  MonitorPushConfig Push;                   // push
  MonitorTaskConfig Task;                   // task
  std::vector<MonitorChecksConfig> Checks;  // checks
  bool OsCheckEnabled = false;              // os-check-enabled
  std::string SysNo;                        // sys-no
};

// The root of config.yaml.
struct Config {
  MonitorConfig Monitor;  // monitor
};

// A key of config.yaml that the loader does not read.
struct IgnoredKey {
  size_t line = 0;  // 1-based
  // The dotted path of the record it stands in: "" for the top level,
  // "monitor.push", "monitor.checks[]" for an entry of the checks list.
  std::string record;
  std::string key;  // as written
};

// Decodes the first YAML document of `text`; anything after it is not read.
// Unknown keys are ignored, and listed in `ignored` when given, in document
// order (keys under an ignored key are never looked at); "<<" merges
// mappings in. On failure the status message is one line: "EOF" for a text
// without a document, the first syntax error, or every duplicate key and
// value of the wrong kind, each as "line N: ..." joined by "; ". Pure
// function, safe for concurrent use.
absl::StatusOr<Config> DecodeConfig(std::string_view text,
                                    std::vector<IgnoredKey>* ignored = nullptr);

// Every key the loader reads, as dotted paths in decoding order, the entries
// of the checks list written "monitor.checks[].name". Keys of records
// (monitor.push) are not listed, only those that hold a value.
std::vector<std::string> ConfigKeyPaths();

// The keys the loader reads directly in the record at `record` (a path as in
// IgnoredKey), those of nested records included, in decoding order: for
// "monitor.push" enabled, server-addr, ..., email, tls. Empty for a path
// that is no record.
std::vector<std::string> ConfigKeysAt(std::string_view record);

// Reads and decodes the file at `path`, listing the keys it ignores in
// `ignored` when given. Fails with the line the agent prints for it: "Error
// opening file: open <path>: <reason>" (or "read <path>: <reason>" for a
// file that opens but does not read, such as a directory), or "Error
// decoding YAML: " and DecodeConfig's text. Never exits.
absl::StatusOr<Config> LoadConfigFile(
    const std::string& path, std::vector<IgnoredKey>* ignored = nullptr);

// Loads <base_dir>/config.yaml: the configuration record, or LoadConfigFile's
// error. Start-up ends the process on that error (agent/startup.h).
absl::StatusOr<Config> ReadConfig(const std::string& base_dir);

}  // namespace monitor

#endif  // MONITOR_CONFIG_CONFIG_H_
