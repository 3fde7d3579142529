#pragma once
// The program's middlewares and the static UI handler. Each middleware is built once and is
// thread-safe.
#include <span>
#include <string>
#include <vector>

#include "resources/embedded.hpp"
#include "webapi/router.hpp"

namespace kestor::webapi {

// Cross-origin headers: the methods GET, POST, PUT, DELETE, OPTIONS, every request header,
// preflight answers cached 300 s. Without `origins` every origin ("*", never with credentials);
// with them only those (compared without regard to case), each named back with
// "Access-Control-Allow-Credentials: true". A preflight (OPTIONS with "Origin" and
// "Access-Control-Request-Method") is answered here with 200 and never routed.
Middleware AllowOriginMiddleware(std::vector<std::string> origins = {});

// Clears the request's conditional headers (so nothing is answered 304) and sets the headers that
// forbid caching.
Middleware NoCacheMiddleware();

// Sets the content type of ".js", ".css" and ".woff2" paths (case-insensitive) before the file
// handler runs; that handler keeps a content type that is already set.
Middleware MimeTypeMiddleware();

// Serves the files of an embedded tree: "/" is "index.html"; byte ranges are supported; no
// "Last-Modified" (embedded files have no time). Missing files and folders give 404. The table must
// outlive the handler.
Handler StaticFilesHandler(std::span<const EmbeddedFile> files);

// The content type for a file name by its extension, or by a look at the content.
std::string ContentTypeFor(std::string_view path, std::string_view data);

// Canonical header capitalisation: "access-control-x" -> "Access-Control-X".
std::string CanonicalHeaderKey(std::string_view key);

}  // namespace kestor::webapi
