#pragma once

#include <chrono>
#include <memory>

#include "platform/backend/http_client.h"

class DiagLog;

// Numbers, times and logs every backend request, and gives ordinary requests a time limit.
// Only the method and the path are logged: never the query, headers or body.
class DiagHttpClient : public HttpClient {
public:
    static constexpr std::chrono::milliseconds kDefaultLimit{30000};
    static const QString kNoAnswerSentence;

    DiagHttpClient(std::unique_ptr<HttpClient> inner, DiagLog& log,
                   std::chrono::milliseconds limit = kDefaultLimit);

    QCoro::Task<HttpResponse> send(HttpRequest request) override;
    void close() override;

    static bool isExempt(const QString& path);

private:
    std::shared_ptr<HttpClient> inner_;
    DiagLog& log_;
    std::chrono::milliseconds limit_;
    int counter_ = 0;
};
