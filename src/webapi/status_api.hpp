#pragma once
// "/api/status" under the token-protected "/api" router: the status board as JSON.
#include "util/status_board.hpp"
#include "webapi/router.hpp"

namespace kestor::webapi {

// The answer's body for a board snapshot at `now` (pure; for tests).
OrderedJson StatusJson(const StatusBoard::Snapshot& s, StatusBoard::Time now);

// Adds GET "/status" to `api`. The board must outlive the router.
void AddStatusRoute(Router& api, const StatusBoard& board);

}  // namespace kestor::webapi
