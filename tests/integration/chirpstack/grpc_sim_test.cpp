// The network-server gRPC client against the simulator's NetworkServerService.
#include <gtest/gtest.h>

#include "chirpstack/grpc_client.hpp"
#include "chirpstack/rest_client.hpp"
#include "support/chirpstack_sim.hpp"
#include "support/log_capture.hpp"
#include "util/codec.hpp"

namespace kestor::chirpstack {
namespace {

using test::ChirpstackSim;
using test::LogCapture;

// Drives the network gRPC stub against a simulated server and checks how dialing fails. One test
// registers a device over REST, then reads, deletes and restores its activation, with the
// simulator's own Put and Delete changing the state in between. The dial tests need no simulator:
// one aims at a host where nothing listens, the other at a URL that cannot be parsed.
constexpr const char* kEui = "70b3d57ed0001a2b";

// Protobuf bytes fields hold raw bytes, not hex text: "26011f2a" becomes the four bytes 26 01 1f
// 2a. The decode result is dereferenced unchecked, so pass valid hex only.
std::string Bytes(const char* hex) {
  auto b = HexDecode(hex);
  return std::string(b->begin(), b->end());
}

class GrpcSimTest : public ::testing::Test {
 protected:
  Result<ns::GetDeviceActivationResponse> Lookup(NetworkGrpcClient& client, const char* eui) {
    grpc::ClientContext ctx;
    // The deadline is an absolute time. Without one a gRPC call may wait forever on a server that
    // does not answer.
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    ns::GetDeviceActivationRequest req;
    req.set_dev_eui(Bytes(eui));
    ns::GetDeviceActivationResponse resp;
    grpc::Status st = client.stub->GetDeviceActivation(&ctx, req, &resp);
    if (!st.ok()) return Fail(GrpcError(st));
    return resp;
  }
  void RegisterDevice() {
    RestClient c = *RestClient::New(sim_.Url());
    ASSERT_TRUE(c.Login("admin", "admin", "admin"));
    Device d;
    d.application_id = "1";
    d.dev_eui = kEui;
    d.device_profile_id = "f293e453-6d9c-4a22-8c4d-99b2dbe4e94f";
    ASSERT_TRUE(c.CreateDevice(d));
  }

  LogCapture logs_{Level::kDebug};
  ChirpstackSim sim_;
};

TEST_F(GrpcSimTest, ActivationIsReadForgottenAndRestored) {
  RegisterDevice();
  auto client = NewNetworkGrpcClient(sim_.Url());
  ASSERT_TRUE(client) << client.error().Message();
  EXPECT_TRUE(logs_.Has("Connecting to Chirpstack grpc: '" + sim_.Host() + ":8000'"));

  // The device is registered but has no activation yet, which the server also reports as NotFound.
  auto none = Lookup(**client, kEui);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Has(ErrorKind::kGrpcStatus, static_cast<int>(grpc::StatusCode::NOT_FOUND)));
  EXPECT_EQ(none.error().Message(), "rpc error: code = NotFound desc = object does not exist");

  ASSERT_EQ(sim_.Put(std::string("activations/") + kEui,
                     R"({"devAddr":"26011f2a","sNwkSIntKey":"000102030405060708090a0b0c0d0e0f",
                         "fNwkSIntKey":"101112131415161718191a1b1c1d1e1f","nwkSEncKey":"202122232425262728292a2b2c2d2e2f",
                         "fCntUp":17,"nFCntDown":4,"aFCntDown":9})"),
            200);
  auto found = Lookup(**client, kEui);
  ASSERT_TRUE(found) << found.error().Message();
  // A copy, because it is sent back after the simulator has dropped its own.
  const ns::DeviceActivation kept = found->device_activation();
  EXPECT_EQ(kept.dev_eui(), Bytes(kEui));
  EXPECT_EQ(kept.dev_addr(), Bytes("26011f2a"));
  EXPECT_EQ(kept.f_cnt_up(), 17u);
  EXPECT_EQ(kept.a_f_cnt_down(), 9u);

  ASSERT_EQ(sim_.Delete(std::string("activations/") + kEui), 200);
  ASSERT_FALSE(Lookup(**client, kEui));

  // A ClientContext serves a single call, so this one cannot be shared with Lookup.
  grpc::ClientContext ctx;
  ns::ActivateDeviceRequest req;
  *req.mutable_device_activation() = kept;
  google::protobuf::Empty empty;
  ASSERT_TRUE((*client)->stub->ActivateDevice(&ctx, req, &empty).ok());
  auto restored = Lookup(**client, kEui);
  ASSERT_TRUE(restored);
  // Comparing the serialized form also covers the session keys and nFCntDown, which the checks
  // above leave out.
  EXPECT_EQ(restored->device_activation().SerializeAsString(), kept.SerializeAsString());
}

TEST_F(GrpcSimTest, ActivatingAnUnknownDeviceIsNotFound) {
  auto client = NewNetworkGrpcClient(sim_.Url());
  ASSERT_TRUE(client);
  grpc::ClientContext ctx;
  ns::ActivateDeviceRequest req;
  req.mutable_device_activation()->set_dev_eui(Bytes("0102030405060708"));
  google::protobuf::Empty empty;
  EXPECT_EQ((*client)->stub->ActivateDevice(&ctx, req, &empty).error_code(), grpc::StatusCode::NOT_FOUND);
}

TEST(GrpcDialTest, NoServerGivesTheChannelState) {
  LogCapture logs{Level::kDebug};
  const std::string host = test::FreeLoopbackHost();  // nothing listens on its port 8000
  const auto start = std::chrono::steady_clock::now();
  // The URL names port 8080, yet the client dials 8000 on the same host, as the log line below
  // shows.
  auto client = NewNetworkGrpcClient("http://" + host + ":8080");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(client);
  // A channel that keeps retrying moves between these two states, so either may be current when
  // the client gives up.
  EXPECT_TRUE(client.error().Message() == "failed to connect (TRANSIENT_FAILURE)" ||
              client.error().Message() == "failed to connect (CONNECTING)")
      << client.error().Message();
  EXPECT_LE(took, std::chrono::seconds(7));
  EXPECT_TRUE(logs.Has("Connecting to Chirpstack grpc: '" + host + ":8000'"));
}

TEST(GrpcDialTest, UnparseableServerUrl) {
  auto client = NewNetworkGrpcClient("http://cs:port");
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().Message(),
            "failed to parse chirpstack server url 'http://cs:port': parse \"http://cs:port\": invalid port \":port\" "
            "after host");
}

}  // namespace
}  // namespace kestor::chirpstack
