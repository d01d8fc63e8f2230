// The client reaches the daemon through the core's blocking HTTP client,
// shared with the mount program.
#pragma once

#include "core/http/http_client.h"

namespace morvane::cli {

using core::Header;
using core::HttpClient;
using core::HttpError;
using core::HttpNoAnswer;
using core::HttpResponse;
using core::is_valid_header_value;
using core::reason_phrase;
using core::status_text;

}  // namespace morvane::cli
