#pragma once

#include <QColor>
#include <QDateTime>
#include <QMargins>
#include <QString>
#include <exception>
#include <optional>
#include <utility>

// ---- Errors -------------------------------------------------------------------------------

// The sentence a screen shows for a failed operation: fixed sentences for an expired sign-in,
// a write refused by the access rules and a network failure; else the backend's own message;
// else the error's own sentence.
QString errorText(const std::exception_ptr& error);
QString errorText(const std::exception& error);
// The same rules over an error's text form.
QString errorText(const QString& text);

// ---- Times and days (Spanish; the times given are already local) --------------------------

QString formatClock(const QDateTime& t);               // "9:05"
bool sameDay(const QDateTime& a, const QDateTime& b);  // each in the zone it carries
QString formatListTime(const QDateTime& t, const QDateTime& now = QDateTime::currentDateTime());
QString dayLabel(const QDateTime& t, const QDateTime& now = QDateTime::currentDateTime());
QString lastSeenText(const std::optional<QDateTime>& t, const QDateTime& now = QDateTime::currentDateTime());

// ---- Sizes, file names and types ----------------------------------------------------------

QString formatSize(std::optional<qint64> bytes);
// A name that is safe both in a storage path and as a file on any desktop system.
QString safeFileName(const QString& name);
QString extensionOf(const QString& name);  // lower-case, "" without a dot
QString mimeFor(const QString& name);
bool isImageName(const QString& name);
bool isVideoName(const QString& name);

// ---- Colours and initials -----------------------------------------------------------------

QColor colorFor(const QString& text);                 // one of seven avatar colours
QColor nameColorFor(const QString& text, bool dark);  // one of six sender-name colours
QString initialsOf(const QString& name);              // one or two upper-case initials, or "?"

// ---- Layout (by the window's width) -------------------------------------------------------

QMargins formPadding(int windowWidth);  // a form never grows wider than 640
qreal chatPhotoWidth(int windowWidth);
// The height range of a photo of the given width; none when the photo keeps its own height.
std::optional<std::pair<qreal, qreal>> photoBoxLimits(std::optional<qreal> fixedHeight,
                                                      std::optional<qreal> width);

// ---- Remote pictures ----------------------------------------------------------------------

// True only for https addresses of public storage objects on the configured backend host.
bool trustedImageUrl(const QString& address);
// The backend base address that trustedImageUrl compares with; the build's by default.
QString trustedBackendUrl();
void setTrustedBackendUrl(const QString& baseUrl);
