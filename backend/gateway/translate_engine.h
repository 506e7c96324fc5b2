#pragma once

#include <QString>
#include <QStringList>

#include "backend/gateway/gateway_reply.h"

// The translate function's engine: CLD2 finds the text's language, Apertium translates it, through
// Spanish when no direct pair is installed. Runs on the calling worker thread; each run is bounded in
// text length and time.
class TranslateEngine {
public:
    static constexpr int kMaxChars = 5000;
    static constexpr int kTimeoutMs = 20000;

    // {text, source} on success; {error} with a Spanish sentence otherwise.
    static GatewayReply translate(const QString& text, const QString& target);

    // The detected language as a lower-case code ("es", "zh-hant"), empty when unknown.
    static QString detect(const QString& text);
    // The Apertium modes from one language to another, empty when the installed pairs cannot do it.
    static QStringList route(const QString& from, const QString& to);
    // The targets the installed pairs reach, Spanish included.
    static QStringList targets();
};
