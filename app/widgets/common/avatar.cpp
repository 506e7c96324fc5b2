/*
 * Paints a round avatar whose address is checked once, in the constructor; wantsPicture_ keeps the
 * verdict and governs both loading and zooming. The picture comes from the RemotePictures cache at
 * once or later through load(). While it is null, paintEvent() draws a coloured circle with an
 * icon or initials instead. The options stay fixed after construction, so a different address
 * needs a new Avatar.
 */
#include "app/widgets/common/avatar.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include "app/theme.h"
#include "app/utils.h"
#include "app/velkaro_colors.h"
#include "app/widgets/common/image_viewer.h"
#include "app/widgets/common/remote_pictures.h"
#include "app/widgets/kit/icons.h"
#include "app/widgets/kit/navigator.h"
#include "platform/async/detached.h"

Avatar::Avatar(Options options, QWidget* parent) : QWidget(parent), options_(std::move(options)) {
    setFixedSize(options_.size, options_.size);
    setAccessibleName(options_.name.trimmed().isEmpty() ? QStringLiteral("Usuario") : options_.name);
    wantsPicture_ = !options_.url.isEmpty() && trustedImageUrl(options_.url);
    if (!wantsPicture_) return;
    picture_ = RemotePictures::instance().cached(options_.url);
    if (picture_.isNull()) launchDetached(load());
    if (options_.zoomable) setCursor(Qt::PointingHandCursor);
}

QCoro::Task<> Avatar::load() {
    const LifeToken alive = life_.token();
    auto loading = RemotePictures::instance().load(options_.url);
    const QImage image = co_await loading;
    // Only the widget's life is checked, since the address cannot change during the wait.
    if (!alive) co_return;
    picture_ = image;
    update();
}

QString Avatar::initials() const {
    return initialsOf(options_.name);
}

QColor Avatar::background() const {
    return options_.iconName.isEmpty() ? colorFor(options_.seed) : VelkaroColors::redStrong();
}

void Avatar::paintEvent(QPaintEvent*) {
    const qreal s = options_.size;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF circle(0, 0, s, s);
    if (!picture_.isNull()) {
        QPainterPath clip;
        clip.addEllipse(circle);
        // The clip is undone by restore() below, because the online dot reaches into the square's
        // corner, outside the circle.
        p.save();
        p.setClipPath(clip);
        const QSizeF cover = QSizeF(picture_.size()).scaled(circle.size(), Qt::KeepAspectRatioByExpanding);
        p.drawImage(QRectF((s - cover.width()) / 2, (s - cover.height()) / 2, cover.width(), cover.height()),
                    picture_);
        p.restore();
    } else {
        p.setPen(Qt::NoPen);
        p.setBrush(background());
        p.drawEllipse(circle);
        if (!options_.iconName.isEmpty()) {
            const qreal icon = 0.48 * s;
            icons::paint(p, options_.iconName, Qt::white, QRectF((s - icon) / 2, (s - icon) / 2, icon, icon));
        } else {
            // The text size follows the circle, 14 for a size of 40; the lower bound of 1 keeps it
            // valid for tiny avatars.
            QFont font = VelkaroTheme::textFont(std::max(1, qRound(0.36 * s)), QFont::Bold);
            p.setFont(font);
            p.setPen(Qt::white);
            p.drawText(circle, Qt::AlignCenter, initials());
        }
    }
    if (options_.online) {
        const qreal d = 0.28 * s;
        const QRectF dot(s - d, s - d, d, d);
        p.setPen(QPen(VelkaroTheme::scheme(VelkaroTheme::isDark(this)).surface, 2));
        p.setBrush(QColor::fromRgba(0xFF3D7317));
        // The 2 wide pen reaches 1 beyond the ellipse's edge, so the inset of 1 keeps the ring
        // inside the widget.
        p.drawEllipse(dot.adjusted(1, 1, -1, -1));
    }
}

void Avatar::mouseReleaseEvent(QMouseEvent* event) {
    QWidget::mouseReleaseEvent(event);
    // Tests the address verdict and not the picture, so a tap can open the viewer while loading
    // still runs.
    if (!options_.zoomable || !wantsPicture_ || !rect().contains(event->position().toPoint())) return;
    if (auto* nav = Navigator::of(this)) nav->push(new ImageViewer(options_.url, options_.name));
}
