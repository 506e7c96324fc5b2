#pragma once

#include "platform/backend/backend_error.h"
#include "platform/backend/backend_http.h"

// A refused table or procedure call: the body's code, message, details and hint; a body that
// is not JSON becomes the message.
BackendError restError(const BackendReply& reply);
