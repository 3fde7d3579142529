/*
 * Calls the ChirpStack API over one gRPC channel that all the service stubs share. The device,
 * profile and gateway methods fill a request and hand it to Unary, which goes through Call for the
 * bearer token, deadline and cancellation. Call gets that token from Token: a configured API token
 * as it is, otherwise a login token kept until its renewal time and replaced early when the server
 * refuses it. The login state is shared between threads under mu_, while the network calls
 * themselves run without that lock.
 */
#include "chirpstack/api_client.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <climits>

#include "chirpstack/grpc_client.hpp"
#include "util/codec.hpp"
#include "util/log.hpp"
#include "util/url.hpp"

namespace kestor::chirpstack {

using Clock = std::chrono::system_clock;

// Reads the "exp" claim from the middle part of a compact token, in seconds since the epoch. The
// signature is not checked: the result only times the renewal. A text without two dots, a payload
// that does not decode, or a missing or non-numeric claim gives nullopt, for which
// TokenRenewalTime assumes a lifetime.
std::optional<std::int64_t> JwtExpiry(std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = token.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  auto claims = Base64UrlDecode(token.substr(first + 1, second - first - 1));
  if (!claims) return std::nullopt;
  const auto doc = nlohmann::json::parse(claims->begin(), claims->end(), nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  const auto exp = doc.find("exp");
  if (exp == doc.end() || !exp->is_number()) return std::nullopt;
  if (exp->is_number_float()) {
    const double d = exp->get<double>();
    // The bound keeps the cast to a 64-bit integer defined, and the negated form turns NaN away
    // too. A fraction is cut off: 1700.9 becomes 1700.
    if (!(d >= 0 && d < 0x1p62)) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  if (exp->is_number_unsigned()) {
    const auto u = exp->get<std::uint64_t>();
    // INT64_MAX / 2 is 2^62 - 1, so integers and floats are accepted up to the same limit.
    if (u > static_cast<std::uint64_t>(INT64_MAX / 2)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  return exp->get<std::int64_t>();
}

// Renews a quarter of the lifetime before expiry, but at most one hour before. A token of 24 h is
// renewed after 23 h; one of 10 min has a margin of 2.5 min and is renewed after 7.5 min.
Clock::time_point TokenRenewalTime(Clock::time_point issued, std::optional<std::int64_t> expiry) {
  using namespace std::chrono_literals;
  const Clock::time_point expires =
      expiry ? Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(*expiry)))
             : issued + 24h;
  // A token already expired when issued, as when the two clocks differ, gets lifetime and margin
  // zero. Its renewal time is then in the past, so the next Token call logs in again.
  const auto lifetime = std::max(expires - issued, Clock::duration::zero());
  const auto margin = std::min<Clock::duration>(lifetime / 4, 1h);
  return expires - margin;
}

// Turns a duration into a fixed point in time, so that waiting for a login, the login itself and a
// second attempt all draw on the same allowance. The context is kept as a pointer and must outlive
// the calls made with this limit.
CallLimit CallLimit::In(std::chrono::nanoseconds limit, const Context* ctx) {
  return CallLimit{Clock::now() + std::chrono::duration_cast<Clock::duration>(limit), ctx};
}

// Keeps the server's own message as the detail, which NotFoundOrHidden needs to tell two kinds of
// UNAUTHENTICATED apart.
Error ApiError(const grpc::Status& status) { return GrpcError(status).WithDetail(status.error_message()); }

// True for NOT_FOUND, and for UNAUTHENTICATED with an empty message, which is taken as a record
// the server will not show. UNAUTHENTICATED with a message is a real refusal of the credentials
// and gives false.
bool NotFoundOrHidden(const Error& err) {
  if (err.Has(ErrorKind::kGrpcStatus, static_cast<int>(grpc::StatusCode::NOT_FOUND))) return true;
  const Error* found = err.Find(ErrorKind::kGrpcStatus);
  return found != nullptr && found->Code() == static_cast<int>(grpc::StatusCode::UNAUTHENTICATED) &&
         found->Detail().empty();
}

// Fails only when the URL gives no gRPC target. No connection is awaited here; that is left to
// Connect, WaitReady or the first call.
Result<std::shared_ptr<ApiClient>> ApiClient::New(std::string_view server_url, ApiCredentials credentials) {
  auto target = GrpcTargetOf(server_url);
  if (!target) return Fail(target.error());
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);  // as the v3 network server's channel
  // Kept open between calls, however far apart: a downlink must not wait for a new connection.
  args.SetInt(GRPC_ARG_CLIENT_IDLE_TIMEOUT_MS, INT_MAX);
  // A server that was away is found again within the daemon's usual 10 s.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 1000);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 10000);
  const auto channel_credentials =
      target->tls ? grpc::SslCredentials(grpc::SslCredentialsOptions()) : grpc::InsecureChannelCredentials();
  auto channel = grpc::CreateCustomChannel(target->address, channel_credentials, args);
  return std::shared_ptr<ApiClient>(new ApiClient(target->address, std::move(channel), std::move(credentials)));
}

// Members are initialised in the order the class declares them, so channel_ must stay declared
// before the stubs built from it.
ApiClient::ApiClient(std::string address, std::shared_ptr<grpc::Channel> channel, ApiCredentials credentials)
    : address_(std::move(address)),
      channel_(std::move(channel)),
      devices_(api::DeviceService::NewStub(channel_)),
      profiles_(api::DeviceProfileService::NewStub(channel_)),
      gateways_(api::GatewayService::NewStub(channel_)),
      internal_(api::InternalService::NewStub(channel_)),
      credentials_(std::move(credentials)) {}

Status ApiClient::Connect(Clock::time_point deadline) {
  log::Infof("Connecting to Chirpstack grpc: '{}'", address_);
  return WaitReady(deadline);
}

// GetState(true) also asks an idle channel to start connecting; without that the wait could pass
// with nothing under way. The state is read again after the wait, so the error can name it.
Status ApiClient::WaitReady(Clock::time_point deadline) {
  if (channel_->GetState(true) == GRPC_CHANNEL_READY) return {};
  channel_->WaitForConnected(deadline);
  const grpc_connectivity_state state = channel_->GetState(false);
  if (state == GRPC_CHANNEL_READY) return {};
  return Fail(fmt::format("failed to connect ({})", ChannelStateName(state)), ErrorKind::kGrpcStatus,
              static_cast<int>(grpc::StatusCode::UNAVAILABLE));
}

std::uint64_t ApiClient::Logins() const {
  MutexLock lock(mu_);
  return logins_;
}

// Runs without mu_ held, since it blocks on the network. It logs its own failures, and an OK reply
// with an empty token counts as one.
Result<std::string> ApiClient::Login(const CallLimit& limit) {
  grpc::ClientContext call;
  call.set_deadline(limit.deadline);
  std::optional<OnDone> cancel;
  if (limit.ctx != nullptr) cancel.emplace(*limit.ctx, [&call] { call.TryCancel(); });
  api::LoginRequest req;
  req.set_email(credentials_.username);
  req.set_password(credentials_.password);
  api::LoginResponse resp;
  const grpc::Status status = internal_->Login(&call, req, &resp);
  if (!status.ok()) {
    const Error err = ApiError(status);
    log::With("error", err).Error("Error on chirpstack login");
    return Fail(Error::Wrap("failed to login to loraserver: %w", err));
  }
  if (resp.jwt().empty()) {
    const Error err("the login reply carries no token");
    log::With("error", err).Error("Error on chirpstack login");
    return Fail(Error::Wrap("failed to login to loraserver: %w", err));
  }
  return resp.jwt();
}

// `stale` is a token the server has just refused, or empty. A cached token equal to it is not
// handed out again, but if another caller has replaced it meanwhile, the new one is returned
// without a further login.
Result<std::string> ApiClient::Token(const CallLimit& limit, const std::string& stale) {
  if (!credentials_.api_token.empty()) return credentials_.api_token;
  {
    MutexLock lock(mu_);
    // One login at a time: a caller that finds one under way waits for its token.
    const bool free = login_done_.wait_until(lock, limit.deadline, [&]() REQUIRES(mu_) { return !logging_in_; });
    if (!free)
      return Fail("rpc error: code = DeadlineExceeded desc = waiting for the login", ErrorKind::kGrpcStatus,
                  static_cast<int>(grpc::StatusCode::DEADLINE_EXCEEDED));
    if (!token_.empty() && token_ != stale && Clock::now() < renew_at_) return token_;
    // Set under the lock before it is released, so other callers wait instead of logging in as
    // well.
    logging_in_ = true;
  }
  auto jwt = Login(limit);
  const auto now = Clock::now();
  MutexLock lock(mu_);
  // Cleared and announced before the result is looked at: after a failed login, one of the waiting
  // callers must be able to try for itself rather than wait until its deadline.
  logging_in_ = false;
  login_done_.notify_all();
  if (!jwt) return Fail(jwt.error());
  token_ = *jwt;
  renew_at_ = TokenRenewalTime(now, JwtExpiry(token_));
  ++logins_;
  log::Debug("Logged in to Chirpstack");
  return token_;
}

// Runs `invoke` at most twice, so it must be repeatable. Only a refused login token leads to the
// second run; a timeout or other error is returned at once, as the server may already have acted
// on the request.
Status ApiClient::Call(std::string_view what, const CallLimit& limit,
                       const std::function<grpc::Status(grpc::ClientContext&)>& invoke) {
  std::string refused;
  for (int attempt = 0;; ++attempt) {
    auto token = Token(limit, refused);
    if (!token) return Fail(token.error());
    // A gRPC client context serves a single call, so each attempt makes its own.
    grpc::ClientContext call;
    call.set_deadline(limit.deadline);
    call.AddMetadata("authorization", "Bearer " + *token);
    std::optional<OnDone> cancel;  // declared after the context: it goes first
    if (limit.ctx != nullptr) cancel.emplace(*limit.ctx, [&call] { call.TryCancel(); });
    const grpc::Status status = invoke(call);
    if (status.ok()) return {};
    // A login token the server no longer takes (its secret changed, the user's session ended):
    // one new login, one more try. An API key is what it is; a refusal of it stands.
    if (status.error_code() == grpc::StatusCode::UNAUTHENTICATED && credentials_.api_token.empty() && attempt == 0) {
      log::With("call", what)
          .With("error", ApiError(status))
          .Info("Chirpstack refused the login token, logging in again");
      // Makes the next Token call pass over this token, even if its renewal time is still ahead.
      refused = *token;
      continue;
    }
    return Fail(ApiError(status));
  }
}

// Call is synchronous, so the lambda can safely refer to the local reply and the caller's request.
// The reply is returned only after an OK status.
template <typename Stub, typename Req, typename Resp>
Result<Resp> ApiClient::Unary(std::string_view what, const CallLimit& limit, Stub& stub,
                              grpc::Status (Stub::*method)(grpc::ClientContext*, const Req&, Resp*), const Req& req) {
  Resp resp;
  auto st = Call(what, limit, [&](grpc::ClientContext& c) { return (stub.*method)(&c, req, &resp); });
  if (!st) return Fail(st.error());
  return resp;
}

namespace {

// Drops the empty message of calls whose only result is success or failure.
[[nodiscard]] Status Done(const Result<google::protobuf::Empty>& r) {
  if (!r) return Fail(r.error());
  return {};
}

}  // namespace

Result<api::GetDeviceResponse> ApiClient::GetDevice(const std::string& dev_eui, const CallLimit& limit) {
  api::GetDeviceRequest req;
  req.set_dev_eui(dev_eui);
  return Unary("DeviceService/Get", limit, *devices_, &api::DeviceService::Stub::Get, req);
}

Status ApiClient::CreateDevice(const api::Device& device, const CallLimit& limit) {
  api::CreateDeviceRequest req;
  *req.mutable_device() = device;
  return Done(Unary("DeviceService/Create", limit, *devices_, &api::DeviceService::Stub::Create, req));
}

Status ApiClient::UpdateDevice(const api::Device& device, const CallLimit& limit) {
  api::UpdateDeviceRequest req;
  *req.mutable_device() = device;
  return Done(Unary("DeviceService/Update", limit, *devices_, &api::DeviceService::Stub::Update, req));
}

Result<api::GetDeviceKeysResponse> ApiClient::GetKeys(const std::string& dev_eui, const CallLimit& limit) {
  api::GetDeviceKeysRequest req;
  req.set_dev_eui(dev_eui);
  return Unary("DeviceService/GetKeys", limit, *devices_, &api::DeviceService::Stub::GetKeys, req);
}

Status ApiClient::CreateKeys(const api::DeviceKeys& keys, const CallLimit& limit) {
  api::CreateDeviceKeysRequest req;
  *req.mutable_device_keys() = keys;
  return Done(Unary("DeviceService/CreateKeys", limit, *devices_, &api::DeviceService::Stub::CreateKeys, req));
}

// There is no fallback between CreateKeys and UpdateKeys; the caller has to know whether the
// device already has keys.
Status ApiClient::UpdateKeys(const api::DeviceKeys& keys, const CallLimit& limit) {
  api::UpdateDeviceKeysRequest req;
  *req.mutable_device_keys() = keys;
  return Done(Unary("DeviceService/UpdateKeys", limit, *devices_, &api::DeviceService::Stub::UpdateKeys, req));
}

// `limit_rows` caps the rows in the reply, while `limit` bounds the call's time. No offset is
// sent, so the list starts at the first row and may be cut short.
Result<api::ListDeviceProfilesResponse> ApiClient::ListDeviceProfiles(const std::string& tenant_id,
                                                                      std::uint32_t limit_rows,
                                                                      const CallLimit& limit) {
  api::ListDeviceProfilesRequest req;
  req.set_tenant_id(tenant_id);
  req.set_limit(limit_rows);
  return Unary("DeviceProfileService/List", limit, *profiles_, &api::DeviceProfileService::Stub::List, req);
}

Result<api::GetDeviceActivationResponse> ApiClient::GetActivation(const std::string& dev_eui, const CallLimit& limit) {
  api::GetDeviceActivationRequest req;
  req.set_dev_eui(dev_eui);
  return Unary("DeviceService/GetActivation", limit, *devices_, &api::DeviceService::Stub::GetActivation, req);
}

Status ApiClient::Activate(const api::DeviceActivation& activation, const CallLimit& limit) {
  api::ActivateDeviceRequest req;
  *req.mutable_device_activation() = activation;
  return Done(Unary("DeviceService/Activate", limit, *devices_, &api::DeviceService::Stub::Activate, req));
}

// Returns the id the server gave the queued item. The flush flag travels in the same request as
// the item, so no separate call is needed.
Result<std::string> ApiClient::Enqueue(const api::DeviceQueueItem& item, const CallLimit& limit, bool flush) {
  api::EnqueueDeviceQueueItemRequest req;
  *req.mutable_queue_item() = item;
  req.set_flush_queue(flush);
  auto resp = Unary("DeviceService/Enqueue", limit, *devices_, &api::DeviceService::Stub::Enqueue, req);
  if (!resp) return Fail(resp.error());
  return resp->id();
}

// An error comes back with its gRPC status and detail, so NotFoundOrHidden can tell an absent
// gateway from a failed call.
Result<api::GetGatewayResponse> ApiClient::GetGateway(const std::string& gateway_id, const CallLimit& limit) {
  api::GetGatewayRequest req;
  req.set_gateway_id(gateway_id);
  return Unary("GatewayService/Get", limit, *gateways_, &api::GatewayService::Stub::Get, req);
}

Status ApiClient::CreateGateway(const api::Gateway& gateway, const CallLimit& limit) {
  api::CreateGatewayRequest req;
  *req.mutable_gateway() = gateway;
  return Done(Unary("GatewayService/Create", limit, *gateways_, &api::GatewayService::Stub::Create, req));
}

}  // namespace kestor::chirpstack
