/*
 * Turns a status board snapshot into one JSON object and serves it. StatusJson works on the
 * snapshot and time it is given and reads neither board nor clock; the route handler fetches both
 * for each request. Absent times become null, so the members of the answer stay the same whatever
 * has happened so far.
 */
#include "webapi/status_api.hpp"

#include "webapi/json.hpp"
#include "webapi/register_view.hpp"
#include "webapi/response.hpp"

namespace kestor::webapi {
namespace {

OrderedJson TimeJson(const std::optional<StatusBoard::Time>& t) {
  if (!t) return nullptr;
  return FormatUtc(std::chrono::time_point_cast<std::chrono::nanoseconds>(*t));
}

std::string_view StateText(StatusBoard::State s) {
  switch (s) {
    case StatusBoard::State::kRunning: return "running";
    case StatusBoard::State::kRetrying: return "retrying";
    case StatusBoard::State::kStopped: return "stopped";
  }
  // Reached by a value outside the enumeration, which no case above catches; the function must
  // still return a text.
  return "stopped";
}

// One shape for provisioning and activationSync, so a client can read both alike.
OrderedJson OutcomeJson(const StatusBoard::Outcome& o) {
  return OrderedJson{{"last", TimeJson(o.last)}, {"ok", OrNull(o.ok)}, {"error", OrNull(o.error)}};
}

}  // namespace

OrderedJson StatusJson(const StatusBoard::Snapshot& s, StatusBoard::Time now) {
  OrderedJson services = OrderedJson::array();
  for (const auto& [name, svc] : s.services) {
    services.push_back(OrderedJson{{"name", name},
                                   {"state", StateText(svc.state)},
                                   {"lastError", OrNull(svc.last_error)},
                                   {"since", TimeJson(svc.since)}});
  }
  // OrderedJson keeps insertion order, so the order of these assignments is the order in the
  // answer.
  OrderedJson body;
  body["now"] = TimeJson(now);
  body["services"] = std::move(services);
  body["mqtt"] = OrderedJson{{"connected", s.mqtt_connected}, {"since", TimeJson(s.mqtt_since)}};
  body["modbus"] = OrderedJson{{"open", s.modbus_open}, {"lastRequest", TimeJson(s.modbus_last_request)}};
  body["stateSave"] = OrderedJson{{"last", TimeJson(s.save_last)},
                                  {"durationMs", OrNull(s.save_duration_ms)},
                                  {"error", OrNull(s.save_error)}};
  body["provisioning"] = OutcomeJson(s.provisioning);
  body["activationSync"] = OutcomeJson(s.activation_sync);
  body["config"] = OrderedJson{{"rolledBack", s.config_rolled_back}, {"error", OrNull(s.config_error)}};
  return body;
}

void AddStatusRoute(Router& api, const StatusBoard& board) {
  // The handler keeps a reference to the board, and each call builds its answer from a single
  // Read().
  api.Get("/status", [&board](Request&, Response& res) {
    WriteJson(res, 200, StatusJson(board.Read(), std::chrono::system_clock::now()));
  });
}

}  // namespace kestor::webapi
