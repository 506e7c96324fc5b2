#include "app/widgets/common/qr_code_view.h"

#include <qrencode.h>

#include <QPainter>
#include <QPainterPath>
#include <memory>

namespace {
constexpr int kMargin = 12;
constexpr int kRadius = 16;
}  // namespace

QrCodeView::QrCodeView(int side, QWidget* parent) : QWidget(parent), side_(side) {
    setFixedSize(side, side);
    setAccessibleName(QStringLiteral("Código QR de verificación"));
}

void QrCodeView::setText(const QString& text) {
    text_ = text;
    matrix_ = encode(text);
    update();
}

QrCodeView::Matrix QrCodeView::encode(const QString& text) {
    Matrix out;
    const QByteArray bytes = text.toUtf8();
    if (bytes.isEmpty()) return out;
    // Version 0 asks for the smallest symbol that holds the text.
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeString(bytes.constData(), 0, QR_ECLEVEL_L, QR_MODE_8, 1), &QRcode_free);
    if (!code) return out;
    out.width = code->width;
    out.version = code->version;
    out.dark.resize(code->width * code->width);
    for (int i = 0; i < code->width * code->width; ++i) out.dark[i] = (code->data[i] & 1) != 0;
    return out;
}

void QrCodeView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath frame;
    frame.addRoundedRect(QRectF(rect()), kRadius, kRadius);
    p.fillPath(frame, Qt::white);
    if (matrix_.width == 0) return;
    p.setRenderHint(QPainter::Antialiasing, false);
    const double cell = double(side_ - 2 * kMargin) / matrix_.width;
    for (int y = 0; y < matrix_.width; ++y) {
        for (int x = 0; x < matrix_.width; ++x) {
            if (!matrix_.dark[y * matrix_.width + x]) continue;
            p.fillRect(QRectF(kMargin + x * cell, kMargin + y * cell, cell, cell), Qt::black);
        }
    }
}
