/*
 * Rasterises SVG icons into pixmaps of a single colour. rendererFor() loads a file once and keeps
 * its renderer by name, pixmap() draws and tints it, and icon() and paint() build on that.
 */
#include "app/widgets/kit/icons.h"

#include <QCache>
#include <QHash>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <memory>

#include "app/assets_path.h"

namespace {

QSvgRenderer* rendererFor(const QString& name) {
    static QHash<QString, std::shared_ptr<QSvgRenderer>> cache;
    auto it = cache.find(name);
    if (it == cache.end()) {
        auto r = std::make_shared<QSvgRenderer>(
            assetPath(QStringLiteral("icons/") + name + QStringLiteral(".svg")));
        // A failed load is cached as null, so an unknown name is not tried again.
        it = cache.insert(name, r->isValid() ? r : nullptr);
    }
    return it->get();
}

}  // namespace

namespace icons {

QPixmap pixmap(const QString& name, const QColor& color, int size, qreal dpr) {
    // Device pixels: size 24 at a ratio of 1.5 gives 36, and never less than 1.
    const int px = qMax(1, qRound(size * dpr));
    QImage image(px, px, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    if (auto* r = rendererFor(name)) {
        QPainter p(&image);
        r->render(&p, QRectF(0, 0, px, px));
        // SourceIn keeps the alpha already drawn and replaces the colour, so smooth edges survive
        // the tint.
        p.setCompositionMode(QPainter::CompositionMode_SourceIn);
        p.fillRect(image.rect(), color);
    }
    QPixmap pm = QPixmap::fromImage(image);
    pm.setDevicePixelRatio(dpr);
    return pm;
}

QIcon icon(const QString& name, const QColor& color, int size) {
    QIcon result;
    result.addPixmap(pixmap(name, color, size, 1.0));
    result.addPixmap(pixmap(name, color, size, 2.0));
    return result;
}

void paint(QPainter& painter, const QString& name, const QColor& color, const QRectF& target) {
    const qreal dpr = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    // Only the width sets the pixmap's size; a target that is not square stretches it.
    const QPixmap pm = pixmap(name, color, qRound(target.width()), dpr);
    painter.drawPixmap(target.toRect(), pm);
}

}  // namespace icons
