/*
 * Strips inline mark-up from a text with a fixed series of regular expressions, each working on
 * the result of the one before.
 */
#include "app/models/plain_preview.h"

#include <QRegularExpression>

namespace {

// With Unicode properties on, \s also matches blanks outside ASCII.
QRegularExpression pattern(const char* source) {
    return QRegularExpression(QString::fromUtf8(source), QRegularExpression::UseUnicodePropertiesOption);
}

}  // namespace

QString plainPreview(const QString& text) {
    // Each marker pair is matched shortest first and needs something between the markers.
    static const QRegularExpression spoiler = pattern(R"(\|\|[\s\S]+?\|\|)");
    static const QRegularExpression bold = pattern(R"(\*\*([\s\S]+?)\*\*)");
    static const QRegularExpression italic = pattern(R"(__([\s\S]+?)__)");
    static const QRegularExpression strike = pattern(R"(~~([\s\S]+?)~~)");
    static const QRegularExpression code = pattern(R"(`([^`]+)`)");
    static const QRegularExpression lineBreak = pattern(R"(\s*[\r\n]\s*)");

    QString out = text;
    // Spoilers go first, so their text is gone before other markers are touched: a ||**b**||
    // becomes a •••.
    out.replace(spoiler, QStringLiteral("•••"));
    out.replace(bold, QStringLiteral("\\1"));
    out.replace(italic, QStringLiteral("\\1"));
    out.replace(strike, QStringLiteral("\\1"));
    out.replace(code, QStringLiteral("\\1"));
    // Blanks around a break go with it, so several breaks in a row give one blank.
    out.replace(lineBreak, QStringLiteral(" "));
    return out;
}
