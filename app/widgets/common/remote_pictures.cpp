#include "app/widgets/common/remote_pictures.h"

#include <QBuffer>
#include <QCoroNetworkReply>
#include <QImageReader>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <memory>

#include "platform/async/task.h"

RemotePictures& RemotePictures::instance() {
    static auto* pictures = new RemotePictures;
    return *pictures;
}

RemotePictures::RemotePictures() : network_(new QNetworkAccessManager(this)), cache_(48 * 1024) {}

QImage RemotePictures::cached(const QString& url) const {
    const QImage* image = cache_.object(url);
    return image ? *image : QImage();
}

QCoro::Task<QImage> RemotePictures::load(QString url) {
    if (const QImage* image = cache_.object(url)) co_return *image;
    if (auto it = pending_.find(url); it != pending_.end()) {
        auto waiting = it.value();
        co_return co_await waiting.future();
    }
    Completer<QImage> done;
    pending_.insert(url, done);
    QImage image;
    try {
        image = co_await fetch(url);
    } catch (...) {
        image = QImage();
    }
    pending_.remove(url);
    if (!image.isNull())
        cache_.insert(url, new QImage(image), std::max<qsizetype>(1, image.sizeInBytes() / 1024));
    done.complete(image);
    co_return image;
}

QCoro::Task<QImage> RemotePictures::fetch(QString url) {
    QNetworkRequest request{QUrl(url)};
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setTransferTimeout(30000);
    std::unique_ptr<QNetworkReply> reply(network_->get(request));
    co_await reply.get();
    if (reply->error() != QNetworkReply::NoError) co_return QImage();
    const QByteArray bytes = reply->read(kMaxBytes + 1);
    if (bytes.size() > kMaxBytes) co_return QImage();
    auto decode = [bytes] {
        QBuffer buffer;
        buffer.setData(bytes);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer);
        reader.setAutoTransform(true);
        return reader.read();
    };
    co_return co_await async::onWorker(std::move(decode));
}
