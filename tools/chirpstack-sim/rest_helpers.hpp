#pragma once
// Reply writers and lenient request readers shared by the simulator's REST route groups, answering
// the way the application server's grpc-gateway does.
#include <httplib.h>

#include <cstdint>
#include <string>

#include "sim_state.hpp"

namespace kestor::sim {

// gRPC status codes used in error bodies.
constexpr int kInvalidArgument = 3;
constexpr int kNotFound = 5;
constexpr int kAlreadyExists = 6;
constexpr int kUnknown = 2;
constexpr int kUnauthenticated = 16;

void ErrorReply(httplib::Response& res, int http, int code, const std::string& message);
void JsonReply(httplib::Response& res, const Json& body);
// Parses a 64-bit EUI in hex as the AS does; gives the error text or "".
std::string EuiError(const std::string& text);
std::string AesKeyError(const std::string& text);
// The request body as a JSON object; false (with a 400 reply) when it does not decode.
bool ParseBody(const httplib::Request& req, httplib::Response& res, Json& out);
// A member by its JSON name or its proto name ("devEUI" / "dev_eui"); null when absent.
Json Member(const Json& obj, const char* json_name, const char* proto_name);
std::string StrMember(const Json& obj, const char* json_name, const char* proto_name);
// An int64 member: number or quoted number; "" and other texts are decode errors.
bool Int64Member(const Json& obj, const char* json_name, const char* proto_name, std::int64_t& out, std::string& err);
// A null or an object of strings; else false with the decode error.
bool StringMap(const Json& v, std::string& err);
std::string BearerToken(const httplib::Request& req);
// UTC now, RFC 3339 to the second.
std::string Now();
Json DeviceReply(const Json& device);
// The request body for the log, secrets masked.
std::string MaskedBody(const std::string& body);

}  // namespace kestor::sim
