#pragma once

#include <QCache>
#include <QCoroTask>
#include <QHash>
#include <QImage>
#include <QObject>
#include <QString>

#include "platform/async/completer.h"

class QNetworkAccessManager;

// Remote pictures shown by views (avatars, the image viewer): fetched once per address, decoded
// off the UI thread and kept in a bounded cache. A failure gives a null image.
class RemotePictures : public QObject {
    Q_OBJECT
public:
    static RemotePictures& instance();

    QImage cached(const QString& url) const;
    QCoro::Task<QImage> load(QString url);

    // Pictures larger than this are refused rather than decoded.
    static constexpr qint64 kMaxBytes = 20 * 1024 * 1024;

private:
    RemotePictures();
    QCoro::Task<QImage> fetch(QString url);

    QNetworkAccessManager* network_;
    mutable QCache<QString, QImage> cache_;
    QHash<QString, Completer<QImage>> pending_;
};
