#pragma once
// JSON helpers of uplink decoding and persistence: the canonical text form of a document
// (json_encode.hpp), the reader (json_parse.hpp), value paths and the weak reading of a value as
// a number (json_path.hpp).
#include "store/json_encode.hpp"  // IWYU pragma: export
#include "store/json_parse.hpp"   // IWYU pragma: export
#include "store/json_path.hpp"    // IWYU pragma: export
