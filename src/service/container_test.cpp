/*
 * Drives the container with fake services whose results and stopping behaviour are set before
 * StartAll. Their Run executes on the container's threads, so what they report goes through
 * atomics, a mutex-guarded log or a flag read after the wait. Call-order mistakes abort the
 * process and are therefore checked with death tests. The done notifier is covered at the end.
 */
#include "service/container.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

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
    // Unless told otherwise it blocks here, so `stopped` turning true shows that the stop reached
    // this service.
    if (!return_at_once) ctx.Wait();
    stopped = true;
    if (run_error) return Fail(*run_error);
    return {};
  }
  std::atomic<bool> inited{false}, ran{false}, stopped{false};
  bool return_at_once = false;
  // Empty means success. A run_error is also returned after an ordinary stop, not just by a
  // service that returns at once.
  std::optional<Error> init_error, run_error;

 private:
  std::string name_;
};

// A service without Init.
class PlainService : public Runner {
 public:
  // The class does not implement Initer, so the container's cast gives null and the Init step is
  // skipped.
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
  // The middle service fails, which shows both sides: the one before it was initialised, the one
  // after it is never reached, and neither runs.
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

// A service that keeps running and one that fails at once, registered in that order.
struct OneFails {
  OneFails() {
    bad->return_at_once = true;
    bad->run_error = Error("serial port gone");
    container.Register(ok);
    container.Register(bad);
  }
  // These initialisers run before the constructor body, so both fakes and the container exist by
  // the time of registration.
  std::shared_ptr<FakeService> ok = std::make_shared<FakeService>("*webapi.HttpService");
  std::shared_ptr<FakeService> bad = std::make_shared<FakeService>("*modbus.ModbusService");
  Container container;
};

TEST(Container, FailingServiceStopsTheOthersAndIsReported) {
  OneFails f;
  Container& container = f.container;
  ASSERT_TRUE(container.StartAll(Context::Background()));
  // The healthy fake returns only when its context ends, so this would hang if the failure did not
  // reach it.
  container.WaitAllStopped(Context::Background());  // returns once the failure stopped everything
  auto errors = container.ServiceErrors();
  ASSERT_EQ(errors.size(), 1u);
  // The container's name is empty, so the "<container>/<service>" key begins with the slash.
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
  // The HTTP fake does not stop by itself, so the wait needs an end of its own. Cancelling this
  // context leaves the services alone.
  std::jthread timer([wait_ctx] {
    std::this_thread::sleep_for(100ms);
    wait_ctx.Cancel();
  });
  container.WaitAllStopped(wait_ctx);  // ends by the wait context: the HTTP fake still runs
  EXPECT_TRUE(container.ServiceErrors().empty());
  EXPECT_TRUE(waiting->ran);
  root.Cancel();
  // After the root is cancelled the fake returns success, so an ordinary stop leaves no error
  // behind.
  container.WaitAllStopped(Context::Background());
  EXPECT_TRUE(container.ServiceErrors().empty());
}

// Records the order in which services see their stop; one may refuse to stop.
class OrderedService : public Runner {
 public:
  // The log and the mutex are borrowed and must outlive the container's threads; the test declares
  // them ahead of the container.
  OrderedService(std::string name, std::vector<std::string>* log, std::mutex* mu, bool stubborn = false)
      : name_(std::move(name)), log_(log), mu_(mu), stubborn_(stubborn) {}
  std::string Name() const override { return name_; }
  Status Run(const Context& ctx) override {
    ctx.Wait();
    {
      std::lock_guard lock(*mu_);
      // Written as soon as the stop is seen and before the stubborn wait, so the log holds the
      // order in which stops arrived, not the order in which services ended.
      log_->push_back(name_);
    }
    if (stubborn_) release_.Wait();
    return {};
  }
  // The test must close this for a stubborn service, or the container's destructor would wait for
  // its thread without end.
  DoneSignal release_;

 private:
  std::string name_;
  std::vector<std::string>* log_;
  std::mutex* mu_;
  bool stubborn_;
};

TEST(Container, StopInReverseStopsOneAfterAnotherWithinTheDeadline) {
  std::vector<std::string> stopped;
  std::mutex mu;
  auto a = std::make_shared<OrderedService>("*a", &stopped, &mu);
  auto b = std::make_shared<OrderedService>("*b", &stopped, &mu, /*stubborn=*/true);
  auto c = std::make_shared<OrderedService>("*c", &stopped, &mu);
  Container container;
  for (auto& s : {a, b, c}) container.Register(s);
  ASSERT_TRUE(container.StartAll(Context::Background()));
  // The 200 ms deadline lies below the 500 ms minimum, so "*b" is waited for about 500 ms and
  // reported late. "*a" then still gets 500 ms of its own and stops in time.
  const auto late = container.StopInReverse(std::chrono::steady_clock::now() + 200ms);
  EXPECT_EQ(late, std::vector<std::string>{"*b"});
  {
    std::lock_guard lock(mu);
    // The reverse of the registration order; "*b" is listed because it saw its stop, though it did
    // not finish.
    EXPECT_EQ(stopped, (std::vector<std::string>{"*c", "*b", "*a"}));
  }
  b->release_.Close();
  container.WaitAllStopped(Context::Background());
}

TEST(Container, ServiceErrorCallbackReplacesStoppingEverything) {
  OneFails f;
  Container& container = f.container;
  DoneSignal called;
  // Set before StartAll, since the failing service may call it from its own thread straight away.
  // The captured copy closes the same signal the test waits on.
  container.OnServiceError([called] { called.Close(); });
  ASSERT_TRUE(container.StartAll(Context::Background()));
  ASSERT_TRUE(called.WaitUntil(std::chrono::steady_clock::now() + 10s));
  // The container stores the error before it calls back, so it can be read here without a further
  // wait.
  EXPECT_EQ(container.ServiceErrors().size(), 1u);
  // The other service still runs until the caller stops it.
  EXPECT_FALSE(f.ok->stopped);
  // An empty result means that none was late. The failed service has already closed its done
  // signal, so only the healthy one takes any waiting.
  EXPECT_TRUE(container.StopInReverse(std::chrono::steady_clock::now() + 10s).empty());
  EXPECT_TRUE(f.ok->stopped);
}

TEST(Container, ExceptionInRunEndsThatServiceWithAnError) {
  class Throwing : public Runner {
   public:
    std::string Name() const override { return "*t"; }
    Status Run(const Context&) override {
      // Recorded ahead of the throw, because nothing after it runs.
      in_run = Container::InServiceRun();
      throw std::runtime_error("fatal error");
    }
    bool in_run = false;
  };
  auto t = std::make_shared<Throwing>();
  Container container;
  container.Register(t);
  // The test's own thread runs no service, so the flag is false here even though it will be true
  // inside Run.
  EXPECT_FALSE(Container::InServiceRun());
  ASSERT_TRUE(container.StartAll(Context::Background()));
  container.WaitAllStopped(Context::Background());
  EXPECT_TRUE(t->in_run);
  ASSERT_EQ(container.ServiceErrors().size(), 1u);
  EXPECT_EQ(container.ServiceErrors().begin()->second.Message(), "service *t crashed: fatal error");
}

TEST(ContainerDeathTest, MisuseEndsTheProcessWithAMessage) {
  // The statement runs in a child process, so the abort does not end the test program. The
  // expected text is a regular expression, hence the escaped star, and it ends after "container "
  // because the name is empty.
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
  // A temporary container that was never started has no run context, which is what both of these
  // calls check for.
  EXPECT_DEATH({ Container().StopAll(); }, "call Container.StartAll\\(\\) before StopAll\\(\\)");
  EXPECT_DEATH({ Container().WaitAllStopped(Context::Background()); },
               "call Container.StartAll\\(\\) before WaitAllStopped\\(\\)");
}

TEST(DoneNotifier, FiresOnceAndMayBeCalledTwice) {
  auto [notifier, notify] = NewDoneNotifier();
  EXPECT_FALSE(notifier.Done().IsClosed());
  notify();
  // The second call must have no effect; the notifier simply stays closed.
  notify();
  EXPECT_TRUE(notifier.Done().IsClosed());
  // Returns at once on a closed signal, so a notifier that failed to fire would hang here.
  notifier.Done().Wait();
  EXPECT_TRUE(DoneNotifier().Done().IsClosed());  // no notifier yet: already closed
}

}  // namespace
}  // namespace kestor
