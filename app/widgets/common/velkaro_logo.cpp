#include "app/widgets/common/velkaro_logo.h"

#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include "app/assets_path.h"
#include "app/velkaro_colors.h"

namespace {
QString& overridePath() {
    static QString path;
    return path;
}
}  // namespace

VelkaroLogo::VelkaroLogo(int size, QWidget* parent) : QWidget(parent), size_(size) {
    setFixedSize(size, size);
    setAccessibleName(QStringLiteral("Velkaro"));
}

QString VelkaroLogo::assetFile() {
    return overridePath().isEmpty() ? assetPath(QStringLiteral("branding/logo.png")) : overridePath();
}

void VelkaroLogo::setAssetFileForTests(const QString& path) {
    overridePath() = path;
}

void VelkaroLogo::paintMark(QPainter& p, const QRectF& box, const QColor& accent) {
    const qreal u = box.width() / 32.0;
    auto at = [&](qreal x, qreal y) { return QPointF(box.left() + x * u, box.top() + y * u); };
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(accent);
    p.drawRoundedRect(box, 9 * u, 9 * u);
    p.setPen(QPen(Qt::white, 1.8 * u, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(at(9.8, 10.6), at(13.2, 13.6));
    p.drawLine(at(22.2, 10.6), at(18.8, 13.6));
    p.drawLine(at(16, 20), at(16, 22.5));
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawEllipse(at(16, 16), 4 * u, 4 * u);
    for (const QPointF c : {at(8, 9), at(24, 9), at(16, 25)}) p.drawEllipse(c, 2.5 * u, 2.5 * u);
    p.restore();
}

void VelkaroLogo::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const QRectF box(0, 0, size_, size_);
    static QString loadedFrom;
    static QImage picture;
    if (loadedFrom != assetFile()) {
        loadedFrom = assetFile();
        picture = QImage(loadedFrom);
    }
    if (!picture.isNull()) {
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(box, picture);
    } else {
        paintMark(p, box, VelkaroColors::red());
    }
}
