/*
 * Brings a table of device activations and a network server into line over gRPC, one mapping at a
 * time. An activation the server has is stored in the table; when the server answers NOT_FOUND,
 * the one kept in the table is sent back to it. Other errors are logged and remembered while the
 * loop goes on with the next mapping. The end of the context stops the run early, both between
 * mappings and inside a call.
 */
#include "provisioning/activation_sync.hpp"

#include <fmt/format.h>

#include "util/codec.hpp"
#include "util/log.hpp"

namespace kestor::provisioning {
namespace {

// Protobuf's C++ bytes fields are std::string; copying by iterators here and in Text keeps NUL
// bytes.
std::vector<std::uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }
std::string Text(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

// The mask has the same length for every key, so a log line tells whether a key is present but not
// how long it is.
std::string Masked(const std::vector<std::uint8_t>& key) { return key.empty() ? "" : "******"; }

// A gRPC call context with the deadline, cancelled when ctx ends.
struct CallContext {
  // Declared before `cancel` and so destroyed after it, because the callback held there uses this
  // context. A ClientContext serves a single RPC, hence a new CallContext in each method.
  grpc::ClientContext grpc;
  std::optional<OnDone> cancel;
  CallContext(const Context& ctx, ActivationServer::Deadline deadline) {
    grpc.set_deadline(deadline);
    // The callback captures `this`, so a CallContext has to stay where it was built until the call
    // returns.
    cancel.emplace(ctx, [this] { grpc.TryCancel(); });
  }
};

}  // namespace

// Leaves app_s_key at its default, as it is not among the fields read from the message.
DeviceActivation FromProto(const ns::DeviceActivation& msg) {
  DeviceActivation a;
  a.dev_eui = Bytes(msg.dev_eui());
  a.dev_addr = Bytes(msg.dev_addr());
  a.s_nwk_s_int_key = Bytes(msg.s_nwk_s_int_key());
  a.f_nwk_s_int_key = Bytes(msg.f_nwk_s_int_key());
  a.nwk_s_enc_key = Bytes(msg.nwk_s_enc_key());
  a.f_cnt_up = msg.f_cnt_up();
  a.n_f_cnt_down = msg.n_f_cnt_down();
  a.a_f_cnt_down = msg.a_f_cnt_down();
  a.skip_f_cnt_check = msg.skip_f_cnt_check();
  return a;
}

// Carries the same fields as FromProto in the other direction, frame counters included; an
// app_s_key in the activation is not sent.
ns::DeviceActivation ToProto(const DeviceActivation& a) {
  ns::DeviceActivation msg;
  msg.set_dev_eui(Text(a.dev_eui));
  msg.set_dev_addr(Text(a.dev_addr));
  msg.set_s_nwk_s_int_key(Text(a.s_nwk_s_int_key));
  msg.set_f_nwk_s_int_key(Text(a.f_nwk_s_int_key));
  msg.set_nwk_s_enc_key(Text(a.nwk_s_enc_key));
  msg.set_f_cnt_up(a.f_cnt_up);
  msg.set_n_f_cnt_down(a.n_f_cnt_down);
  msg.set_a_f_cnt_down(a.a_f_cnt_down);
  msg.set_skip_f_cnt_check(a.skip_f_cnt_check);
  return msg;
}

// Writes the EUI and the address in hex and masks the keys, so the result can go to a log. An
// empty key leaves nothing after its colon, while app_s_key is left out altogether when empty.
std::string ActivationLogText(const DeviceActivation& a) {
  return fmt::format(
      "{{dev_eui:{} dev_addr:{} s_nwk_s_int_key:{} f_nwk_s_int_key:{} nwk_s_enc_key:{} f_cnt_up:{} "
      "n_f_cnt_down:{} a_f_cnt_down:{} skip_f_cnt_check:{}{}}}",
      HexEncode(a.dev_eui), HexEncode(a.dev_addr), Masked(a.s_nwk_s_int_key), Masked(a.f_nwk_s_int_key),
      Masked(a.nwk_s_enc_key), a.f_cnt_up, a.n_f_cnt_down, a.a_f_cnt_down, a.skip_f_cnt_check,
      a.app_s_key.empty() ? "" : " app_s_key:******");
}

// Has three outcomes: an error when the call fails, an empty optional when the server answers
// without an activation, and otherwise the activation. SyncActivations treats each differently and
// looks for NOT_FOUND in the error.
Result<std::optional<DeviceActivation>> GrpcActivationServer::GetDeviceActivation(
    const Context& ctx, const std::vector<std::uint8_t>& dev_eui, Deadline deadline) {
  CallContext call(ctx, deadline);
  ns::GetDeviceActivationRequest req;
  req.set_dev_eui(Text(dev_eui));
  ns::GetDeviceActivationResponse resp;
  const grpc::Status status = client_->stub->GetDeviceActivation(&call.grpc, req, &resp);
  if (!status.ok()) return Fail(chirpstack::GrpcError(status));
  if (!resp.has_device_activation()) return std::optional<DeviceActivation>();
  return std::optional<DeviceActivation>(FromProto(resp.device_activation()));
}

Status GrpcActivationServer::ActivateDevice(const Context& ctx, const DeviceActivation& activation, Deadline deadline) {
  CallContext call(ctx, deadline);
  ns::ActivateDeviceRequest req;
  *req.mutable_device_activation() = ToProto(activation);
  google::protobuf::Empty resp;
  const grpc::Status status = client_->stub->ActivateDevice(&call.grpc, req, &resp);
  if (!status.ok()) return Fail(chirpstack::GrpcError(status));
  return {};
}

// Returns the latest failure, or nullopt when there was none. If the first and third of three
// mappings fail, both are logged and the third is returned. A run cut short by ctx returns what
// had failed until then.
std::optional<Error> SyncActivations(const Context& ctx, Activations& table, const Mappings& mappings,
                                     ActivationServer& server, std::chrono::nanoseconds limit) {
  std::optional<Error> failure;
  for (const Mapping& mapping : mappings) {
    if (ctx.Done()) return failure;
    // One deadline covers both calls for a mapping: with a limit of 5 s and a lookup that takes 2
    // s, the restore has 3 s left. The cast is needed because the system clock may tick more
    // coarsely than nanoseconds, and that conversion is not implicit.
    const auto deadline =
        std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(limit);

    auto dev_eui = HexDecode(mapping.dev_eui);
    if (!dev_eui) {
      // The network server cannot know a DevEUI that is not hex: the lookup is skipped.
      log::With("error", dev_eui.error()).Error(fmt::format("Failed to parse DevEUI '{}'", mapping.dev_eui));
      failure = Error::Wrap(fmt::format("DevEUI '{}': %w", mapping.dev_eui), dev_eui.error());
      continue;
    }

    auto got = server.GetDeviceActivation(ctx, *dev_eui, deadline);
    // A call cut short because the service is stopping is not a failure worth a log line.
    if (!got && ctx.Done()) return failure;
    if (!got) {
      if (got.error().Has(ErrorKind::kGrpcStatus, static_cast<int>(grpc::StatusCode::NOT_FOUND))) {
        auto kept = table.Get(mapping.dev_eui);
        // Unknown to the server and to the table alike: there is nothing to restore, and this does
        // not count as a failure.
        if (!kept) continue;
        log::Infof("Restore Device Activation for {}", mapping.dev_eui);
        if (auto st = server.ActivateDevice(ctx, *kept, deadline); !st) {
          if (ctx.Done()) return failure;
          log::With("error", st.error()).Warn("Failed to restore Device Activation");
          failure = Error::Wrap(fmt::format("restore {}: %w", mapping.dev_eui), st.error());
        }
        // The table entry stays as it is, whether or not the restore succeeded, so a later run can
        // try again from it.
        continue;
      }
      log::With("error", got.error()).Error("Failed to get Device Activation");
      failure = Error::Wrap(fmt::format("get {}: %w", mapping.dev_eui), got.error());
      continue;
    }

    // `got` holding a value means the call succeeded; the optional inside may still be empty. An
    // entry already in the table is then left alone rather than erased.
    if (!got->has_value()) {
      log::Debugf("Saving DeviceActivation {}: <nil>", mapping.dev_eui);
      continue;
    }
    // Logged before the next line moves the activation out of `got`.
    log::Debugf("Saving DeviceActivation {}: {}", mapping.dev_eui, ActivationLogText(**got));
    table.Set(mapping.dev_eui, std::move(**got));
  }
  return failure;
}

}  // namespace kestor::provisioning
