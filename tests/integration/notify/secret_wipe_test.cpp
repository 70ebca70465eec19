// The private key and the mail password leave no copy behind in memory the
// program gives back. This binary replaces the global operator delete: while
// a test has armed it on its own thread, every block freed there is searched
// for the secrets before it goes back to the allocator. (Memory that OpenSSL
// and stdio allocate is theirs: OpenSSL clears what held a key itself.)
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "link/tls_material.h"
#include "smtp_test_server.h"
#include "notify/mail.h"
#include "platform/fs.h"
#include "scripted_smtp_peer.h"
#include "smtp/smtp.h"
#include "temp_dir.h"
#include "test_pki.h"

namespace {

// The secrets searched for, and how many freed blocks held one. Set only
// while disarmed; read while armed.
constexpr int kMaxSecrets = 4;
char g_secrets[kMaxSecrets][128];
size_t g_secret_sizes[kMaxSecrets];
std::atomic<int> g_found{0};
thread_local bool t_armed = false;

void Inspect(void* block) {
  if (block == nullptr || !t_armed) return;
  const size_t size = malloc_usable_size(block);
  for (int i = 0; i < kMaxSecrets; ++i) {
    if (g_secret_sizes[i] != 0 &&
        memmem(block, size, g_secrets[i], g_secret_sizes[i]) != nullptr) {
      g_found.fetch_add(1);
    }
  }
}

}  // namespace

// The pair below is malloc and free, as the library's own.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* block) noexcept {
  Inspect(block);
  std::free(block);
}
void operator delete[](void* block) noexcept { operator delete(block); }
void operator delete(void* block, std::size_t) noexcept {
  operator delete(block);
}
void operator delete[](void* block, std::size_t) noexcept {
  operator delete(block);
}
#pragma GCC diagnostic pop

namespace monitor {
namespace {

// Searches what the calling thread frees for `secrets` while it lives.
class FreedMemoryWatch {
 public:
  // Views, so that arming copies no secret to the heap.
  explicit FreedMemoryWatch(std::initializer_list<std::string_view> secrets) {
    int i = 0;
    for (std::string_view secret : secrets) {
      std::memcpy(g_secrets[i], secret.data(), secret.size());
      g_secret_sizes[i++] = secret.size();
    }
    for (; i < kMaxSecrets; ++i) g_secret_sizes[i] = 0;
    g_found = 0;
    t_armed = true;
  }
  ~FreedMemoryWatch() { t_armed = false; }

  int found() const { return g_found.load(); }
};

// A line from the middle of a PEM key's body: text no other block holds.
std::string KeyBodyLine(const std::string& key_pem) {
  const size_t start = key_pem.find('\n', key_pem.find('\n') + 1) + 1;
  return key_pem.substr(start, key_pem.find('\n', start) - start);
}

TEST(SecretWipeTest, ParsingTheClientKeyLeavesNoCopyOfIt) {
  testing::TestCa ca("wipe test CA");
  const struct {
    const char* name;
    testing::IssuedPem pem;
    bool matches;
  } cases[] = {
      {"PKCS#8 EC", testing::IssueClient(ca), true},
      {"PKCS#1 RSA",
       testing::IssueClient(ca, testing::KeyKind::kRsa2048,
                            testing::KeyFormat::kTraditional),
       true},
      {"key of another certificate",
       {testing::IssueClient(ca).cert_pem,
        testing::IssueClient(ca, testing::KeyKind::kRsa2048).key_pem},
       false},
  };
  for (const auto& c : cases) {
    const std::string body = KeyBodyLine(c.pem.key_pem);
    ASSERT_GE(body.size(), 40u) << c.name;
    // The key after other blocks, so that it is not the first one split off.
    const std::string key_file = c.pem.cert_pem + c.pem.key_pem;
    int found = 0;
    {
      FreedMemoryWatch watch({body});
      absl::StatusOr<link::TlsIdentity> identity =
          link::ParseTlsIdentity(c.pem.cert_pem, key_file);
      EXPECT_EQ(identity.ok(), c.matches)
          << c.name << ": " << identity.status();
      if (identity.ok()) platform::WipeText(identity->private_key);
      found = watch.found();
    }
    EXPECT_EQ(found, 0) << c.name;
  }
}

TEST(SecretWipeTest, ReadingAKeyFileLeavesNoCopyOfIt) {
  testing::TestCa ca("wipe test CA");
  const std::string key_pem =
      testing::IssueClient(ca, testing::KeyKind::kRsa2048).key_pem;
  // Bigger than one read, so that the text grows while it is read.
  std::string content;
  for (int i = 0; i < 12; ++i) content += key_pem;
  testing::TempDir dir;
  const std::string path = dir.Write("client-key.pem", content);

  int found = 0;
  {
    const std::string body = KeyBodyLine(key_pem);
    FreedMemoryWatch watch({body});
    absl::StatusOr<std::string> text =
        platform::ReadWholeFile(path, {.wipe = true});
    ASSERT_TRUE(text.ok()) << text.status();
    EXPECT_EQ(text->size(), content.size());
    platform::WipeText(*text);
    found = watch.found();
  }
  EXPECT_EQ(found, 0);
}

TEST(SecretWipeTest, SendingMailLeavesNoCopyOfThePassword) {
  testing::TrustedTestCa ca;
  // Longer than a string keeps in place, so every copy is on the heap.
  const std::string password = "correct-horse-battery-staple-0123456789";
  MonitorPushEmailConfig email;
  email.From = "alarm@example.com";
  email.Password = password;
  email.Host = "127.0.0.1";
  email.To = "ops@example.com";
  std::string response =
      PlainInitialResponse({"", email.From, password, email.Host});

  const struct {
    const char* name;
    const char* auth_reply;
  } cases[] = {
      {"accepted", "235 2.7.0 ok"},
      {"refused", "535 5.7.8 authentication failed"},
  };
  for (const auto& c : cases) {
    const std::string auth_reply = c.auth_reply;
    testing::PeerOptions options;
    options.respond = [&auth_reply,
                       base = testing::AcceptingResponder({"AUTH PLAIN"})](
                          const std::string& line) {
      return line.rfind("AUTH", 0) == 0 ? auth_reply : base(line);
    };
    testing::ScriptedSmtpPeer peer(ca.LoopbackServer(), options);
    email.Port = peer.port();
    int found = 0;
    {
      testing::CapturedOutput output;
      FreedMemoryWatch watch({password, response});
      SendMailAlarm(email, "subject", "body");
      found = watch.found();
      output.Finish();
    }
    EXPECT_EQ(found, 0) << c.name;
    ASSERT_GE(peer.lines().size(), 2u) << c.name;
    EXPECT_EQ(peer.lines()[1], "AUTH PLAIN " + response) << c.name;
  }
  platform::WipeText(response);
}

}  // namespace
}  // namespace monitor
