/*
 * Publishes collected metrics as Prometheus text over HTTP or HTTPS. Create builds the whole
 * server (TLS context, limits, login check, the one route) without opening a port; Start binds the
 * address and runs the accept loop on its own thread, which the destructor ends. An accepted
 * connection passes through BoundedPool to a worker, then the login check, and the route handler
 * gathers the metric families, serializes them and may run them through Gzip. The text is sent
 * after the handler has returned, and the step that follows updates the endpoint's own series. The
 * handlers keep a raw pointer to the endpoint, so it must outlive its server.
 */
#include "metrics_endpoint.h"

#include <httplib.h>
#include <prometheus/counter.h>
#include <prometheus/registry.h>
#include <prometheus/summary.h>
#include <prometheus/text_serializer.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <zlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <iterator>
#include <mutex>
#include <utility>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "metrics_tls.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace monitor::sink {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kContentType[] = "text/plain; version=0.0.4; charset=utf-8";
constexpr char kRealm[] = "Basic realm=\"monitor-sink\"";
// As prometheus-cpp's exposer ran them: two threads, connections not kept
// open (a connection kept open would hold a thread while idle).
constexpr size_t kThreads = 2;
constexpr size_t kWaiting = 16;  // accepted connections queued for a thread
constexpr time_t kTimeoutSeconds = 5;  // per read, write or TLS handshake

// Threads that serve the accepted connections; an accepted connection waits
// in a bounded queue, and once that is full the acceptor waits, so that a
// flood of connections is left to the kernel's backlog rather than held
// open here.
class BoundedPool final : public httplib::TaskQueue {
 public:
  BoundedPool(size_t threads, size_t waiting) : waiting_(waiting) {
    for (size_t i = 0; i < threads; ++i) {
      threads_.emplace_back([this] { Work(); });
    }
  }

  // Blocks the accepting thread while the queue is full. With 2 threads and 16 places, 18
  // connections are being served or queued, and a 19th is held here until a worker takes a job.
  // Shutdown also ends the wait, so that the acceptor cannot hang on a full queue.
  void enqueue(std::function<void()> job) override {
    std::unique_lock<std::mutex> lock(mu_);
    room_.wait(lock, [this] { return jobs_.size() < waiting_ || shutdown_; });
    jobs_.push_back(std::move(job));
    work_.notify_one();
  }

  // Runs the jobs still queued, then ends the threads.
  void shutdown() override {
    {
      // Set under the mutex, so that a worker between testing its condition and going to sleep
      // cannot miss the wakeup.
      std::lock_guard<std::mutex> lock(mu_);
      shutdown_ = true;
    }
    work_.notify_all();
    room_.notify_all();
    // Once this returns no job is running. The threads must be joined before the pool is
    // destroyed, and only once, as a joined thread cannot be joined again.
    for (std::thread& t : threads_) t.join();
  }

 private:
  void Work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lock(mu_);
        work_.wait(lock, [this] { return !jobs_.empty() || shutdown_; });
        // Awake with nothing queued means shutdown. Testing the queue rather than the flag is what
        // lets the remaining jobs run first.
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      room_.notify_one();
      // Run outside the lock, or the second worker and the acceptor would wait for the whole
      // response.
      job();
    }
  }

  const size_t waiting_;
  std::mutex mu_;
  std::condition_variable work_, room_;
  std::deque<std::function<void()>> jobs_;
  bool shutdown_ = false;
  std::vector<std::thread> threads_;
};

// `in` as a gzip member, at zlib's default level.
bool Gzip(const std::string& in, std::string& out) {
  z_stream zs{};
  // Adding 16 to the window bits (15 + 16 = 31) makes zlib write a gzip header and trailer instead
  // of its own. When this fails, the caller sends the text uncompressed.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS,
                   /*memLevel=*/9, Z_DEFAULT_STRATEGY) != Z_OK) {
    return false;
  }
  constexpr size_t kChunk = 64 << 10;
  size_t given = 0;
  int ret = Z_OK;
  out.clear();
  while (ret == Z_OK) {
    if (zs.avail_in == 0 && given < in.size()) {
      // avail_in is a 32-bit count, so the input is handed over in pieces of at most 1 GiB.
      const size_t n = std::min<size_t>(in.size() - given, 1u << 30);
      zs.next_in =
          reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + given));
      zs.avail_in = static_cast<uInt>(n);
      given += n;
    }
    // Makes room for 64 KiB more behind what is written so far; next_out is set anew each round
    // because resizing may move the buffer. For 70 KiB of output the first round fills 64 KiB and
    // returns Z_OK, the second writes the other 6 KiB and returns Z_STREAM_END, and the final
    // resize cuts the string to 70 KiB.
    out.resize(zs.total_out + kChunk);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + zs.total_out);
    zs.avail_out = static_cast<uInt>(kChunk);
    ret = deflate(&zs, given == in.size() ? Z_FINISH : Z_NO_FLUSH);
  }
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return ret == Z_STREAM_END;
}

}  // namespace

// The endpoint's own series.
struct MetricsEndpoint::Series {
  // Adding each metric here makes it appear at zero before the first scrape. The registry owns the
  // metrics and this struct only refers to them, so the registry has to outlive it.
  explicit Series(prometheus::Registry& registry)
      : bytes(prometheus::BuildCounter()
                  .Name("exposer_transferred_bytes_total")
                  .Help("Transferred bytes to metrics services")
                  .Register(registry)
                  .Add({})),
        scrapes(prometheus::BuildCounter()
                    .Name("exposer_scrapes_total")
                    .Help("Number of times metrics were scraped")
                    .Register(registry)
                    .Add({})),
        latencies(prometheus::BuildSummary()
                      .Name("exposer_request_latencies")
                      .Help("Latencies of serving scrape requests, in "
                            "microseconds")
                      .Register(registry)
                      .Add({}, prometheus::Summary::Quantiles{
                                   {0.5, 0.05}, {0.9, 0.01}, {0.99, 0.001}})) {}

  prometheus::Counter& bytes;
  prometheus::Counter& scrapes;
  prometheus::Summary& latencies;
};

// Looks at each comma-separated entry and stops at the first gzip one with a weight above 0: "br,
// gzip;q=0.5" is accepted, "gzip;q=0" is not. A lone "*" does not count as gzip, and an empty
// header gives false.
bool AcceptsGzip(std::string_view accept_encoding) {
  const absl::string_view header(accept_encoding.data(),
                                 accept_encoding.size());
  for (absl::string_view entry : absl::StrSplit(header, ',')) {
    std::vector<absl::string_view> parts = absl::StrSplit(entry, ';');
    const absl::string_view coding = absl::StripAsciiWhitespace(parts[0]);
    if (!absl::EqualsIgnoreCase(coding, "gzip") &&
        !absl::EqualsIgnoreCase(coding, "x-gzip")) {
      continue;
    }
    double q = 1;
    for (size_t i = 1; i < parts.size(); ++i) {
      absl::string_view param = absl::StripAsciiWhitespace(parts[i]);
      if (absl::ConsumePrefix(&param, "q=") ||
          absl::ConsumePrefix(&param, "Q=")) {
        // A weight that is not a number counts as 0, a refusal.
        if (!absl::SimpleAtod(param, &q)) q = 0;
      }
    }
    if (q > 0) return true;
  }
  return false;
}

// series_ is built from *registry_, so registry_ has to stay declared before it in the class.
MetricsEndpoint::MetricsEndpoint(
    WebConfig web, std::shared_ptr<prometheus::Collectable> collectable)
    : web_(std::move(web)),
      collectable_(std::move(collectable)),
      registry_(std::make_shared<prometheus::Registry>()),
      series_(std::make_unique<Series>(*registry_)) {}

absl::StatusOr<std::unique_ptr<MetricsEndpoint>> MetricsEndpoint::Create(
    WebConfig web, std::shared_ptr<prometheus::Collectable> collectable) {
  std::unique_ptr<MetricsEndpoint> endpoint(
      new MetricsEndpoint(std::move(web), std::move(collectable)));
  MetricsEndpoint* e = endpoint.get();
  if (e->web_.tls()) {
    // Stays in place if the callback never runs. The callback runs within the SSLServer
    // constructor, which is why it may capture this local by reference.
    absl::Status tls = absl::InternalError("TLS was not set up");
    e->server_ = std::make_unique<httplib::SSLServer>([&](SSL_CTX& ctx) {
      tls = ConfigureServerTls(e->web_.tls_server, ctx);
      return tls.ok();
    });
    // Tested before is_valid(), whose failure would hide which key was refused.
    if (!tls.ok()) return tls;
  } else {
    e->server_ = std::make_unique<httplib::Server>();
  }
  if (!e->server_->is_valid()) {
    return absl::InternalError("the web server could not be set up");
  }
  httplib::Server& server = *e->server_;
  // The server owns the pool and asks for it when it starts to listen, so Create starts no
  // threads.
  server.new_task_queue = [] { return new BoundedPool(kThreads, kWaiting); };
  server.set_keep_alive_max_count(1);
  server.set_keep_alive_timeout(kTimeoutSeconds);
  server.set_read_timeout(kTimeoutSeconds);
  server.set_write_timeout(kTimeoutSeconds);
  server.set_payload_max_length(8 << 10);  // a scrape sends no body
  server.set_tcp_nodelay(true);
  server.set_socket_options([](int sock) {
    const int yes = 1;
    // Lets a restarted sink bind the port while old connections linger in TIME_WAIT.
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Taken over by every accepted connection: a client that stops reading
    // frees its thread.
    timeval send_timeout{kTimeoutSeconds, 0};
    setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &send_timeout,
               sizeof send_timeout);
  });
  server.set_pre_routing_handler(
      [e](const httplib::Request& req, httplib::Response& res) {
        // Runs before routing, so unknown paths need the login too. With no users configured,
        // requests pass without one.
        if (e->web_.users.empty() ||
            e->Authorized(req.get_header_value("Authorization"))) {
          return httplib::Server::HandlerResponse::Unhandled;
        }
        res.status = 401;
        res.set_header("WWW-Authenticate", kRealm);
        return httplib::Server::HandlerResponse::Handled;
      });
  server.Get("/metrics", [e](const httplib::Request& req,
                             httplib::Response& res) {
    const Clock::time_point start = Clock::now();
    // Shared, because the provider below reads the text after this handler has returned.
    auto body = std::make_shared<std::string>();
    {
      // The own series are read before this scrape is counted, so the first scrape reports
      // exposer_scrapes_total as 0. The scope frees both lists before compression starts.
      std::vector<prometheus::MetricFamily> families = e->registry_->Collect();
      std::vector<prometheus::MetricFamily> fleet = e->collectable_->Collect();
      families.insert(families.end(), std::make_move_iterator(fleet.begin()),
                      std::make_move_iterator(fleet.end()));
      *body = prometheus::TextSerializer().Serialize(families);
    }
    if (AcceptsGzip(req.get_header_value("Accept-Encoding"))) {
      std::string compressed;
      if (Gzip(*body, compressed)) {
        body->swap(compressed);
        res.set_header("Content-Encoding", "gzip");
      }
    }
    // Sent as it is: the web server would otherwise compress the text
    // itself, with brotli at its slowest for a client that accepts it.
    const size_t size = body->size();
    res.set_content_provider(
        size, kContentType,
        [body](size_t offset, size_t length, httplib::DataSink& sink) {
          return sink.write(body->data() + offset, length);
        },
        [e, body, start, size](bool) {
          *body = std::string();
          e->series_->bytes.Increment(static_cast<double>(size));
          e->series_->scrapes.Increment();
          e->series_->latencies.Observe(static_cast<double>(
              std::chrono::duration_cast<std::chrono::microseconds>(
                  Clock::now() - start)
                  .count()));
#ifdef __GLIBC__
          // The text was emptied above because the callbacks still hold the string; otherwise its
          // memory could not be returned here.
          malloc_trim(0);
#endif
        });
  });
  return endpoint;
}

MetricsEndpoint::~MetricsEndpoint() {
  // Joinable only after a successful Start. Waiting for the thread keeps the handlers from using
  // members that are being destroyed.
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

absl::Status MetricsEndpoint::Start(const std::string& host, int port) {
  // For port 0 the result is the port chosen, or a negative number on failure. port_ is set before
  // the thread starts and goes back to 0 when binding fails.
  const bool bound = port == 0 ? (port_ = server_->bind_to_any_port(host)) > 0
                               : server_->bind_to_port(host, port_ = port);
  if (!bound) {
    port_ = 0;
    return absl::UnavailableError("cannot bind " + host + ":" +
                                  std::to_string(port));
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  return absl::OkStatus();
}

bool MetricsEndpoint::Authorized(const std::string& authorization) const {
  // "Basic " and base64 of NAME:PASSWORD; the scheme's case does not matter.
  const absl::string_view header(authorization);
  if (header.size() < 6 ||
      !absl::EqualsIgnoreCase(header.substr(0, 6), "Basic ")) {
    return false;
  }
  std::string decoded;
  if (!absl::Base64Unescape(absl::StripAsciiWhitespace(header.substr(6)),
                            &decoded)) {
    return false;
  }
  // Split at the first colon, since a password may contain others: "a:b:c" is user "a" with
  // password "b:c".
  const size_t colon = decoded.find(':');
  if (colon == std::string::npos) return false;
  return PasswordMatches(web_, decoded.substr(0, colon),
                         decoded.substr(colon + 1));
}

}  // namespace monitor::sink
