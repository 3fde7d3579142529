#include "service/container.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kestor {
namespace {

using namespace std::chrono_literals;

// A service whose Init and Run results are set by the test; Run waits for the context unless told
// to return at once.
class FakeService : public Runner, public Initer {
 public:
  explicit FakeService(std::string name) : name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  Status Init(const Context&) override {
    inited = true;
    if (init_error) return Fail(*init_error);
    return {};
  }
  Status Run(const Context& ctx) override {
    ran = true;
    if (!return_at_once) ctx.Wait();
    if (run_error) return Fail(*run_error);
    return {};
  }
  std::atomic<bool> inited{false}, ran{false};
  bool return_at_once = false;
  std::optional<Error> init_error, run_error;

 private:
  std::string name_;
};

// A service without Init.
class PlainService : public Runner {
 public:
  std::string Name() const override { return "*chirpstack.MqttService"; }
  Status Run(const Context&) override { return {}; }
};

TEST(Container, EmptyContainerStartsAndWaitsAtOnce) {
  Container c;
  EXPECT_TRUE(c.StartAll(Context::Background()));
  c.WaitAllStopped(Context::Background());
  EXPECT_TRUE(c.ServiceErrors().empty());
}

TEST(Container, InitFailureStopsBeforeAnythingRuns) {
  auto a = std::make_shared<FakeService>("*a.A");
  auto b = std::make_shared<FakeService>("*b.B");
  auto c = std::make_shared<FakeService>("*c.C");
  b->init_error = Error("boom");
  Container container;
  for (auto& s : {a, b, c}) container.Register(s);
  auto root = Context::Background().WithCancel();
  auto st = container.StartAll(root);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "failed to init service *b.B: boom");
  EXPECT_TRUE(a->inited);
  EXPECT_TRUE(b->inited);
  EXPECT_FALSE(c->inited);
  EXPECT_FALSE(a->ran || b->ran || c->ran);
  EXPECT_FALSE(root.Done());  // only the container's own run context is cancelled
}

TEST(Container, FailingServiceStopsTheOthersAndIsReported) {
  auto ok = std::make_shared<FakeService>("*webapi.HttpService");
  auto bad = std::make_shared<FakeService>("*modbus.ModbusService");
  bad->return_at_once = true;
  bad->run_error = Error("serial port gone");
  Container container;
  container.Register(ok);
  container.Register(bad);
  ASSERT_TRUE(container.StartAll(Context::Background()));
  container.WaitAllStopped(Context::Background());  // returns once the failure stopped everything
  auto errors = container.ServiceErrors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors.begin()->first, "/*modbus.ModbusService");
  EXPECT_EQ(errors.begin()->second.Message(), "serial port gone");
}

TEST(Container, ServiceEndingNormallyLeavesOthersRunning) {
  auto plain = std::make_shared<PlainService>();
  auto waiting = std::make_shared<FakeService>("*webapi.HttpService");
  Container container;
  container.Register(plain);
  container.Register(waiting);
  auto root = Context::Background().WithCancel();
  ASSERT_TRUE(container.StartAll(root));
  auto wait_ctx = Context::Background().WithCancel();
  std::jthread timer([wait_ctx] {
    std::this_thread::sleep_for(100ms);
    wait_ctx.Cancel();
  });
  container.WaitAllStopped(wait_ctx);  // ends by the wait context: the HTTP fake still runs
  EXPECT_TRUE(container.ServiceErrors().empty());
  EXPECT_TRUE(waiting->ran);
  root.Cancel();
  container.WaitAllStopped(Context::Background());
  EXPECT_TRUE(container.ServiceErrors().empty());
}

TEST(ContainerDeathTest, MisuseEndsTheProcessWithAMessage) {
  EXPECT_DEATH(
      {
        Container c;
        c.Register(std::make_shared<PlainService>());
        c.Register(std::make_shared<PlainService>());
      },
      "Service '\\*chirpstack.MqttService' already registered in container ");
  EXPECT_DEATH(
      {
        Container c;
        (void)c.StartAll(Context::Background());
        (void)c.StartAll(Context::Background());
      },
      "Container.StartAll can only be called once");
  EXPECT_DEATH({ Container().StopAll(); }, "call Container.StartAll\\(\\) before StopAll\\(\\)");
  EXPECT_DEATH({ Container().WaitAllStopped(Context::Background()); },
               "call Container.StartAll\\(\\) before WaitAllStopped\\(\\)");
}

TEST(DoneNotifier, FiresOnceAndMayBeCalledTwice) {
  auto [notifier, notify] = NewDoneNotifier();
  EXPECT_FALSE(notifier.Done().IsClosed());
  notify();
  notify();
  EXPECT_TRUE(notifier.Done().IsClosed());
  notifier.Done().Wait();
  EXPECT_TRUE(DoneNotifier().Done().IsClosed());  // no notifier yet: already closed
}

}  // namespace
}  // namespace kestor
