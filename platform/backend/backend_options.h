#pragma once

#include <QString>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>

#include "platform/async/clock.h"
#include "platform/backend/http_client.h"
#include "platform/backend/session_store.h"

struct BackendOptions {
    QUrl url;
    // The publishable key; it travels in headers only and is never logged.
    QString anonKey;
    std::unique_ptr<HttpClient> http;
    // Where the session is kept between runs.
    std::unique_ptr<SessionStore> sessionStore;
    // Where the PKCE code verifier waits for the mailed link; in memory unless given.
    std::unique_ptr<SessionStore> verifierStore;
    // Sign-up, password reset and e-mail changes send a code challenge.
    bool pkce = true;
    // A 30-second tick renews the session ahead of its expiry.
    bool autoRefresh = true;
    // Session times and timers; the system's when unset (tests hand in one they move).
    Clock* clock = nullptr;
    // Retryable refresh failures (no answer, 5xx) are retried, doubling from 200 ms, while the
    // total stays under this.
    std::chrono::milliseconds refreshRetryBudget{30000};
    // Reads whose address would grow past this are split at their longest "in" list.
    int maxUrlLength = 7000;
};
