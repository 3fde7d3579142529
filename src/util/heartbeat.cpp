/*
 * Holds two process-wide heartbeats, each built on its first use.
 */
#include "util/heartbeat.hpp"

namespace kestor {

Heartbeat& ModbusLoopHeartbeat() {
  static Heartbeat beat;
  return beat;
}

Heartbeat& PersistHeartbeat() {
  static Heartbeat beat;
  return beat;
}

}  // namespace kestor
