/*
 * Turns raw values into what the interface shows: errors into Spanish sentences, times into
 * labels, names into colours, initials and file types, window widths into sizes. The errorText()
 * overloads narrow from exception pointer to exception to plain text, so typed errors are answered
 * before any wording is searched. The changeable state is the backend address:
 * setTrustedBackendUrl() replaces it, and trustedImageUrl() compares picture addresses against it.
 */
#include "app/utils.h"

#include <QHash>
#include <QLocale>
#include <QRegularExpression>
#include <QSet>
#include <QStringList>
#include <QTextBoundaryFinder>
#include <QUrl>
#include <algorithm>
#include <cmath>

#include "app/build_config.h"
#include "platform/async/errors.h"
#include "platform/backend/http_client.h"

namespace {

const QString kRetrySentence =
    QStringLiteral("No se pudo completar. Comprueba la conexión e inténtalo de nuevo.");
const QString kRefusedSentence =
    QStringLiteral("No se pudo enviar. Puede que ya no puedas escribir en este chat.");
const QString kOfflineSentence = QStringLiteral("Sin conexión. Inténtalo de nuevo en un momento.");

const QLocale& spanish() {
    static const QLocale locale(QLocale::Spanish, QLocale::Spain);
    return locale;
}

// The same text has to give the same number, as colours are picked from it. Unsigned overflow
// wraps and the mask keeps the low 31 bits, so long text is well defined. "ab" gives 97 * 31 + 98
// = 3105; empty text gives 0.
quint32 textHash(const QString& text) {
    quint32 h = 0;
    for (const QChar c : text) h = (h * 31u + c.unicode()) & 0x7FFFFFFFu;
    return h;
}

// Hands out a reference so that the getter and setter below share one string, which starts as the
// built-in address on first use.
QString& backendUrlSetting() {
    static QString url = QString::fromUtf8(buildconfig::kSupabaseUrl);
    return url;
}

// Names Windows reserves for devices, whatever extension follows them.
bool isReservedDeviceName(const QString& name) {
    static const QSet<QString> reserved = [] {
        QSet<QString> names{QStringLiteral("CON"), QStringLiteral("PRN"), QStringLiteral("AUX"),
                            QStringLiteral("NUL")};
        for (int i = 0; i <= 9; ++i) {
            names.insert(QStringLiteral("COM%1").arg(i));
            names.insert(QStringLiteral("LPT%1").arg(i));
        }
        return names;
    }();
    return reserved.contains(name.section(QLatin1Char('.'), 0, 0).toUpper());
}

}  // namespace

// ---- Errors -------------------------------------------------------------------------------

QString errorText(const QString& text) {
    // Known failures are tested before the message is extracted: the same text may hold a
    // "message: " part, whose technical wording would otherwise reach the user.
    if (text.contains(QLatin1String("JWT expired")) || text.contains(QLatin1String("PGRST301"))) {
        return kRetrySentence;
    }
    if (text.contains(QLatin1String("row-level security"))) return kRefusedSentence;
    // The backend client words a lost connection as "TransportError: …".
    if (text.contains(QLatin1String("SocketException")) || text.contains(QLatin1String("ClientException")) ||
        text.contains(QLatin1String("Failed host lookup")) ||
        text.contains(QLatin1String("TransportError"))) {
        return kOfflineSentence;
    }
    // The backend's message sits behind "message: ", followed by a comma and further fields.
    static const QRegularExpression backendMessage(QStringLiteral("message: ([^,}]+)"));
    // The capture stops at a comma or closing brace: "message: Nombre en uso, code: 409" gives
    // "Nombre en uso". A blank message falls through to the text below.
    if (const auto match = backendMessage.match(text); match.hasMatch()) {
        const QString message = match.captured(1).trimmed();
        if (!message.isEmpty()) return message;
    }
    QString out = text;
    const qsizetype at = out.indexOf(QLatin1String("Exception: "));
    if (at >= 0) out.remove(at, 11);
    return out;
}

// A UserError already carries its sentence and a TransportError is known by its type; anything
// else is judged by the wording of what().
QString errorText(const std::exception& error) {
    if (const auto* user = dynamic_cast<const UserError*>(&error)) return user->sentence();
    if (dynamic_cast<const TransportError*>(&error)) return kOfflineSentence;
    return errorText(QString::fromUtf8(error.what()));
}

// Rethrows to get the type back. A null pointer gives an empty string, and a thrown value that is
// no std::exception goes through errorMessage().
QString errorText(const std::exception_ptr& error) {
    if (!error) return QString();
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return errorText(e);
    } catch (...) {
        return errorText(errorMessage(error));
    }
}

// ---- Times and days -----------------------------------------------------------------------

QString formatClock(const QDateTime& t) {
    return spanish().toString(t, QStringLiteral("H:mm"));
}

// Compares the dates as each value holds them, without converting time zones, so both have to be
// in the same one.
bool sameDay(const QDateTime& a, const QDateTime& b) {
    return a.date() == b.date();
}

// Today shows the clock, less than seven full days back the weekday, older the date. A message
// from 23:00 yesterday read at 10:00 is 0 full days old, which is why sameDay() decides what
// counts as today.
QString formatListTime(const QDateTime& t, const QDateTime& now) {
    if (sameDay(t, now)) return formatClock(t);
    const qint64 days = t.msecsTo(now) / (24 * 3600 * 1000);  // truncated toward zero
    if (days >= 7) return spanish().toString(t, QStringLiteral("dd/MM/yy"));
    return spanish().toString(t, QStringLiteral("ddd"));
}

QString dayLabel(const QDateTime& t, const QDateTime& now) {
    if (sameDay(t, now)) return QStringLiteral("Hoy");
    // The calendar day before: a fixed 24-hour step would miss it next to a daylight-saving change.
    if (t.date() == now.date().addDays(-1)) return QStringLiteral("Ayer");
    if (t.date().year() == now.date().year()) return spanish().toString(t, QStringLiteral("d 'de' MMMM"));
    return spanish().toString(t, QStringLiteral("d 'de' MMMM 'de' yyyy"));
}

// The minute limits come before the day check, so 59 minutes ago reads "visto hace 59 min" even
// across midnight. 1 min 59 s truncates to 1 and still reads "en línea".
QString lastSeenText(const std::optional<QDateTime>& t, const QDateTime& now) {
    if (!t) return QStringLiteral("visto hace tiempo");
    const qint64 minutes = t->msecsTo(now) / 60000;  // truncated toward zero
    if (minutes < 2) return QStringLiteral("en línea");
    if (minutes < 60) return QStringLiteral("visto hace %1 min").arg(minutes);
    if (sameDay(*t, now)) return QStringLiteral("visto hoy a las ") + formatClock(*t);
    return QStringLiteral("visto el ") + spanish().toString(*t, QStringLiteral("d MMM"));
}

// ---- Sizes, file names and types ----------------------------------------------------------

QString formatSize(std::optional<qint64> bytes) {
    if (!bytes) return QString();
    const qint64 n = *bytes;
    if (n < 1024) return QString::number(n) + QStringLiteral(" B");
    if (n < 1024 * 1024) return QString::number(std::llround(n / 1024.0)) + QStringLiteral(" KB");
    const double x = n / (1024.0 * 1024.0);
    // One decimal below 10 MB, none from there: 1572864 bytes give "1,5 MB". QString::number()
    // ignores the locale, hence the dot swapped for a comma.
    const QString number =
        QString::number(x, 'f', x < 10 ? 1 : 0).replace(QLatin1Char('.'), QLatin1Char(','));
    return number + QStringLiteral(" MB");
}

QString safeFileName(const QString& name) {
    // Code unit by code unit: a character outside the basic plane becomes two underscores.
    QString out = name;
    for (QChar& c : out) {
        const char16_t u = c.unicode();
        const bool safe = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') ||
                          u == '.' || u == '_' || u == '-';
        if (!safe) c = QLatin1Char('_');
    }
    // Comes before the dot and device checks, because the cut can expose a new start: a long name
    // may be left beginning with "CON.".
    if (out.size() > 80) out = out.right(80);  // keeps the extension
    // Windows refuses trailing dots (and so names of only dots) and device names.
    for (qsizetype i = out.size() - 1; i >= 0 && out[i] == QLatin1Char('.'); --i) out[i] = QLatin1Char('_');
    if (isReservedDeviceName(out)) {
        out.prepend(QLatin1Char('_'));
        // The added "_" makes an 80-character name 81 long, so the character after it goes:
        // "CON.…" becomes "_ON.…".
        if (out.size() > 80) out.remove(1, 1);  // still no device name: it now starts with "_"
    }
    if (out.isEmpty()) out = QStringLiteral("_");
    return out;
}

// Takes the text after the last dot, lower-cased: "a.tar.GZ" gives "gz". No dot, or one at the
// very end, gives an empty string.
QString extensionOf(const QString& name) {
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot < 0) return QString();
    return name.mid(dot + 1).toLower();
}

QString mimeFor(const QString& name) {
    static const QHash<QString, QString> types = {
        {QStringLiteral("jpg"), QStringLiteral("image/jpeg")},
        {QStringLiteral("jpeg"), QStringLiteral("image/jpeg")},
        {QStringLiteral("png"), QStringLiteral("image/png")},
        {QStringLiteral("gif"), QStringLiteral("image/gif")},
        {QStringLiteral("webp"), QStringLiteral("image/webp")},
        {QStringLiteral("heic"), QStringLiteral("image/heic")},
        {QStringLiteral("pdf"), QStringLiteral("application/pdf")},
        {QStringLiteral("txt"), QStringLiteral("text/plain")},
        {QStringLiteral("zip"), QStringLiteral("application/zip")},
        {QStringLiteral("mp3"), QStringLiteral("audio/mpeg")},
        {QStringLiteral("m4a"), QStringLiteral("audio/mp4")},
        {QStringLiteral("ogg"), QStringLiteral("audio/ogg")},
        {QStringLiteral("mp4"), QStringLiteral("video/mp4")},
        {QStringLiteral("mov"), QStringLiteral("video/quicktime")},
        {QStringLiteral("webm"), QStringLiteral("video/webm")},
        {QStringLiteral("m4v"), QStringLiteral("video/x-m4v")},
        {QStringLiteral("3gp"), QStringLiteral("video/3gpp")},
        {QStringLiteral("mkv"), QStringLiteral("video/x-matroska")},
        {QStringLiteral("doc"), QStringLiteral("application/msword")},
        {QStringLiteral("docx"),
         QStringLiteral("application/vnd.openxmlformats-officedocument.wordprocessingml.document")},
        {QStringLiteral("xls"), QStringLiteral("application/vnd.ms-excel")},
        {QStringLiteral("xlsx"),
         QStringLiteral("application/vnd.openxmlformats-officedocument.spreadsheetml.sheet")},
        {QStringLiteral("ppt"), QStringLiteral("application/vnd.ms-powerpoint")},
        {QStringLiteral("pptx"),
         QStringLiteral("application/vnd.openxmlformats-officedocument.presentationml.presentation")},
        {QStringLiteral("apk"), QStringLiteral("application/vnd.android.package-archive")},
    };
    return types.value(extensionOf(name), QStringLiteral("application/octet-stream"));
}

// heic is not in this set, though mimeFor() gives it an image type, so such a file is no image
// name here.
bool isImageName(const QString& name) {
    static const QSet<QString> extensions{QStringLiteral("jpg"), QStringLiteral("jpeg"),
                                          QStringLiteral("png"), QStringLiteral("gif"),
                                          QStringLiteral("webp")};
    return extensions.contains(extensionOf(name));
}

bool isVideoName(const QString& name) {
    static const QSet<QString> extensions{QStringLiteral("mp4"),  QStringLiteral("mov"),
                                          QStringLiteral("webm"), QStringLiteral("m4v"),
                                          QStringLiteral("3gp"),  QStringLiteral("mkv")};
    return extensions.contains(extensionOf(name));
}

// ---- Colours and initials -----------------------------------------------------------------

QColor colorFor(const QString& text) {
    // The entry count has to match the % 7 below; "ab" hashes to 3105 and lands on index 4.
    // nameColorFor() takes the same hash % 6, which gives 3, so one text can get different hues
    // from the two.
    static const QRgb colors[] = {0xFFA60000, 0xFF5E40BE, 0xFF0066CC, 0xFF3D7317,
                                  0xFF9E4A06, 0xFF1F6F6F, 0xFF4D4D4D};
    return QColor::fromRgba(colors[textHash(text) % 7]);
}

QColor nameColorFor(const QString& text, bool dark) {
    static const QRgb darkColors[] = {0xFFF56E6E, 0xFFB9A5F5, 0xFF73BCF7, 0xFF95D58E, 0xFFF4B678, 0xFF7DD3D3};
    static const QRgb lightColors[] = {0xFFA60000, 0xFF5E40BE, 0xFF0066CC,
                                       0xFF3D7317, 0xFF9E4A06, 0xFF1F6F6F};
    const quint32 i = textHash(text) % 6;
    return QColor::fromRgba(dark ? darkColors[i] : lightColors[i]);
}

QString initialsOf(const QString& name) {
    static const QRegularExpression blanks(QStringLiteral("\\s+"),
                                           QRegularExpression::UseUnicodePropertiesOption);
    const QStringList words = name.trimmed().split(blanks, Qt::SkipEmptyParts);
    if (words.isEmpty()) return QStringLiteral("?");
    // Cuts at grapheme borders, so an emoji or a letter with a combining accent stays whole
    // instead of being split into code units.
    const auto firstCharacter = [](const QString& word) {
        QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, word);
        const qsizetype end = finder.toNextBoundary();
        return word.left(end > 0 ? end : word.size());
    };
    QString initials = firstCharacter(words[0]);
    if (words.size() > 1) initials += firstCharacter(words[1]);
    return initials.toUpper();
}

// ---- Layout -------------------------------------------------------------------------------

QMargins formPadding(int windowWidth) {
    // 672 is the 640px form plus 16px on each side, so the margin does not jump at the limit: 673
    // gives 33 / 2 = 16, and 1000 gives 180.
    const int side = windowWidth > 672 ? (windowWidth - 640) / 2 : 16;
    return QMargins(side, 16, side, 16);
}

qreal chatPhotoWidth(int windowWidth) {
    return std::clamp(0.62 * windowWidth, 200.0, 300.0);
}

std::optional<std::pair<qreal, qreal>> photoBoxLimits(std::optional<qreal> fixedHeight,
                                                      std::optional<qreal> width) {
    // A fixed height or an unknown width means no limits; a width of 200 gives 110 to 260.
    if (fixedHeight || !width) return std::nullopt;
    return std::pair{0.55 * *width, 1.3 * *width};
}

// ---- Remote pictures ----------------------------------------------------------------------

QString trustedBackendUrl() {
    return backendUrlSetting();
}

void setTrustedBackendUrl(const QString& baseUrl) {
    backendUrlSetting() = baseUrl;
}

bool trustedImageUrl(const QString& address) {
    const QUrl url(address, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty()) return false;
    // Both ports below default to 443, so an address with ":443" matches one without. A backend
    // address that is invalid or has no host rejects every picture.
    const QUrl backend(trustedBackendUrl(), QUrl::StrictMode);
    if (!backend.isValid() || backend.host().isEmpty()) return false;
    // The whole host and the port must match: "backend.example.evil" is not "backend.example".
    if (url.host() != backend.host() || url.port(443) != backend.port(443)) return false;
    // Decoded before the checks, so an escaped "%2e%2e" shows up as a ".." segment.
    const QString path = url.path(QUrl::FullyDecoded);
    // A ".." segment could climb out of the public storage folder.
    if (path.split(QLatin1Char('/')).contains(QStringLiteral("..")) || path.contains(QLatin1Char('\\'))) {
        return false;
    }
    return path.startsWith(QLatin1String("/storage/v1/object/public/"));
}
