#pragma once
// Client of the ChirpStack v3 network server's gRPC API (ns.NetworkServerService), plaintext on
// port 8000 of the application server's host. The stub is safe for concurrent calls; the channel
// closes when the last holder of the client lets it go.
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "proto/ns.grpc.pb.h"
#include "util/error.hpp"

namespace kestor::chirpstack {

inline constexpr int kNetworkServerPort = 8000;
inline constexpr std::chrono::seconds kGrpcDialTimeout{5};

struct NetworkGrpcClient {
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<ns::NetworkServerService::Stub> stub;
};

// "host:8000" for the host of a server URL (its port dropped), or
// "failed to parse chirpstack server url '%s': %w".
[[nodiscard]] Result<std::string> NetworkGrpcAddress(std::string_view server_url);

// Logs "Connecting to Chirpstack grpc: '<address>'", dials without transport security and waits
// up to 5 s for the connection to be ready. Errors: the URL parse error as above, or
// "failed to connect (<STATE>)" with the channel state as gRPC names it ("TRANSIENT_FAILURE").
[[nodiscard]] Result<std::unique_ptr<NetworkGrpcClient>> NewNetworkGrpcClient(std::string_view server_url);

// gRPC's name of a channel state ("IDLE", "CONNECTING", "READY", "TRANSIENT_FAILURE", "SHUTDOWN").
std::string_view ChannelStateName(grpc_connectivity_state state);

// A failed call as an Error: kind kGrpcStatus, code the grpc::StatusCode, text
// "rpc error: code = <Name> desc = <message>".
Error GrpcError(const grpc::Status& status);
// gRPC's name of a status code ("NotFound", "Unavailable", …).
std::string_view GrpcCodeName(grpc::StatusCode code);

}  // namespace kestor::chirpstack
