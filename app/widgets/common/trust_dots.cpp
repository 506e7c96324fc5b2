#include "app/widgets/common/trust_dots.h"

#include <QPainter>
#include <cmath>

#include "app/theme.h"

namespace {
constexpr double kGap = 0.4;
constexpr double kOutline = 1.2;
}  // namespace

TrustDots::TrustDots(TrustLevel level, double dotSize, QWidget* parent)
    : QWidget(parent), level_(level), size_(dotSize) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setLevel(level);
}

void TrustDots::setLevel(TrustLevel level) {
    level_ = level;
    setToolTip(sentence(level));
    setAccessibleName(sentence(level));
    update();
}

int TrustDots::filledDots(TrustLevel level) {
    switch (level) {
        case TrustLevel::contact:
            return 2;
        case TrustLevel::verified:
            return 3;
        case TrustLevel::unknown:
        case TrustLevel::changed:
            break;
    }
    return 1;
}

QColor TrustDots::color(TrustLevel level) {
    switch (level) {
        case TrustLevel::contact:
            return QColor(0xFFC46100);
        case TrustLevel::verified:
            return QColor(0xFF3D7317);
        case TrustLevel::unknown:
        case TrustLevel::changed:
            break;
    }
    return QColor(0xFFC9190B);
}

QString TrustDots::sentence(TrustLevel level) {
    switch (level) {
        case TrustLevel::unknown:
            return QStringLiteral("No está en tus contactos");
        case TrustLevel::contact:
            return QStringLiteral("En tus contactos · sin verificar");
        case TrustLevel::verified:
            return QStringLiteral("Verificado en persona");
        case TrustLevel::changed:
            return QStringLiteral("¡Su clave de seguridad ha cambiado!");
    }
    return {};
}

QSize TrustDots::sizeHint() const {
    const double width = 3 * size_ + 2 * kGap * size_ + kOutline;
    return {int(std::ceil(width)), int(std::ceil(size_ + kOutline))};
}

void TrustDots::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor on = color(level_);
    const QColor off = VelkaroTheme::line(this);
    const int filled = filledDots(level_);
    const double half = kOutline / 2;
    const double top = (height() - size_) / 2;
    for (int i = 0; i < 3; ++i) {
        const QRectF dot(half + i * size_ * (1 + kGap), top, size_ - kOutline, size_ - kOutline);
        const bool lit = i < filled;
        p.setPen(QPen(lit ? on : off, kOutline));
        p.setBrush(lit ? QBrush(on) : Qt::NoBrush);
        p.drawEllipse(dot);
    }
}
