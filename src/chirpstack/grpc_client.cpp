/*
 * Opens a plaintext gRPC channel to the network server and turns gRPC states and statuses into the
 * daemon's own errors. The address comes from the server URL's host, and the client is handed out
 * only once its channel is READY, so a caller gets either a connected client or an error. Channel
 * states and status codes are put into words by two lookup functions.
 */
#include "chirpstack/grpc_client.hpp"

#include <fmt/format.h>

#include "chirpstack/rest_client.hpp"
#include "util/log.hpp"

namespace kestor::chirpstack {

std::string_view ChannelStateName(grpc_connectivity_state state) {
  switch (state) {
    case GRPC_CHANNEL_IDLE: return "IDLE";
    case GRPC_CHANNEL_CONNECTING: return "CONNECTING";
    case GRPC_CHANNEL_READY: return "READY";
    case GRPC_CHANNEL_TRANSIENT_FAILURE: return "TRANSIENT_FAILURE";
    case GRPC_CHANNEL_SHUTDOWN: return "SHUTDOWN";
  }
  // Reached only by a value outside the five enumerators.
  return "INVALID_STATE";
}

std::string_view GrpcCodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "Canceled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    // Covers numbers outside the list, so such a code reads the same as UNKNOWN.
    default: return "Unknown";
  }
}

Error GrpcError(const grpc::Status& status) {
  // NOT_FOUND with message "no device" gives "rpc error: code = NotFound desc = no device" and
  // code 5.
  return Error(fmt::format("rpc error: code = {} desc = {}", GrpcCodeName(status.error_code()), status.error_message()),
               ErrorKind::kGrpcStatus, static_cast<int>(status.error_code()));
}

[[nodiscard]] Result<std::string> NetworkGrpcAddress(std::string_view server_url) {
  auto url = ParseServerUrl(server_url);
  // fmt leaves %w alone; Error::Wrap needs it as the place for the cause.
  if (!url)
    return Fail(Error::Wrap(fmt::format("failed to parse chirpstack server url '{}': %w", server_url), url.error()));
  // The host with its port dropped; an IPv6 literal keeps its brackets so the port stays separable.
  return fmt::format("{}:{}", url->host, kNetworkServerPort);
}

[[nodiscard]] Result<std::unique_ptr<NetworkGrpcClient>> NewNetworkGrpcClient(std::string_view server_url) {
  auto address = NetworkGrpcAddress(server_url);
  if (!address) return Fail(address.error());
  log::Infof("Connecting to Chirpstack grpc: '{}'", *address);

  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);  // the network server sits beside the daemon
  auto channel = grpc::CreateCustomChannel(*address, grpc::InsecureChannelCredentials(), args);
  const auto deadline = std::chrono::system_clock::now() + kGrpcDialTimeout;
  // The channel is created lazily, so this wait is what starts the connection. Its result can be
  // ignored because the state read next decides.
  channel->WaitForConnected(deadline);
  const grpc_connectivity_state state = channel->GetState(false);
  if (state != GRPC_CHANNEL_READY) {
    return Fail(fmt::format("failed to connect ({})", ChannelStateName(state)), ErrorKind::kGrpcStatus,
                static_cast<int>(grpc::StatusCode::UNAVAILABLE));
  }
  auto client = std::make_unique<NetworkGrpcClient>();
  // The stub takes its share of the channel before the pointer is moved away below.
  client->stub = ns::NetworkServerService::NewStub(channel);
  client->channel = std::move(channel);
  return client;
}

}  // namespace kestor::chirpstack
