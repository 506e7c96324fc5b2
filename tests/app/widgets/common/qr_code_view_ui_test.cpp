#include <gtest/gtest.h>
#include <zbar.h>

#include <QImage>

#include "app/services/e2ee_service.h"
#include "app/widgets/common/qr_code_view.h"

namespace {

// What a scanner reads from the picture; empty when it finds no code.
QString decoded(const QImage& picture) {
    const QImage gray = picture.convertToFormat(QImage::Format_Grayscale8);
    QByteArray pixels;
    for (int y = 0; y < gray.height(); ++y)
        pixels.append(reinterpret_cast<const char*>(gray.constScanLine(y)), gray.width());
    zbar::ImageScanner scanner;
    scanner.set_config(zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_ENABLE, 1);
    zbar::Image image(unsigned(gray.width()), unsigned(gray.height()), "Y800", pixels.constData(),
                      unsigned(pixels.size()));
    if (scanner.scan(image) <= 0) return {};
    return QString::fromStdString(image.symbol_begin()->get_data());
}

}  // namespace

// The painted code, framed in white on a dark page, scans back to exactly the text it was given.
TEST(QrCodeView, ScansBackToItsText) {
    const QString key = QStringLiteral("BQECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g");
    const QString id = QStringLiteral("0f8a7c1e-1111-4a4a-9a9a-000000000001");
    const QString cases[] = {
        E2eeService::verificationCode(id, key),
        E2eeService::verificationCode(id, QString()),       // a user whose key is not known yet
        QStringLiteral("velkaro-verify:v1:").repeated(12),  // a larger symbol, finer modules
    };
    for (const QString& text : cases) {
        QrCodeView view;
        view.setText(text);
        ASSERT_GT(view.matrix().width, 0) << text.toStdString();
        QImage page(300, 300, QImage::Format_RGB32);
        page.fill(Qt::black);
        view.render(&page, QPoint(40, 40));
        EXPECT_EQ(decoded(page), text);
    }
}

// Level L and the smallest symbol: the 99 characters of a verification code fit version 5.
TEST(QrCodeView, UsesTheSmallestSymbolAtLevelL) {
    const QString code =
        E2eeService::verificationCode(QStringLiteral("0f8a7c1e-1111-4a4a-9a9a-000000000001"),
                                      QStringLiteral("BQECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g"));
    ASSERT_EQ(code.size(), 99);
    const QrCodeView::Matrix m = QrCodeView::encode(code);
    EXPECT_EQ(m.version, 5);
    EXPECT_EQ(m.width, 37);
    EXPECT_EQ(QrCodeView::encode(QString()).width, 0);
}
