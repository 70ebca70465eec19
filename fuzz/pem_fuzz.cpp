// The server link's TLS material on any text: the certificate chain and the
// key are split at the first NUL byte. An identity that parses must parse
// again from its own re-encoding to the same thing, and the usable roots of
// usable roots are those roots.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "link/tls_material.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace monitor::link;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string_view cert =
      nul == std::string_view::npos ? input : input.substr(0, nul);
  const std::string_view key =
      nul == std::string_view::npos ? input : input.substr(nul + 1);

  auto identity = ParseTlsIdentity(cert, key);
  if (identity.ok()) {
    auto again =
        ParseTlsIdentity(identity->certificate_chain, identity->private_key);
    if (!again.ok() ||
        again->certificate_chain != identity->certificate_chain ||
        again->private_key != identity->private_key) {
      std::abort();
    }
  }

  const std::string roots = UsableRootCertificates(input);
  if (UsableRootCertificates(roots) != roots) std::abort();
  return 0;
}
