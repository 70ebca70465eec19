// The main of every test program. Published server clients live as long as
// the process, and gRPC's threads may be starting a TLS handshake while exit
// handlers run; OpenSSL's exit-time clean-up would free its locks under them.
// The agent itself never runs exit handlers (it leaves with _Exit), so the
// tests leave OpenSSL's state to the end of the process too.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/crypto.h>

int main(int argc, char** argv) {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
