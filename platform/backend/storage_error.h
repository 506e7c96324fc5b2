#pragma once

#include "platform/backend/backend_error.h"
#include "platform/backend/backend_http.h"

// Storage answers most refusals with HTTP 400 and the real status in the body's "statusCode";
// the error carries that one.
BackendError storageError(const BackendReply& reply);
