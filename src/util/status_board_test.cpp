#include "util/status_board.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kestor {
namespace {

using State = StatusBoard::State;

TEST(StatusBoard, ServiceStateKeepsItsSinceAndItsLastErrorUntilRunning) {
  StatusBoard board;
  board.SetService("mqtt", State::kRetrying, "refused");
  const auto first = board.Read().services.at("mqtt");
  board.SetService("mqtt", State::kRetrying, "timeout");  // same state: since stays, error moves on
  auto svc = board.Read().services.at("mqtt");
  EXPECT_EQ(svc.state, State::kRetrying);
  EXPECT_EQ(svc.since, first.since);
  EXPECT_EQ(svc.last_error, "timeout");
  board.SetService("mqtt", State::kRunning);
  svc = board.Read().services.at("mqtt");
  EXPECT_EQ(svc.state, State::kRunning);
  EXPECT_GE(svc.since, first.since);
  EXPECT_FALSE(svc.last_error);
}

TEST(StatusBoard, OutcomesSavesAndTheLine) {
  StatusBoard board;
  auto s = board.Read();
  EXPECT_FALSE(s.provisioning.ok);
  EXPECT_FALSE(s.save_last);
  EXPECT_FALSE(s.modbus_last_request);
  EXPECT_FALSE(s.mqtt_since);
  board.Provisioned("login refused");
  board.ActivationsSynced(std::nullopt);
  board.StateSaved(std::chrono::microseconds(3200), std::nullopt);
  board.SetMqttConnected(true);
  board.SetModbusOpen(true);
  board.ModbusAnswered();
  s = board.Read();
  EXPECT_EQ(s.provisioning.ok, false);
  EXPECT_EQ(s.provisioning.error, "login refused");
  EXPECT_TRUE(s.provisioning.last);
  EXPECT_EQ(s.activation_sync.ok, true);
  EXPECT_FALSE(s.activation_sync.error);
  EXPECT_DOUBLE_EQ(*s.save_duration_ms, 3.2);
  EXPECT_FALSE(s.save_error);
  EXPECT_TRUE(s.mqtt_connected);
  EXPECT_TRUE(s.mqtt_since);
  EXPECT_TRUE(s.modbus_open);
  EXPECT_TRUE(s.modbus_last_request);
}

// Posts from several threads while another reads (TSan checks the locking).
TEST(StatusBoard, PostsAndReadsFromManyThreads) {
  StatusBoard board;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&board, t] {
      for (int i = 0; i < 500; ++i) {
        board.SetService("s" + std::to_string(t), i % 2 ? State::kRunning : State::kRetrying, "e");
        board.ModbusAnswered();
        board.StateSaved(std::chrono::milliseconds(i), std::nullopt);
      }
    });
  }
  for (int i = 0; i < 200; ++i) (void)board.Read();
  threads.clear();
  EXPECT_EQ(board.Read().services.size(), 4u);
}

}  // namespace
}  // namespace kestor
