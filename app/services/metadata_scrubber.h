#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <optional>

#include "app/models/picked_file.h"

// Cleans a file before it leaves the computer: pictures lose their metadata blocks (copied block
// by block, the picture data untouched) and pictures and videos lose their file names.
class MetadataScrubber {
public:
    // Runs the picture work on a worker; failures reach the caller.
    static QCoro::Task<PickedFile> clean(PickedFile file);
    // The same on the calling thread, for callers already on a worker; throws UserError.
    static PickedFile cleanNow(PickedFile file);
    static bool isImage(const QString& name);
    static bool isVideo(const QString& name);

    // The sentence of a picture that could be neither stripped nor re-encoded.
    static QString uncleanableText() {
        return QStringLiteral("No se pudo limpiar la imagen de sus metadatos; no se envió");
    }

    // The worker's steps, each over the whole file; public for the tests.
    struct _Job {
        QByteArray bytes;
        QString extension;
    };
    struct _Result {
        QByteArray bytes;
        QString extension;
    };
    static _Result _scrub(const _Job& job);
    static bool _isJpeg(const QByteArray& bytes);
    static bool _isPng(const QByteArray& bytes);
    static bool _isWebp(const QByteArray& bytes);
    static bool _isHeif(const QByteArray& bytes);
    // Each throws UserError with the reason on a cut or malformed file.
    static QByteArray _stripJpeg(const QByteArray& bytes);
    static QByteArray _stripPng(const QByteArray& bytes);
    static QByteArray _stripWebp(const QByteArray& bytes);
    static int _jpegOrientation(const QByteArray& bytes);
    // Decoded, turned upright and encoded as a baseline JPEG; none when nothing decodes it.
    static std::optional<QByteArray> _reencodeUpright(const QByteArray& bytes);
    static std::optional<QByteArray> _reencodeHeif(const QByteArray& bytes);
};
