// The certificates a server presents, as the certificate check reads them:
// the input is split at NUL bytes into PEM texts; with the first byte odd,
// each part is taken as DER and wrapped in PEM first, which reaches the
// certificate parser with fewer wasted inputs. The finding over what was read
// must concern a certificate of the chain.
#include <openssl/evp.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "base/clock.h"
#include "checks/cert_expiry.h"

namespace {

class FixedClock : public monitor::Clock {
 public:
  absl::Time Now() override { return absl::FromUnixSeconds(1'800'000'000); }
  monitor::SteadyTime SteadyNow() override { return {}; }
  void WaitUntil(std::condition_variable&, std::unique_lock<std::mutex>&,
                 absl::Time) override {}
};

std::string WrapDer(std::string_view der) {
  std::string base64(4 * ((der.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()),
                      reinterpret_cast<const unsigned char*>(der.data()),
                      static_cast<int>(der.size()));
  base64.resize(n);
  std::string pem = "-----BEGIN CERTIFICATE-----\n";
  for (size_t at = 0; at < base64.size(); at += 64) {
    pem += base64.substr(at, 64) + "\n";
  }
  return pem + "-----END CERTIFICATE-----\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool der = (data[0] & 1) != 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<monitor::PresentedCert> chain;
  for (;;) {
    const size_t nul = rest.find('\0');
    const std::string_view part = rest.substr(0, nul);
    auto cert =
        monitor::ReadPresentedCert(der ? WrapDer(part) : std::string(part));
    if (cert) chain.push_back(*cert);
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  FixedClock clock;
  const monitor::CertExpiryResult result =
      monitor::FindExpiry(chain, absl::Hours(24 * 30), clock);
  if (result.finding != monitor::CertFinding::kNone) {
    bool found = false;
    for (const auto& cert : chain) {
      found = found || (!cert.is_ca && cert.not_after == result.expire_time);
    }
    if (!found) std::abort();
  }
  monitor::FindingText(result);
  return 0;
}
