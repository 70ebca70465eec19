/*
 * Writes a CA certificate and two server pairs signed by it, one with an RSA key, then a pair from
 * a second CA. That CA's own certificate is not written, so ca.pem does not vouch for the last
 * pair.
 */
#include "loopback_pki.h"

#include "test_pki.h"

namespace monitor::testing {

LoopbackPki::LoopbackPki() {
  const TestCa ca("checks test CA");
  dir_.Write("ca.pem", ca.cert_pem());
  const IssuedPem server = ca.Issue(LoopbackServerOptions());
  dir_.Write("server.pem", server.cert_pem);
  dir_.Write("server-key.pem", server.key_pem);
  const IssuedPem rsa_server =
      ca.Issue(LoopbackServerOptions(KeyKind::kRsa2048));
  dir_.Write("rsa-server.pem", rsa_server.cert_pem);
  dir_.Write("rsa-server-key.pem", rsa_server.key_pem);

  const TestCa rogue_ca("checks rogue CA");
  const IssuedPem rogue = rogue_ca.Issue(LoopbackServerOptions());
  dir_.Write("rogue.pem", rogue.cert_pem);
  dir_.Write("rogue-key.pem", rogue.key_pem);
}

}  // namespace monitor::testing
