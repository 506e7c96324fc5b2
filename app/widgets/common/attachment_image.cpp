/*
 * Loads a picture in two steps, path to signed address and address to image, and tries a cache
 * before each wait. request() starts a round by raising generation_; both coroutines compare their
 * own copy with it after waiting, so a late answer for an earlier path changes nothing. The
 * resulting picture_ decides the height as well as the painting, which is why updateGeometry() and
 * update() follow when it is replaced.
 */
#include "app/widgets/common/attachment_image.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>

#include "app/services/chat_service.h"
#include "app/theme.h"
#include "app/utils.h"
#include "app/widgets/common/chat_gallery.h"
#include "app/widgets/common/image_viewer.h"
#include "app/widgets/common/remote_pictures.h"
#include "app/widgets/kit/icons.h"
#include "app/widgets/kit/navigator.h"
#include "platform/async/detached.h"

AttachmentImage::AttachmentImage(QString path, std::optional<int> width, Corners radius, QWidget* parent)
    : QWidget(parent), path_(std::move(path)), width_(width), radius_(radius) {
    setAccessibleName(QStringLiteral("Foto"));
    setCursor(Qt::PointingHandCursor);
    QSizePolicy policy(width_ ? QSizePolicy::Fixed : QSizePolicy::Expanding, QSizePolicy::Fixed);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    if (width_) setFixedWidth(*width_);
    request();
}

void AttachmentImage::setPath(const QString& path) {
    if (path == path_) return;
    path_ = path;
    // The previous picture stays until the new one is there.
    url_.reset();
    request();
}

void AttachmentImage::request() {
    // Raised before the cache is asked, so that even an immediate hit retires fetches still
    // waiting for the earlier path.
    const quint64 generation = ++generation_;
    // A still valid address shows a known picture at once, without a placeholder frame.
    if (const auto cached = ChatService::instance().cachedSignedUrl(path_)) {
        showUrl(*cached);
        return;
    }
    launchDetached(fetchUrl(path_, generation));
}

QCoro::Task<> AttachmentImage::fetchUrl(QString path, quint64 generation) {
    const LifeToken alive = life_.token();
    std::optional<QString> url;
    try {
        auto signing = ChatService::instance().signedUrl(path);
        url = co_await signing;
    } catch (...) {
        // Left on the placeholder; asked again only for a new path or a new view.
    }
    // The widget may be gone after the wait. The token is a local of the coroutine and is tested
    // first, because generation_ is a member and may be read only while the widget lives.
    if (!alive || generation != generation_) co_return;
    if (!url) {
        // Without an address the previous path's picture is dropped too, so the view does not go
        // on showing a photo that no longer matches path_.
        picture_ = QImage();
        updateGeometry();
        update();
        co_return;
    }
    showUrl(*url);
}

void AttachmentImage::showUrl(const QString& url) {
    url_ = url;
    const QImage known = RemotePictures::instance().cached(url);
    if (!known.isNull()) {
        picture_ = known;
        updateGeometry();
        update();
        return;
    }
    launchDetached(fetchPicture(url, generation_));
}

QCoro::Task<> AttachmentImage::fetchPicture(QString url, quint64 generation) {
    const LifeToken alive = life_.token();
    auto loading = RemotePictures::instance().load(url);
    const QImage image = co_await loading;
    if (!alive || generation != generation_) co_return;
    // A null image is stored as well and brings the placeholder back.
    picture_ = image;
    updateGeometry();
    update();
}

int AttachmentImage::boxWidth() const {
    return width_ ? *width_ : std::max(1, width());
}

int AttachmentImage::heightForWidth(int width) const {
    const int w = width_ ? *width_ : width;
    // The placeholder is 3:4 of a fixed width, so 200 wide gives 150 high; a stretching view uses
    // the constant height instead.
    if (picture_.isNull() || picture_.width() <= 0) return width_ ? qRound(0.75 * w) : kPlaceholderHeight;
    // Keeps the picture's proportions: 1200 x 800 shown 300 wide gives 300 * 800 / 1200 = 200,
    // before any limits apply. The cast to qreal avoids integer division.
    qreal h = qreal(w) * picture_.height() / picture_.width();
    if (const auto limits = photoBoxLimits(std::nullopt, width_ ? std::optional<qreal>(w) : std::nullopt))
        h = std::clamp(h, limits->first, limits->second);
    return qRound(h);
}

QSize AttachmentImage::sizeHint() const {
    const int w = width_ ? *width_ : 240;
    return {w, heightForWidth(w)};
}

void AttachmentImage::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF box(0, 0, boxWidth(), heightForWidth(boxWidth()));
    const Corners& r = radius_;
    QPainterPath clip;
    // The outline runs clockwise, with each box corner as the control point of its curve. A radius
    // of 0 shrinks that curve to a point and leaves the corner square.
    clip.moveTo(box.left() + r.topLeft, box.top());
    clip.lineTo(box.right() - r.topRight, box.top());
    clip.quadTo(box.topRight(), QPointF(box.right(), box.top() + r.topRight));
    clip.lineTo(box.right(), box.bottom() - r.bottomRight);
    clip.quadTo(box.bottomRight(), QPointF(box.right() - r.bottomRight, box.bottom()));
    clip.lineTo(box.left() + r.bottomLeft, box.bottom());
    clip.quadTo(box.bottomLeft(), QPointF(box.left(), box.bottom() - r.bottomLeft));
    clip.lineTo(box.left(), box.top() + r.topLeft);
    clip.quadTo(box.topLeft(), QPointF(box.left() + r.topLeft, box.top()));
    p.setClipPath(clip);
    if (!picture_.isNull()) {
        // Scaled to cover the box, centred.
        const QSizeF cover = QSizeF(picture_.size()).scaled(box.size(), Qt::KeepAspectRatioByExpanding);
        // A 400 x 200 picture in a 100 x 100 box is scaled to 200 x 100 and drawn from x = -50;
        // the clip cuts off both sides.
        p.drawImage(QRectF(box.center().x() - cover.width() / 2, box.center().y() - cover.height() / 2,
                           cover.width(), cover.height()),
                    picture_);
        return;
    }
    p.fillRect(box, VelkaroTheme::field(this));
    // Half the height keeps the icon inside a low box: 60 high gives 30, and from 80 up it stays
    // at 40.
    const qreal icon = std::min<qreal>(40, box.height() / 2);
    icons::paint(p, QStringLiteral("image"), VelkaroTheme::muted(this),
                 QRectF(box.center().x() - icon / 2, box.center().y() - icon / 2, icon, icon));
}

void AttachmentImage::mouseReleaseEvent(QMouseEvent* event) {
    QWidget::mouseReleaseEvent(event);
    if (event->button() != Qt::LeftButton || !rect().contains(event->position().toPoint())) return;
    // The conversation's gallery goes first; the single viewer is used only when there is no
    // gallery or it has no photo with this path.
    if (auto* gallery = ChatGallery::maybeOf(this); gallery && gallery->openPath(this, path_)) return;
    if (!url_) return;
    if (auto* nav = Navigator::of(this)) nav->push(new ImageViewer(*url_));
}
