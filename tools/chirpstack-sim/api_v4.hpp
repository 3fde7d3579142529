#pragma once
// The simulator's ChirpStack v4 gRPC API (package api): devices with keys, activations and queues,
// device profiles, gateways and the login, with v4's authentication ("authorization: Bearer
// <token>": an API key or a login token), its status codes and messages (INTERNAL with a database
// text for duplicates, OK without an activation for a device that has none, UNAUTHENTICATED without
// a message for what a tenant's key cannot see). Every call is recorded for /sim/requests (path,
// authorization, the request as JSON, the gRPC status code) and logged with secrets masked.
#include <grpcpp/grpcpp.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "proto/api.grpc.pb.h"
#include "sim_state.hpp"

namespace kestor::sim {

// Who a call comes from: an admin (an admin API key or a user's login) or a tenant's API key.
struct Caller {
  bool admin = true;
  std::string tenant_id;
};

// What the services share: the state, the authentication and the request log.
class ApiCore {
 public:
  explicit ApiCore(SimState& state) : state(state) {}

  // The caller of a protected call, or UNAUTHENTICATED with v4's messages.
  grpc::Status Authenticate(const grpc::ServerContext& ctx, Caller& caller) const;
  // Records and logs one call.
  void Record(const grpc::ServerContext& ctx, const char* method, const google::protobuf::Message& request,
              const grpc::Status& status) const;
  // Runs a protected call: authenticate, fn(caller), record.
  template <typename Fn>
  grpc::Status Serve(grpc::ServerContext* ctx, const char* method, const google::protobuf::Message& request,
                     Fn&& fn) const {
    Caller caller;
    grpc::Status status = Authenticate(*ctx, caller);
    if (status.ok()) status = fn(caller);
    Record(*ctx, method, request, status);
    return status;
  }

  SimState& state;
};

class DeviceServiceV4 final : public api::DeviceService::Service {
 public:
  explicit DeviceServiceV4(ApiCore& core) : core_(core) {}
  grpc::Status Create(grpc::ServerContext* ctx, const api::CreateDeviceRequest* req,
                      google::protobuf::Empty* resp) override;
  grpc::Status Get(grpc::ServerContext* ctx, const api::GetDeviceRequest* req, api::GetDeviceResponse* resp) override;
  grpc::Status Update(grpc::ServerContext* ctx, const api::UpdateDeviceRequest* req,
                      google::protobuf::Empty* resp) override;
  grpc::Status Delete(grpc::ServerContext* ctx, const api::DeleteDeviceRequest* req,
                      google::protobuf::Empty* resp) override;
  grpc::Status CreateKeys(grpc::ServerContext* ctx, const api::CreateDeviceKeysRequest* req,
                          google::protobuf::Empty* resp) override;
  grpc::Status GetKeys(grpc::ServerContext* ctx, const api::GetDeviceKeysRequest* req,
                       api::GetDeviceKeysResponse* resp) override;
  grpc::Status UpdateKeys(grpc::ServerContext* ctx, const api::UpdateDeviceKeysRequest* req,
                          google::protobuf::Empty* resp) override;
  grpc::Status Activate(grpc::ServerContext* ctx, const api::ActivateDeviceRequest* req,
                        google::protobuf::Empty* resp) override;
  grpc::Status Deactivate(grpc::ServerContext* ctx, const api::DeactivateDeviceRequest* req,
                          google::protobuf::Empty* resp) override;
  grpc::Status GetActivation(grpc::ServerContext* ctx, const api::GetDeviceActivationRequest* req,
                             api::GetDeviceActivationResponse* resp) override;
  grpc::Status Enqueue(grpc::ServerContext* ctx, const api::EnqueueDeviceQueueItemRequest* req,
                       api::EnqueueDeviceQueueItemResponse* resp) override;
  grpc::Status FlushQueue(grpc::ServerContext* ctx, const api::FlushDeviceQueueRequest* req,
                          google::protobuf::Empty* resp) override;
  grpc::Status GetQueue(grpc::ServerContext* ctx, const api::GetDeviceQueueItemsRequest* req,
                        api::GetDeviceQueueItemsResponse* resp) override;

 private:
  // Checks of a request that come before its device's EUI is read; nullopt when they pass.
  using Checks = std::function<std::optional<grpc::Status>()>;
  // What a call does with the device (lower-case EUI), the state locked.
  using OnDevice = std::function<grpc::Status(const std::string& eui)>;
  // A protected call on one device: the checks, the EUI's hex, whether the caller may see the
  // device (unknown devices are hidden from a tenant's key), then fn.
  grpc::Status ServeDevice(grpc::ServerContext* ctx, const char* method, const google::protobuf::Message& request,
                           const std::string& dev_eui, const Checks& checks, const OnDevice& fn);

  ApiCore& core_;
};

class DeviceProfileServiceV4 final : public api::DeviceProfileService::Service {
 public:
  explicit DeviceProfileServiceV4(ApiCore& core) : core_(core) {}
  grpc::Status List(grpc::ServerContext* ctx, const api::ListDeviceProfilesRequest* req,
                    api::ListDeviceProfilesResponse* resp) override;

 private:
  ApiCore& core_;
};

class GatewayServiceV4 final : public api::GatewayService::Service {
 public:
  explicit GatewayServiceV4(ApiCore& core) : core_(core) {}
  grpc::Status Create(grpc::ServerContext* ctx, const api::CreateGatewayRequest* req,
                      google::protobuf::Empty* resp) override;
  grpc::Status Get(grpc::ServerContext* ctx, const api::GetGatewayRequest* req, api::GetGatewayResponse* resp) override;

 private:
  ApiCore& core_;
};

class InternalServiceV4 final : public api::InternalService::Service {
 public:
  explicit InternalServiceV4(ApiCore& core) : core_(core) {}
  grpc::Status Login(grpc::ServerContext* ctx, const api::LoginRequest* req, api::LoginResponse* resp) override;

 private:
  ApiCore& core_;
};

// The four services on one state, to register on a server.
class ApiV4 {
 public:
  explicit ApiV4(SimState& state)
      : core_(state), devices_(core_), profiles_(core_), gateways_(core_), internal_(core_) {}
  void Register(grpc::ServerBuilder& builder);

 private:
  ApiCore core_;
  DeviceServiceV4 devices_;
  DeviceProfileServiceV4 profiles_;
  GatewayServiceV4 gateways_;
  InternalServiceV4 internal_;
};

// A v4 session in the state's terms (ns::DeviceActivation and the AppSKey beside it) and back.
// Hex members: "" is zeros (v4's rule); a malformed one gives its parse error in `err`.
bool SessionFromApi(const api::DeviceActivation& msg, ns::DeviceActivation& session, std::string& app_s_key,
                    std::string& err);
api::DeviceActivation SessionToApi(const std::string& dev_eui, const ns::DeviceActivation& session,
                                   const std::string& app_s_key);

// The hex crate's verdict on a text of `bytes` bytes ("" = zeros): "" when it parses, else
// "Odd number of digits", "Invalid string length" or "Invalid character 'x' at position 3".
std::string HexError(const std::string& text, std::size_t bytes);

}  // namespace kestor::sim
