/*
 * Declares the synchronous gRPC service that answers activation calls from the shared SimState.
 * gRPC may run its handlers on several threads at once, so each takes the state's mutex around its
 * map accesses.
 */
#pragma once
// The simulator's network-server gRPC API (ns.NetworkServerService).
#include "proto/ns.grpc.pb.h"
#include "sim_state.hpp"

namespace kestor::sim {

class NetworkServer final : public ns::NetworkServerService::Service {
 public:
  explicit NetworkServer(SimState& state) : state_(state) {}

  grpc::Status GetDeviceActivation(grpc::ServerContext* ctx, const ns::GetDeviceActivationRequest* req,
                                   ns::GetDeviceActivationResponse* resp) override;
  grpc::Status ActivateDevice(grpc::ServerContext* ctx, const ns::ActivateDeviceRequest* req,
                              google::protobuf::Empty* resp) override;
  grpc::Status DeactivateDevice(grpc::ServerContext* ctx, const ns::DeactivateDeviceRequest* req,
                                google::protobuf::Empty* resp) override;

 private:
  // Not owned: the state must outlive this service.
  SimState& state_;
};

}  // namespace kestor::sim
