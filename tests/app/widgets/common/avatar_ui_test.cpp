/*
 * Checks when an avatar wants a picture, when it shows initials instead, and which colours it
 * paints. A local HTTP server counts requests and answers 404, so a test can prove that an address
 * was not contacted. The trusted backend URL is process-wide: the fixture saves it before each
 * test and restores it afterwards.
 */
#include <gtest/gtest.h>

#include <QHttpServer>
#include <QImage>
#include <QTcpServer>
#include <QTimer>

#include "app/theme.h"
#include "app/utils.h"
#include "app/velkaro_colors.h"
#include "app/widgets/common/avatar.h"
#include "tests/support/test_support.h"

using testing_support::waitUntil;

namespace {

QImage render(QWidget& w) {
    QImage image(w.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    w.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image.convertToFormat(QImage::Format_ARGB32);
}

// Keeps the event loop running while time passes. The server lives in this same thread, so a plain
// sleep would stop it from answering.
void spin(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

class AvatarTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A QUrl parameter also matches paths with several segments, so the long storage paths
        // reach this handler.
        server.route("/<arg>", [this](const QUrl&) {
            ++hits;
            return QHttpServerResponse(QHttpServerResponse::StatusCode::NotFound);
        });
        // With no port given the system picks a free one, and 0 means that listening failed.
        port = server.listen(QHostAddress::LocalHost);
        ASSERT_GT(port, 0);
        previous = trustedBackendUrl();
    }
    void TearDown() override { setTrustedBackendUrl(previous); }
    QString local(const char* scheme, const char* path) const {
        return QStringLiteral("%1://127.0.0.1:%2%3")
            .arg(QLatin1String(scheme))
            .arg(port)
            .arg(QLatin1String(path));
    }

    QHttpServer server;
    int port = 0;
    int hits = 0;
    QString previous;
};

TEST_F(AvatarTest, UntrustedAddressesShowTheInitialsAndAreNeverRequested) {
    setTrustedBackendUrl(local("http", ""));
    // The first address starts with the trusted URL itself and is still refused because of its
    // scheme.
    const QString addresses[] = {
        local("http", "/storage/v1/object/public/a.png"),  // not https
        QStringLiteral("https://otro.example/storage/v1/object/public/a.png"),
        local("https", "/storage/v1/object/sign/a.png"),  // signed, not public
        QStringLiteral("no es una dirección"),
    };
    for (const auto& url : addresses) {
        Avatar a({QStringLiteral("Ana López"), QStringLiteral("u1"), url, 48, {}, false, true});
        EXPECT_FALSE(a.wantsPicture()) << url.toStdString();
        EXPECT_EQ(a.initials(), QStringLiteral("AL"));
    }
    // Requests would only go out once the event loop runs, so a count of 0 means nothing before
    // this.
    spin(150);
    EXPECT_EQ(hits, 0);
}

TEST_F(AvatarTest, ATrustedPictureThatFailsFallsBackToTheInitials) {
    // The address counts as trusted because it is https, but the server speaks plain HTTP, so the
    // TLS handshake fails and no picture arrives.
    setTrustedBackendUrl(local("https", ""));
    Avatar a({QStringLiteral("Marta"),
              QStringLiteral("u2"),
              local("https", "/storage/v1/object/public/m.png"),
              48,
              {},
              false,
              false});
    EXPECT_TRUE(a.wantsPicture());
    spin(300);
    EXPECT_FALSE(a.showsPicture());
    const QImage image = render(a);
    // This point is near the left edge at half height, inside the circle but clear of the letter.
    EXPECT_EQ(image.pixelColor(6, 24).rgb(), colorFor(QStringLiteral("u2")).rgb());
}

TEST_F(AvatarTest, IconBlankNameAndOnlineDot) {
    VelkaroTheme::apply(VelkaroTheme::light());
    Avatar withIcon({QStringLiteral("Notas"),
                     QStringLiteral("cualquiera"),
                     {},
                     40,
                     QStringLiteral("inbox"),
                     false,
                     false});
    EXPECT_EQ(render(withIcon).pixelColor(4, 20).rgb(), VelkaroColors::redStrong().rgb());

    Avatar blank({QStringLiteral("   "), QStringLiteral("u3"), {}, 40, {}, false, false});
    EXPECT_EQ(blank.initials(), QStringLiteral("?"));

    Avatar online({QStringLiteral("Ana"), QStringLiteral("u4"), {}, 100, {}, true, false});
    const QImage image = render(online);
    EXPECT_EQ(image.pixelColor(86, 86).rgb(), QColor(0xFF3D7317).rgb());  // the dot's centre
    // The point lies 48 right of and 36 below the centre (50, 50), so 60 away and outside the
    // radius of 50; the white must come from the dot's border.
    EXPECT_EQ(image.pixelColor(98, 86).rgb(), QColor(Qt::white).rgb());   // its border, beyond the circle
}

}  // namespace
