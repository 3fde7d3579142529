#pragma once
// Client of ChirpStack v4's gRPC API (package api) at `chirpstack.server`. One channel, made at
// start and kept open for the daemon's lifetime, carries every call: provisioning, activation sync
// and downlinks. Every call sends "authorization: Bearer <token>": the configured API key, or,
// without one, the token of an InternalService/Login with the configured user. That token is kept,
// renewed before it runs out, and renewed once more when a call is refused as UNAUTHENTICATED
// (the call is then made once more with the new token).
//
// Thread-safe: the stubs are, and the token is kept under one mutex that is never held across a
// call; concurrent callers that need a login wait for the one under way instead of making another.
// Failures are values of kind kGrpcStatus with the grpc::StatusCode as code, the text
// "rpc error: code = <Name> desc = <message>" and the server's message as Detail(). Neither the
// token nor the password ever reaches an error text or a log line.
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "proto/api.grpc.pb.h"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/mutex.hpp"

namespace kestor::chirpstack {

// The server is `chirpstack.server` as GrpcTargetOf (util/url.hpp) reads it.
struct ApiCredentials {
  std::string api_token;  // sent as it is when not empty
  std::string username;   // else InternalService/Login with these
  std::string password;
};

// The expiry ("exp", seconds since the epoch) of a JWT, when its claims say one.
std::optional<std::int64_t> JwtExpiry(std::string_view token);

// When a login token is renewed: a quarter of its lifetime before it runs out, at most an hour
// before. A token without expiry is taken to last 24 hours.
std::chrono::system_clock::time_point TokenRenewalTime(std::chrono::system_clock::time_point issued,
                                                       std::optional<std::int64_t> expiry);

// The time limit of one call, and the context whose end cancels it.
struct CallLimit {
  std::chrono::system_clock::time_point deadline;
  const Context* ctx = nullptr;  // none: only the deadline ends the call

  static CallLimit In(std::chrono::nanoseconds limit, const Context* ctx = nullptr);
};

// An error of a failed call as GrpcError gives it, with the server's message as Detail().
Error ApiError(const grpc::Status& status);
// True for a lookup that found nothing this token can see: NOT_FOUND, or UNAUTHENTICATED without a
// message (what v4 answers a tenant's API key for an object that does not exist).
bool NotFoundOrHidden(const Error& err);

class ApiClient {
 public:
  // The channel is made here and connects in the background.
  [[nodiscard]] static Result<std::shared_ptr<ApiClient>> New(std::string_view server_url, ApiCredentials credentials);

  const std::string& Address() const { return address_; }

  // Logs "Connecting to Chirpstack grpc: '<address>'" and waits until the channel is ready, at
  // most until the deadline. Error "failed to connect (<STATE>)" (kind kGrpcStatus, UNAVAILABLE).
  [[nodiscard]] Status Connect(std::chrono::system_clock::time_point deadline);
  // The same without the log line, and at once when the channel is ready already.
  [[nodiscard]] Status WaitReady(std::chrono::system_clock::time_point deadline);

  [[nodiscard]] Result<api::GetDeviceResponse> GetDevice(const std::string& dev_eui, const CallLimit& limit);
  [[nodiscard]] Status CreateDevice(const api::Device& device, const CallLimit& limit);
  [[nodiscard]] Status UpdateDevice(const api::Device& device, const CallLimit& limit);
  [[nodiscard]] Result<api::GetDeviceKeysResponse> GetKeys(const std::string& dev_eui, const CallLimit& limit);
  [[nodiscard]] Status CreateKeys(const api::DeviceKeys& keys, const CallLimit& limit);
  [[nodiscard]] Status UpdateKeys(const api::DeviceKeys& keys, const CallLimit& limit);
  [[nodiscard]] Result<api::ListDeviceProfilesResponse> ListDeviceProfiles(const std::string& tenant_id,
                                                                           std::uint32_t limit_rows,
                                                                           const CallLimit& limit);
  [[nodiscard]] Result<api::GetDeviceActivationResponse> GetActivation(const std::string& dev_eui,
                                                                       const CallLimit& limit);
  [[nodiscard]] Status Activate(const api::DeviceActivation& activation, const CallLimit& limit);
  // The new queue item's id. `flush`: the device's queue is emptied first (flush_queue).
  [[nodiscard]] Result<std::string> Enqueue(const api::DeviceQueueItem& item, const CallLimit& limit,
                                            bool flush = false);
  [[nodiscard]] Result<api::GetGatewayResponse> GetGateway(const std::string& gateway_id, const CallLimit& limit);
  [[nodiscard]] Status CreateGateway(const api::Gateway& gateway, const CallLimit& limit);

  // How many logins this client has made (for the status and tests).
  std::uint64_t Logins() const;

  ApiClient(const ApiClient&) = delete;
  ApiClient& operator=(const ApiClient&) = delete;

 private:
  ApiClient(std::string address, std::shared_ptr<grpc::Channel> channel, ApiCredentials credentials);

  // One call made with the current token; on UNAUTHENTICATED with a login token, one login and one
  // more call. `invoke` makes the call on a prepared context.
  [[nodiscard]] Status Call(std::string_view what, const CallLimit& limit,
                            const std::function<grpc::Status(grpc::ClientContext&)>& invoke);
  // The token to send: the API key, or a login token that is not due for renewal (logging in when
  // needed). `stale`: a token the server refused, which must not be given out again.
  // Call with a request and a reply of the stub's method.
  template <typename Stub, typename Req, typename Resp>
  [[nodiscard]] Result<Resp> Unary(std::string_view what, const CallLimit& limit, Stub& stub,
                                   grpc::Status (Stub::*method)(grpc::ClientContext*, const Req&, Resp*),
                                   const Req& req);
  [[nodiscard]] Result<std::string> Token(const CallLimit& limit, const std::string& stale);
  [[nodiscard]] Result<std::string> Login(const CallLimit& limit);

  const std::string address_;
  const std::shared_ptr<grpc::Channel> channel_;
  const std::unique_ptr<api::DeviceService::Stub> devices_;
  const std::unique_ptr<api::DeviceProfileService::Stub> profiles_;
  const std::unique_ptr<api::GatewayService::Stub> gateways_;
  const std::unique_ptr<api::InternalService::Stub> internal_;
  const ApiCredentials credentials_;

  mutable Mutex mu_;
  std::condition_variable_any login_done_;
  std::string token_ GUARDED_BY(mu_);  // the login token; empty: none yet
  std::chrono::system_clock::time_point renew_at_ GUARDED_BY(mu_);
  bool logging_in_ GUARDED_BY(mu_) = false;
  std::uint64_t logins_ GUARDED_BY(mu_) = 0;
};

}  // namespace kestor::chirpstack
