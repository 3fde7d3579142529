/*
 * Serves three gRPC calls that read, set and remove device activations in the shared SimState.
 * Requests carry the EUI as raw bytes while the state maps are keyed by its hex text, so each call
 * converts it first. The maps are touched only under state_.mu, and the success log and status
 * follow once the lock is released. ActivateDevice needs the device to be in state_.devices
 * already, and it resets the downlink queue and counter that the REST queue route uses.
 */
#include "ns_api.hpp"

#include "util/codec.hpp"
#include "util/log.hpp"

namespace kestor::sim {
namespace {
// The REST routes store devices under lower-case EUI text, so this must give the same form for
// lookups to match; 8 bytes become 16 digits.
std::string EuiText(const std::string& bytes) { return HexEncode(AsBytes(bytes)); }
}  // namespace

grpc::Status NetworkServer::GetDeviceActivation(grpc::ServerContext*, const ns::GetDeviceActivationRequest* req,
                                                ns::GetDeviceActivationResponse* resp) {
  const std::string eui = EuiText(req->dev_eui());
  // Carries the lookup result out of the locked block, so logging and the status need no lock.
  bool found = false;
  {
    std::lock_guard lock(state_.mu);
    auto it = state_.activations.find(eui);
    if (it != state_.activations.end()) {
      *resp->mutable_device_activation() = it->second;
      found = true;
    }
  }
  log::With("devEUI", eui).With("found", found).Info("gRPC GetDeviceActivation");
  if (!found) return grpc::Status(grpc::StatusCode::NOT_FOUND, "object does not exist");
  return grpc::Status::OK;
}

grpc::Status NetworkServer::ActivateDevice(grpc::ServerContext*, const ns::ActivateDeviceRequest* req,
                                           google::protobuf::Empty*) {
  // An unset message field reads as a default instance, so without this test a missing activation
  // would go on as one with an empty EUI.
  if (!req->has_device_activation()) {
    log::Warn("gRPC ActivateDevice without device_activation");
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "device_activation must not be nil");
  }
  // A copy, because the request is const and the fields are resized below.
  ns::DeviceActivation a = req->device_activation();
  const std::string eui = EuiText(a.dev_eui());
  {
    std::lock_guard lock(state_.mu);
    auto dev = state_.devices.find(eui);
    if (dev == state_.devices.end()) {
      log::With("devEUI", eui).Warn("gRPC ActivateDevice for an unknown device");
      return grpc::Status(grpc::StatusCode::NOT_FOUND, "object does not exist");
    }
    // Byte fields are padded or cut to their sizes; the stored flag is the request's OR the device's.
    auto fit = [](std::string s, std::size_t n) {
      s.resize(n, '\0');
      return s;
    };
    // A 3-byte address gains one zero byte at its end; a 20-byte key loses its last four.
    a.set_dev_addr(fit(a.dev_addr(), 4));
    a.set_s_nwk_s_int_key(fit(a.s_nwk_s_int_key(), 16));
    a.set_f_nwk_s_int_key(fit(a.f_nwk_s_int_key(), 16));
    a.set_nwk_s_enc_key(fit(a.nwk_s_enc_key(), 16));
    a.set_skip_f_cnt_check(a.skip_f_cnt_check() || dev->second.value("skipFCntCheck", false));
    state_.activations[eui] = a;
    state_.queues.erase(eui);  // activation flushes the device queue
    // The next queued downlink takes this value: with aFCntDown 7 the first item gets fCnt 7, the
    // second 8. Written under the same lock as the activation, so no queue request sees the new
    // session with the old counter.
    state_.next_f_cnt[eui] = a.a_f_cnt_down();
  }
  log::With("devEUI", eui)
      .With("devAddr", HexEncode(AsBytes(a.dev_addr())))
      .With("fCntUp", a.f_cnt_up())
      .With("nFCntDown", a.n_f_cnt_down())
      .With("aFCntDown", a.a_f_cnt_down())
      .Info("gRPC ActivateDevice");
  return grpc::Status::OK;
}

grpc::Status NetworkServer::DeactivateDevice(grpc::ServerContext*, const ns::DeactivateDeviceRequest* req,
                                             google::protobuf::Empty*) {
  const std::string eui = EuiText(req->dev_eui());
  std::size_t n = 0;
  {
    std::lock_guard lock(state_.mu);
    // The erase count, 0 or 1, decides the status later; the queue is dropped in either case.
    n = state_.activations.erase(eui);
    state_.queues.erase(eui);
  }
  log::With("devEUI", eui).Info("gRPC DeactivateDevice");
  if (n == 0) return grpc::Status(grpc::StatusCode::NOT_FOUND, "object does not exist");
  return grpc::Status::OK;
}

}  // namespace kestor::sim
