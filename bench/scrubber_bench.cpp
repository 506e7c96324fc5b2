// The metadata scrubber on a 12-megapixel JPEG carrying EXIF: the block-by-block strip (upright
// picture) and the decode, turn and re-encode (a picture marked as turned), next to a plain copy
// of the same bytes and a decode plus encode without the scrubber, in the same process.
#include <QBuffer>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QRandomGenerator>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "app/services/metadata_scrubber.h"

namespace {

constexpr int kRounds = 5;

// An APP1 EXIF block with the orientation tag alone.
QByteArray exifBlock(quint16 orientation) {
    QByteArray tiff("II*\0\x08\0\0\0", 8);
    tiff += QByteArray("\x01\0", 2);                    // one entry
    tiff += QByteArray("\x12\x01\x03\0\x01\0\0\0", 8);  // orientation, SHORT, 1
    tiff += char(orientation & 0xff);
    tiff += char(orientation >> 8);
    tiff += QByteArray("\0\0\0\0\0\0", 6);                                       // padding, no next IFD
    QByteArray body = QByteArray("Exif\0\0", 6) + tiff + QByteArray(2000, 'G');  // room for a GPS block
    const quint16 length = quint16(body.size() + 2);
    return QByteArray("\xff\xe1", 2) + char(length >> 8) + char(length & 0xff) + body;
}

QByteArray twelveMegapixelJpeg() {
    QImage image(4000, 3000, QImage::Format_RGB32);
    QPainter p(&image);
    QLinearGradient g(0, 0, 4000, 3000);
    g.setColorAt(0, Qt::darkBlue);
    g.setColorAt(1, Qt::yellow);
    p.fillRect(image.rect(), g);
    auto* random = QRandomGenerator::global();
    for (int i = 0; i < 4000; ++i)
        p.fillRect(int(random->bounded(4000)), int(random->bounded(3000)), 40, 40,
                   QColor::fromRgb(random->generate()));
    p.end();
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPG", 90);
    return out;
}

template <typename F>
double medianMs(F f) {
    std::vector<double> times;
    QElapsedTimer t;
    for (int i = 0; i < kRounds; ++i) {
        t.start();
        f();
        times.push_back(double(t.nsecsElapsed()) / 1e6);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QByteArray jpeg = twelveMegapixelJpeg();
    // The EXIF block goes right after the start marker, where cameras put it.
    const QByteArray upright = jpeg.left(2) + exifBlock(1) + jpeg.mid(2);
    const QByteArray turned = jpeg.left(2) + exifBlock(6) + jpeg.mid(2);
    const QString ext = QStringLiteral("jpg");

    // Each path must really be the one measured.
    const auto stripped = MetadataScrubber::_scrub({upright, ext}).bytes;
    const auto reencoded = MetadataScrubber::_scrub({turned, ext}).bytes;
    if (stripped.contains("Exif") || reencoded.contains("Exif") || stripped.size() != jpeg.size()) {
        std::printf("scrubber_bench: the scrubber kept the EXIF block or changed the picture data\n");
        return 1;
    }

    qsizetype sink = 0;
    const double copy = medianMs([&] {
        QByteArray c(upright.constData(), upright.size());
        sink += c.size();
    });
    const double strip = medianMs([&] { sink += MetadataScrubber::_scrub({upright, ext}).bytes.size(); });
    const double reencode = medianMs([&] { sink += MetadataScrubber::_scrub({turned, ext}).bytes.size(); });
    const double decodeEncode = medianMs([&] {
        QImage image = QImage::fromData(upright);
        QByteArray out;
        QBuffer buffer(&out);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "JPG", 90);
        sink += out.size();
    });

    std::printf("12-MP JPEG (%.1f MB), median of %d rounds, ms\n", double(upright.size()) / 1e6, kRounds);
    std::printf("plain copy of the bytes (baseline)   %9.1f\n", copy);
    std::printf("strip path (upright)                 %9.1f   %.1fx the copy\n", strip, strip / copy);
    std::printf("decode + encode, no scrubber         %9.1f\n", decodeEncode);
    std::printf("re-encode path (turned)              %9.1f   %.2fx decode + encode\n", reencode,
                reencode / decodeEncode);
    std::printf("(%lld bytes handled)\n", static_cast<long long>(sink));
    return 0;
}
