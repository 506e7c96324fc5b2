/*
 * Renders a rounded rectangle's shadow once as an image and reuses it for later paints. blurred()
 * makes the image with a margin for the blur, and drawSoftShadow() caches it and shifts it back by
 * that same margin.
 */
#include "app/widgets/kit/soft_shadow.h"

#include <QCache>
#include <QGraphicsBlurEffect>
#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QPainter>
#include <QPainterPath>

namespace {

QImage blurred(const QSize& size, qreal radius, const QColor& color, qreal blur) {
    // Room for the blur to spread: with a blur of 8 the margin is 10, so a 100 by 40 shape gets a
    // 120 by 60 image.
    const int pad = qCeil(blur) + 2;
    QImage shape(size + QSize(2 * pad, 2 * pad), QImage::Format_ARGB32_Premultiplied);
    shape.fill(Qt::transparent);
    {
        QPainter p(&shape);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawRoundedRect(QRectF(pad, pad, size.width(), size.height()), radius, radius);
    }
    if (blur <= 0) return shape;
    // A graphics effect works only on an item in a scene. The scene owns the item and the item
    // owns the effect, so both go with it.
    QGraphicsScene scene;
    auto* item = new QGraphicsPixmapItem(QPixmap::fromImage(shape));
    auto* effect = new QGraphicsBlurEffect;
    effect->setBlurRadius(blur);
    effect->setBlurHints(QGraphicsBlurEffect::QualityHint);
    item->setGraphicsEffect(effect);
    scene.addItem(item);
    QImage out(shape.size(), QImage::Format_ARGB32_Premultiplied);
    out.fill(Qt::transparent);
    QPainter p(&out);
    scene.render(&p, QRectF(), QRectF(0, 0, shape.width(), shape.height()));
    return out;
}

}  // namespace

void drawSoftShadow(QPainter& painter, const QRectF& rect, qreal radius, const SoftShadow& shadow) {
    static QCache<QString, QImage> cache(64);
    const QSize size = rect.size().toSize();
    if (size.isEmpty()) return;
    // The offset is left out of the key because it only moves the finished image.
    const QString key = QStringLiteral("%1x%2 %3 %4 %5")
                            .arg(size.width())
                            .arg(size.height())
                            .arg(radius)
                            .arg(shadow.color.rgba())
                            .arg(shadow.blur);
    QImage* image = cache.object(key);
    if (!image) {
        image = new QImage(blurred(size, radius, shadow.color, shadow.blur));
        cache.insert(key, image);
    }
    // Must match the margin in blurred(), or the shadow shifts. With blur 8, a rectangle at (20,
    // 30) and offset (0, 4) draw at (10, 24).
    const int pad = qCeil(shadow.blur) + 2;
    painter.drawImage(rect.topLeft() + shadow.offset - QPointF(pad, pad), *image);
}
