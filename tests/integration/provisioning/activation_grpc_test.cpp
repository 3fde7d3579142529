// The activation sync's gRPC calls against a network server that answers slowly: the per-mapping
// time limit and a stop both end a call that hangs.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "proto/ns.grpc.pb.h"
#include "provisioning/activation_sync.hpp"
#include "support/log_capture.hpp"

namespace kestor::provisioning {
namespace {

using namespace std::chrono_literals;

// Never answers a lookup until the call is cancelled or its deadline passes.
class HangingNetworkServer final : public ns::NetworkServerService::Service {
 public:
  // Atomic because gRPC handler threads add to it while the test thread, and in the stop test a
  // second thread, read it.
  std::atomic<int> calls{0};
  grpc::Status GetDeviceActivation(grpc::ServerContext* ctx, const ns::GetDeviceActivationRequest*,
                                   ns::GetDeviceActivationResponse*) override {
    // Counted on entry, before the wait, so a count of 1 tells the stop test that a call is
    // hanging right now.
    ++calls;
    while (!ctx->IsCancelled()) std::this_thread::sleep_for(5ms);
    return grpc::Status(grpc::StatusCode::CANCELLED, "gone");
  }
};

class SlowServerTest : public testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    // Port 0 lets the system choose a free port. BuildAndStart writes the choice into port_, so
    // the channel address can be formed only after that call.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
    ASSERT_TRUE(server_);
    auto client = std::make_shared<chirpstack::NetworkGrpcClient>();
    client->channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials());
    client->stub = ns::NetworkServerService::NewStub(client->channel);
    peer_ = std::make_unique<GrpcActivationServer>(client);
  }
  // Calls still running after one second are cancelled, which makes IsCancelled true and lets the
  // handler loop end.
  void TearDown() override { server_->Shutdown(std::chrono::system_clock::now() + 1s); }

  static Mappings Two() {
    Mapping a, b;
    a.dev_eui = "0102030405060701";
    b.dev_eui = "0102030405060702";
    return Mappings({a, b});
  }

  HangingNetworkServer service_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<GrpcActivationServer> peer_;
  Activations table_;
};

TEST_F(SlowServerTest, EachMappingEndsAtItsTimeLimit) {
  test::LogCapture logs{Level::kDebug};
  const auto start = std::chrono::steady_clock::now();
  SyncActivations(Context::Background(), table_, Two(), *peer_, 400ms);
  const auto took = std::chrono::steady_clock::now() - start;
  // Two mappings looked up one after the other at 400 ms each take at least 800 ms. One limit
  // shared by both would end after about 400 ms.
  EXPECT_GE(took, 800ms);
  EXPECT_LT(took, 6s);
  EXPECT_EQ(service_.calls.load(), 2);
  int failures = 0;
  for (const auto& l : logs.Lines()) {
    if (l.find("Failed to get Device Activation") != std::string::npos) {
      ++failures;
      // The time limit has to show up as an expired deadline, not as a cancellation.
      EXPECT_NE(l.find("DeadlineExceeded"), std::string::npos) << l;
    }
  }
  EXPECT_EQ(failures, 2);
  EXPECT_EQ(table_.Len(), 0u);
}

TEST_F(SlowServerTest, AStopEndsTheHangingCallAtOnce) {
  test::LogCapture logs{Level::kDebug};
  const Context ctx = Context::Background().WithCancel();
  // Cancels only once the server has counted a call, so the stop meets a lookup in flight and not
  // a sync that has yet to begin.
  std::jthread stopper([&] {
    while (service_.calls.load() == 0) std::this_thread::sleep_for(5ms);
    ctx.Cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  // The 30 s limit lies far beyond the 5 s bound below, so only the cancel can explain an early
  // return.
  SyncActivations(ctx, table_, Two(), *peer_, 30s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(service_.calls.load(), 1) << "no lookup after the stop";
  EXPECT_FALSE(logs.Has("Failed to get Device Activation"));
}

}  // namespace
}  // namespace kestor::provisioning
