/*
 * Takes the six MonitorService calls as raw bytes over TLS and keeps what arrived for a test to
 * inspect. Threads of gRPC enter Handle, which appends a Request and then either finishes the call
 * with the configured reply or parks its reactor, while the test's thread reads and steers through
 * the public methods. One mutex in State guards the requests, the parked reactors, the reply and
 * the silent flag. Start hands State over only once the server listens, and the destructor
 * releases parked calls before it shuts down.
 */
#include "recording_server.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "api/service.grpc.pb.h"
#include "grpcpp/grpcpp.h"
#include "grpcpp/security/server_credentials.h"

namespace monitor::link::testing {
namespace {

using Raw = ::service::MonitorService::WithRawCallbackMethod_AddSystemInfoMonitor<
    ::service::MonitorService::WithRawCallbackMethod_AddAlarmInfoMonitor<
        ::service::MonitorService::WithRawCallbackMethod_AddBasisCurrentMonitor<
            ::service::MonitorService::
                WithRawCallbackMethod_AddMemoryCurrentMonitor<
                    ::service::MonitorService::
                        WithRawCallbackMethod_AddDiskCurrentMonitor<
                            ::service::MonitorService::
                                WithRawCallbackMethod_AddNetworkCurrentMonitor<
                                    ::service::MonitorService::Service>>>>>>;

// Joins the slices of a message, which may be held in several pieces. A failed Dump gives an empty
// string, the same result as an empty message.
std::string Flatten(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  for (const grpc::Slice& slice : slices) {
    out.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  }
  return out;
}

}  // namespace

// The registered service and its shared data live in one heap object, so its address and that of
// `port`, both given to the builder, stay valid when the owning pointer is moved. `server` is
// declared last and so destroyed first, before the members its handlers use.
struct RecordingServer::State : public Raw {
  mutable std::mutex mu;
  std::condition_variable changed;
  std::vector<Request> requests;
  std::vector<grpc::ServerUnaryReactor*> held;
  std::string reply;
  bool silent = false;
  int port = 0;
  std::unique_ptr<grpc::Server> server;

  grpc::ServerUnaryReactor* Handle(grpc::CallbackServerContext* context,
                                   const char* method,
                                   const grpc::ByteBuffer* request,
                                   grpc::ByteBuffer* response) {
    Request seen{method, Flatten(*request), ""};
    auto names =
        context->auth_context()->FindPropertyValues(GRPC_X509_CN_PROPERTY_NAME);
    if (!names.empty()) {
      seen.peer_name.assign(names.front().data(), names.front().size());
    }
    grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
    // Recording and the choice to answer or park happen under one lock, so either the destructor
    // finds the reactor in `held` or this call sees `silent` cleared.
    std::lock_guard<std::mutex> lock(mu);
    requests.push_back(std::move(seen));
    changed.notify_all();
    if (silent) {
      held.push_back(reactor);
      return reactor;
    }
    grpc::Slice slice(reply);
    *response = grpc::ByteBuffer(&slice, 1);
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }

// Each expansion overrides one raw method and builds its path from the name:
// RECORD(AddAlarmInfoMonitor) records "/service.MonitorService/AddAlarmInfoMonitor", the form that
// Count compares with.
#define RECORD(Name)                                                    \
  grpc::ServerUnaryReactor* Name(grpc::CallbackServerContext* context,  \
                                 const grpc::ByteBuffer* request,       \
                                 grpc::ByteBuffer* response) override { \
    return Handle(context, "/service.MonitorService/" #Name, request,   \
                  response);                                            \
  }
  RECORD(AddSystemInfoMonitor)
  RECORD(AddAlarmInfoMonitor)
  RECORD(AddBasisCurrentMonitor)
  RECORD(AddMemoryCurrentMonitor)
  RECORD(AddDiskCurrentMonitor)
  RECORD(AddNetworkCurrentMonitor)
#undef RECORD
};

RecordingServer::RecordingServer(std::unique_ptr<State> state)
    : state_(std::move(state)) {}

std::unique_ptr<RecordingServer> RecordingServer::Start(
    const Options& options) {
  auto state = std::make_unique<State>();
  grpc::SslServerCredentialsOptions ssl(
      options.require_client_cert
          ? GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY
          : GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
  ssl.pem_root_certs = options.client_ca_pem;
  ssl.pem_key_cert_pairs.push_back({options.key_pem, options.cert_pem});
  grpc::ServerBuilder builder;
  // BuildAndStart writes the bound port to `state->port`, which is how a request for port 0 learns
  // its real number.
  builder.AddListeningPort("127.0.0.1:" + std::to_string(options.port),
                           grpc::SslServerCredentials(ssl), &state->port);
  builder.RegisterService(state.get());
  state->server = builder.BuildAndStart();
  if (!state->server || state->port == 0) {
    ADD_FAILURE() << "test server could not listen on port " << options.port;
    return nullptr;
  }
  return std::unique_ptr<RecordingServer>(
      new RecordingServer(std::move(state)));
}

RecordingServer::~RecordingServer() {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    // Calls that arrive from here on get the normal reply; parked ones would have nobody left to
    // finish them.
    state_->silent = false;
    for (grpc::ServerUnaryReactor* reactor : state_->held) {
      reactor->Finish(grpc::Status(grpc::StatusCode::CANCELLED, "stopping"));
    }
    state_->held.clear();
  }
  // Calls still open after two seconds are cancelled, so a slow client cannot hold up the end of a
  // test.
  state_->server->Shutdown(std::chrono::system_clock::now() +
                           std::chrono::seconds(2));
  state_->server->Wait();
}

int RecordingServer::port() const { return state_->port; }

std::string RecordingServer::address() const {
  return "127.0.0.1:" + std::to_string(state_->port);
}

void RecordingServer::SetReply(std::string bytes) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->reply = std::move(bytes);
}

void RecordingServer::SetSilent(bool silent) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->silent = silent;
}

// The count runs from the server's start, not from this call: with two requests already recorded,
// waiting for 2 returns at once and waiting for one more takes 3.
bool RecordingServer::WaitForRequests(size_t count, absl::Duration timeout) {
  std::unique_lock<std::mutex> lock(state_->mu);
  return state_->changed.wait_for(
      lock, absl::ToChronoMilliseconds(timeout),
      [&] { return state_->requests.size() >= count; });
}

std::vector<RecordingServer::Request> RecordingServer::Requests() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->requests;
}

size_t RecordingServer::Count(const std::string& method) const {
  const std::string path = "/service.MonitorService/" + method;
  std::lock_guard<std::mutex> lock(state_->mu);
  size_t n = 0;
  for (const Request& r : state_->requests) n += r.method == path;
  return n;
}

}  // namespace monitor::link::testing
