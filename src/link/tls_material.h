// The server link's TLS material, read from PEM text: the client identity and
// the trusted roots. Pure functions over text; no files, no gRPC.
#ifndef MONITOR_LINK_TLS_MATERIAL_H_
#define MONITOR_LINK_TLS_MATERIAL_H_

#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace monitor::link {

// A client certificate chain with its private key, both re-encoded as PEM
// (the chain as CERTIFICATE blocks, leaf first; the key as PKCS#8).
struct TlsIdentity {
  std::string certificate_chain;
  std::string private_key;
};

// Parses the client identity. `cert_pem` holds one or more CERTIFICATE blocks,
// the leaf first; `key_pem` the first block whose type ends in "PRIVATE KEY"
// (RSA PKCS#1, PKCS#8 or EC; encrypted keys are refused, nothing prompts for
// a password). Fails when either is missing or does not parse, or when the key
// does not match the leaf's public key; the message says which, and never
// contains key material.
absl::StatusOr<TlsIdentity> ParseTlsIdentity(std::string_view cert_pem,
                                             std::string_view key_pem);

// The PEM of every CERTIFICATE block of `ca_pem` that parses, in order.
// Other blocks and broken ones are skipped; empty when none is usable.
std::string UsableRootCertificates(std::string_view ca_pem);

// A freshly made self-signed certificate whose private key is discarded at
// once: as the only trusted root it makes every verification fail. Used in
// place of an empty root set, which the TLS stack would replace with the
// system's default roots.
std::string PlaceholderRootCertificate();

}  // namespace monitor::link

#endif  // MONITOR_LINK_TLS_MATERIAL_H_
