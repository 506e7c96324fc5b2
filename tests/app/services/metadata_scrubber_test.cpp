/*
 * Checks that metadata is removed from pictures without disturbing the rest of their bytes. The
 * helpers build JPEG, PNG, WebP and HEIC inputs in memory, splicing hand-made metadata blocks into
 * small two-colour images. Most tests send these through Scrubber::clean with run and compare the
 * resulting name and bytes with an expected file built by the same helpers. Others call the
 * underscore-prefixed format functions directly, to pin the error sentence for a damaged input.
 * Because the expected files are spliced from the same encoded image, equality also covers the
 * compressed picture data.
 */
#include "app/services/metadata_scrubber.h"

#include <gtest/gtest.h>
#include <libheif/heif.h>
#include <zlib.h>

#include <QBuffer>
#include <QColorSpace>
#include <QImage>
#include <QImageWriter>
#include <QRandomGenerator>
#include <functional>

#include "platform/async/errors.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"

using testing_support::run;

namespace {

using Scrubber = MetadataScrubber;

// Takes characters one by one, so zero bytes are kept; a QByteArray made from a plain string
// literal would stop at the first one.
QByteArray bytesOf(std::initializer_list<char> list) {
    return QByteArray(list.begin(), qsizetype(list.size()));
}

QByteArray be16(int v) {
    return bytesOf({char((v >> 8) & 0xFF), char(v & 0xFF)});
}
QByteArray be32(quint32 v) {
    return be16(int(v >> 16)) + be16(int(v & 0xFFFF));
}
QByteArray le32(quint32 v) {
    return bytesOf({char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF), char(v >> 24)});
}

// Two colour halves, large enough to survive compression: left red, right blue.
QImage halves(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, x < width / 2 ? qRgb(255, 0, 0) : qRgb(0, 0, 255));
    return image;
}

QByteArray encoded(const QImage& image, const char* format) {
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    EXPECT_TRUE(writer.write(image));
    return out;
}

// The JPEG length field counts its own two bytes but not the marker, so 3 bytes of content give a
// length of 5. Content must stay within 65533 bytes for the field to hold it.
QByteArray segment(int marker, const QByteArray& content) {
    return bytesOf({char(0xFF), char(marker)}) + be16(int(content.size()) + 2) + content;
}

// EXIF with an orientation entry and a GPS directory pointer, in either byte order.
QByteArray exifSegment(int orientation, bool little = true) {
    auto u16 = [&](int v) { return little ? bytesOf({char(v & 0xFF), char(v >> 8)}) : be16(v); };
    auto u32 = [&](quint32 v) { return little ? le32(v) : be32(v); };
    QByteArray tiff = little ? QByteArray("II") : QByteArray("MM");
    // Offsets count from the byte-order mark. The header takes 8 bytes, so the first directory
    // starts at 8 and announces two entries.
    tiff += u16(42) + u32(8) + u16(2);
    // A 16-bit value sits in the first half of the 4-byte value field, in either byte order, so
    // the padding follows it.
    tiff += u16(0x0112) + u16(3) + u32(1) + u16(orientation) + u16(0);
    // The pointer is 38 because the header (8), the entry count (2), two 12-byte entries (24) and
    // the next-directory offset (4) come first. Adding an entry above moves it by 12.
    tiff += u16(0x8825) + u16(4) + u32(1) + u32(38);  // GPS directory
    tiff += u32(0);
    tiff += u16(1) + u16(2) + u16(2) + u32(2) + QByteArray("N\0\0\0", 4) + u32(0);  // latitude ref
    return segment(0xE1, QByteArray("Exif\0\0", 6) + tiff);
}

QByteArray xmpSegment() {
    // The explicit length of 29 keeps the zero byte that ends the XMP identifier; the packet text
    // follows directly.
    return segment(0xE1, QByteArray("http://ns.adobe.com/xap/1.0/\0", 29) +
                             "<x:xmpmeta><exif:GPSLatitude>40,25N</exif:GPSLatitude></x:xmpmeta>");
}

QByteArray iccSegment() {
    // The two bytes after the identifier number this piece and give the total: 1 of 1, so the
    // whole profile must fit in one segment.
    return segment(0xE2,
                   QByteArray("ICC_PROFILE\0\x01\x01", 14) + QColorSpace(QColorSpace::SRgb).iccProfile());
}

// A JPEG of the codec with the given segments placed after its APP0.
struct JpegFixture {
    QByteArray plain;
    QByteArray headEnd;  // SOI and APP0
    QByteArray rest;
    QByteArray with(const QByteArray& inserted) const { return headEnd + inserted + rest; }
};

JpegFixture jpegFixture(const QImage& image = halves(32, 16)) {
    JpegFixture f;
    f.plain = encoded(image, "jpeg");
    // Without an APP0 the split falls right after the two SOI bytes. With one, it is 4 plus the
    // stored length: SOI and marker take 4 bytes, and the length includes itself. A length of 16
    // puts the split at 20.
    qsizetype split = 2;
    if (quint8(f.plain[2]) == 0xFF && quint8(f.plain[3]) == 0xE0)
        split = 4 + ((quint8(f.plain[4]) << 8) | quint8(f.plain[5]));
    f.headEnd = f.plain.left(split);
    f.rest = f.plain.mid(split);
    return f;
}

QByteArray pngChunk(const QByteArray& type, const QByteArray& data) {
    const QByteArray typed = type + data;
    // A PNG checksum covers the type and the data but not the length field, hence the joined
    // buffer.
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(typed.constData()), uInt(typed.size()));
    return be32(quint32(data.size())) + typed + be32(quint32(crc));
}

// An odd-sized payload gets a zero byte of padding that the size field leaves out: "odd" is stored
// with size 3 but takes 12 bytes with its header.
QByteArray webpChunk(const QByteArray& id, const QByteArray& data) {
    QByteArray c = id + le32(quint32(data.size())) + data;
    if (data.size() % 2) c.append('\0');
    return c;
}

// The size counts everything after the first 8 bytes, including the "WEBP" tag that callers put at
// the start of the body.
QByteArray riff(const QByteArray& body) {
    return "RIFF" + le32(quint32(body.size())) + body;
}

// IHDR, then the given chunks, then the rest of a palette PNG of the codec (PLTE, IDAT, IEND).
QByteArray pngWith(const QByteArray& plainPng, const QByteArray& afterHeader) {
    // The signature takes 8 bytes and IHDR 25: length 4, type 4, data 13 and checksum 4. Inserting
    // here puts a colour profile ahead of PLTE, as PNG requires.
    const qsizetype headerEnd = 8 + 25;
    return plainPng.left(headerEnd) + afterHeader + plainPng.mid(headerEnd);
}

QByteArray palettePng() {
    return encoded(halves(8, 8).convertToFormat(QImage::Format_Indexed8), "png");
}

QByteArray iccpChunk() {
    // qCompress puts a 4-byte uncompressed size before the zlib stream; iCCP wants the bare
    // stream, so those bytes are cut off.
    QByteArray compressed = qCompress(QColorSpace(QColorSpace::SRgb).iccProfile()).mid(4);
    // After the profile name come its terminating zero and the compression method, also zero.
    return pngChunk("iCCP", QByteArray("sRGB\0\0", 6) + compressed);
}

// Gives an empty string when nothing is thrown, so comparing with a sentence also fails if the
// call succeeds. Exceptions other than UserError pass through to the test.
QString failureOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const UserError& e) {
        return e.sentence();
    }
    return QString();
}

}  // namespace

TEST(MetadataScrubberTest, JpegLosesExifXmpAndCommentsAndKeepsEveryOtherByte) {
    const JpegFixture f = jpegFixture();
    // Orientation 1 needs no turning, so the picture can be copied rather than re-encoded. Two
    // kinds of 0xE2 segment are included because only the colour profile may stay: the marker
    // alone can't decide.
    const QByteArray dirty =
        f.with(exifSegment(1) + xmpSegment() + segment(0xFE, "camara de Ana") + iccSegment() +
               segment(0xE2, "MPF\0otra cosa") + segment(0xED, "Photoshop 3.0") + segment(0xEE, "Adobe"));
    const QByteArray expected = f.with(iccSegment() + segment(0xEE, "Adobe"));
    const PickedFile out = run(Scrubber::clean({QStringLiteral("IMG_2041.JPEG"), dirty + "trailing bytes"}));
    EXPECT_EQ(out.name, QStringLiteral("foto.jpg"));
    EXPECT_EQ(out.bytes, expected);
    EXPECT_FALSE(out.bytes.contains("Exif"));
    EXPECT_FALSE(out.bytes.contains("GPSLatitude"));
    EXPECT_FALSE(QImage::fromData(out.bytes).isNull());
}

TEST(MetadataScrubberTest, OrientationIsReadInBothByteOrders) {
    const JpegFixture f = jpegFixture();
    struct Case {
        QByteArray exif;
        int orientation;
    } cases[] = {
        {QByteArray(), 1},
        {exifSegment(6, true), 6},
        {exifSegment(8, false), 8},
        {exifSegment(1, false), 1},
        {xmpSegment() + exifSegment(3), 3},
        // A directory offset far past the end.
        {segment(0xE1, QByteArray("Exif\0\0II*\0", 10) + le32(0x7FFFFFF0) + QByteArray(8, '\0')), 1},
    };
    // The absent and unreadable cases both expect 1, the upright default. The XMP case puts
    // another 0xE1 segment first, so the search must go on past one that holds no EXIF.
    for (const Case& c : cases)
        EXPECT_EQ(Scrubber::_jpegOrientation(f.with(c.exif)), c.orientation)
            << c.exif.toHex().left(40).toStdString();
}

TEST(MetadataScrubberTest, TurnedJpegIsReencodedUprightWithoutExif) {
    const JpegFixture f = jpegFixture(halves(32, 16));
    const PickedFile out =
        run(Scrubber::clean({QStringLiteral("a.jpg"), f.with(exifSegment(6) + iccSegment())}));
    EXPECT_EQ(out.name, QStringLiteral("foto.jpg"));
    EXPECT_FALSE(out.bytes.contains("Exif"));
    const QImage upright = QImage::fromData(out.bytes);
    // Swapped sides show that the turn was applied to the pixels. This must hold before the
    // samples below, whose coordinates would otherwise lie outside the image.
    ASSERT_EQ(upright.size(), QSize(16, 32));
    // Turned a quarter clockwise: the left (red) half is now on top.
    EXPECT_GT(qRed(upright.pixel(8, 4)), 200);
    // The samples lie well away from the colour boundary at y = 16, and the threshold of 200
    // instead of 255 leaves room for lossy compression.
    EXPECT_GT(qBlue(upright.pixel(8, 28)), 200);
}

TEST(MetadataScrubberTest, JpegCopyFailuresAndCuts) {
    const JpegFixture f = jpegFixture();
    const QByteArray dirty = f.with(exifSegment(1));
    const qsizetype exifAt = f.headEnd.size();
    // Ten bytes hold the marker, the length and the "Exif" identifier, so the stated length runs
    // past the end. The next cut, at three bytes, splits the length field itself.
    EXPECT_EQ(failureOf([&] { Scrubber::_stripJpeg(dirty.left(exifAt + 10)); }),
              QStringLiteral("JPEG cortado"));
    EXPECT_EQ(failureOf([&] { Scrubber::_stripJpeg(dirty.left(exifAt + 3)); }),
              QStringLiteral("JPEG cortado"));
    // A length of 1 is impossible, as the field counts its own two bytes; a reader that accepted
    // it would step back into the field.
    QByteArray zeroLength = f.with(QByteArray("\xFF\xE1\x00\x01", 4));
    EXPECT_EQ(failureOf([&] { Scrubber::_stripJpeg(zeroLength); }), QStringLiteral("JPEG cortado"));
    // A stray byte where a marker's 0xFF must stand gets a different sentence from a cut.
    QByteArray stray = f.with("x");
    EXPECT_EQ(failureOf([&] { Scrubber::_stripJpeg(stray); }), QStringLiteral("JPEG mal formado"));

    // Cut inside the compressed data: copied up to the cut, without an end marker.
    const QByteArray cut = dirty.left(dirty.size() - 2);
    EXPECT_EQ(Scrubber::_stripJpeg(cut), f.plain.left(f.plain.size() - 2));
}

TEST(MetadataScrubberTest, UncleanablePictureIsRefusedAfterTheReencodeFails) {
    const JpegFixture f = jpegFixture();
    // Cut inside the quantisation table: no copy, and nothing decodes it.
    const QByteArray cut = f.with(exifSegment(1)).left(f.headEnd.size() + exifSegment(1).size() + 12);
    // The capture has to exist before the clean starts, since the log line is the evidence that
    // the copy failed first and a re-encode was then tried.
    testing_support::LogCapture log;
    QString failure;
    try {
        run(Scrubber::clean({QStringLiteral("a.jpg"), cut}));
    } catch (const UserError& e) {
        failure = e.sentence();
    }
    EXPECT_EQ(failure, Scrubber::uncleanableText());
    EXPECT_TRUE(log.lines.contains(QStringLiteral(
        "metadatos: no se pudieron limpiar (JPEG cortado); se intenta volver a guardar la imagen")));
}

TEST(MetadataScrubberTest, PngLosesTextAndTimeChunksAndKeepsTheRest) {
    const QByteArray plain = palettePng();
    // These must survive: the profile affects the colours, and the private chunk shows that an
    // unrecognised type is kept.
    const QByteArray kept = iccpChunk() + pngChunk("vlKo", "propio");
    // mid(10) drops the JPEG marker, length and "Exif" identifier, as an eXIf chunk holds the bare
    // TIFF data.
    const QByteArray dirty =
        pngWith(plain, pngChunk("tEXt", QByteArray("Author\0Ana", 10)) + kept.left(0) + kept +
                           pngChunk("eXIf", exifSegment(1).mid(10)) +
                           pngChunk("iTXt", QByteArray("XML:com.adobe.xmp\0\0\0\0\0<x/>", 27)) +
                           pngChunk("zTXt", QByteArray("c\0\0x", 4)) + pngChunk("tIME", QByteArray(7, '\1')));
    const PickedFile out =
        run(Scrubber::clean({QStringLiteral("shot.PNG"), dirty + pngChunk("tEXt", "after")}));
    EXPECT_EQ(out.name, QStringLiteral("foto.png"));
    // The text chunk placed after IEND is gone too, so copying ends at IEND.
    EXPECT_EQ(out.bytes, pngWith(plain, kept));
    EXPECT_TRUE(out.bytes.endsWith(pngChunk("IEND", {})));
    EXPECT_FALSE(QImage::fromData(out.bytes).isNull());
    // IEND takes 12 bytes, so cutting 14 also removes the last two checksum bytes of the chunk
    // before it.
    EXPECT_EQ(failureOf([&] { Scrubber::_stripPng(dirty.left(dirty.size() - 14)); }),
              QStringLiteral("PNG cortado"));
}

TEST(MetadataScrubberTest, WebpLosesExifAndXmpWithFlagsAndSizeSet) {
    // The first byte holds the feature flags: 0x3C is profile 0x20, alpha 0x10, EXIF 0x08 and XMP
    // 0x04. Removing the last two chunks must leave 0x30. The canvas sizes are stored minus one,
    // so 7 means 8 pixels.
    const QByteArray vp8x = QByteArray("\x3C\0\0\0", 4) + QByteArray("\x07\0\0\x07\0\0", 6);
    const QByteArray image = webpChunk("VP8L", QByteArray("\x2F\x07\xC0\x07\x10\x07", 6));
    const QByteArray icc = webpChunk("ICCP", "odd");
    const QByteArray dirty =
        riff("WEBP" + webpChunk("VP8X", vp8x) + icc + image + webpChunk("EXIF", exifSegment(1).mid(10)) +
             webpChunk("XMP ", "<x:xmpmeta/>!"));
    QByteArray cleanFlags = vp8x;
    cleanFlags[0] = char(0x30);
    const PickedFile out = run(Scrubber::clean({QStringLiteral("p.webp"), dirty + "tail"}));
    EXPECT_EQ(out.name, QStringLiteral("foto.webp"));
    // riff computes the size anew for the shorter body, so a stale size in the output would fail
    // here. The profile's odd payload also checks that its padding byte is kept.
    EXPECT_EQ(out.bytes, riff("WEBP" + webpChunk("VP8X", cleanFlags) + icc + image));
    EXPECT_EQ(failureOf([&] { Scrubber::_stripWebp(dirty.left(dirty.size() - 3)); }),
              QStringLiteral("WebP cortado"));
}

TEST(MetadataScrubberTest, NamesFollowTheKindAndTheContent) {
    const QByteArray gif("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 14);
    const QByteArray jpeg = jpegFixture().plain;
    struct Case {
        QString name;
        QByteArray bytes;
        QString outName;
        bool sameBytes;
    } cases[] = {
        {QStringLiteral("anim.GIF"), gif, QStringLiteral("foto.gif"), true},
        {QStringLiteral("notas.txt"), "hola", QStringLiteral("notas.txt"), true},
        {QStringLiteral("Vacaciones Ana.MOV"), "moov", QStringLiteral("video.mov"), true},
        {QStringLiteral("disfraz.png"), jpeg, QStringLiteral("foto.jpg"), true},
        {QStringLiteral("sin punto"), jpeg, QStringLiteral("sin punto"), true},
    };
    // Known picture and video extensions lose the user's own name, while other names stay. For a
    // JPEG called .png the content decides the new extension, but without an extension even JPEG
    // bytes keep their name.
    for (const Case& c : cases) {
        const PickedFile out = run(Scrubber::clean({c.name, c.bytes}));
        EXPECT_EQ(out.name, c.outName) << c.name.toStdString();
        if (c.sameBytes) {
            EXPECT_EQ(out.bytes, c.bytes) << c.name.toStdString();
        }
    }
}

namespace {

// Appends, so the output is complete whether the library writes it in one call or several. The
// userdata is the array passed to heif_context_write.
heif_error writeToArray(heif_context*, const void* data, size_t size, void* userdata) {
    static_cast<QByteArray*>(userdata)->append(static_cast<const char*>(data), qsizetype(size));
    return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
}

// A HEIC picture of the codec library carrying EXIF with GPS.
QByteArray heicFixture(const QImage& source) {
    const QImage rgba = source.convertToFormat(QImage::Format_RGBA8888);
    heif_context* context = heif_context_alloc();
    heif_encoder* encoder = nullptr;
    heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder);
    heif_image* image = nullptr;
    heif_image_create(rgba.width(), rgba.height(), heif_colorspace_RGB, heif_chroma_interleaved_RGBA, &image);
    heif_image_add_plane(image, heif_channel_interleaved, rgba.width(), rgba.height(), 8);
    int stride = 0;
    uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
    // Rows are copied one at a time because the library's stride may be larger than the 4 bytes
    // per pixel of the row.
    for (int y = 0; y < rgba.height(); ++y)
        memcpy(plane + y * stride, rgba.constScanLine(y), size_t(rgba.width() * 4));
    heif_encoder_set_lossy_quality(encoder, 90);
    heif_image_handle* handle = nullptr;
    heif_context_encode_image(context, image, encoder, nullptr, &handle);
    // Drops only the JPEG marker and length; the block handed over still starts with the "Exif"
    // identifier.
    const QByteArray exif = exifSegment(1).mid(4);
    heif_context_add_exif_metadata(context, handle, exif.constData(), int(exif.size()));
    QByteArray out;
    heif_writer writer{1, writeToArray};
    heif_context_write(context, &writer, &out);
    heif_image_handle_release(handle);
    heif_image_release(image);
    heif_encoder_release(encoder);
    heif_context_free(context);
    return out;
}

}  // namespace

TEST(MetadataScrubberTest, HeicIsDecodedAndSentAsJpegWithoutMetadata) {
    if (!heif_have_encoder_for_format(heif_compression_HEVC)) GTEST_SKIP() << "no HEVC encoder";
    const QByteArray heic = heicFixture(halves(64, 32));
    // Proves that the input really carries EXIF; otherwise its absence from the output would show
    // nothing.
    ASSERT_TRUE(heic.contains("Exif"));
    const PickedFile out = run(Scrubber::clean({QStringLiteral("IMG_0001.HEIC"), heic}));
    EXPECT_EQ(out.name, QStringLiteral("foto.jpg"));
    EXPECT_TRUE(Scrubber::_isJpeg(out.bytes));
    EXPECT_FALSE(out.bytes.contains("Exif"));
    const QImage decoded = QImage::fromData(out.bytes);
    ASSERT_EQ(decoded.size(), QSize(64, 32));
    EXPECT_GT(qRed(decoded.pixel(8, 16)), 200);

    QString failure;
    try {
        // Half a file can't be decoded, and HEIC has no copy to fall back on here, so the user
        // gets the refusal text.
        run(Scrubber::clean({QStringLiteral("IMG_0001.heic"), heic.left(heic.size() / 2)}));
    } catch (const UserError& e) {
        failure = e.sentence();
    }
    EXPECT_EQ(failure, Scrubber::uncleanableText());
}

// Random cuts and bit flips: the copies either succeed or fail with their sentence, within bounds.
TEST(MetadataScrubberTest, StrippersSurviveCutsAndBitFlips) {
    const JpegFixture f = jpegFixture();
    const QByteArray jpeg = f.with(exifSegment(6) + xmpSegment() + iccSegment());
    const QByteArray png = pngWith(palettePng(), iccpChunk() + pngChunk("tEXt", "a\0b"));
    const QByteArray webp = riff("WEBP" + webpChunk("VP8X", QByteArray(10, '\x0C')) +
                                 webpChunk("EXIF", "exif!") + webpChunk("VP8L", QByteArray(31, '\x55')));
    // The fixed seed makes each run use the same inputs, so a failure can be repeated. Changing
    // the order or number of draws changes the inputs that follow.
    QRandomGenerator random(20261219);
    const std::pair<QByteArray, std::function<QByteArray(const QByteArray&)>> targets[] = {
        {jpeg,
         [](const QByteArray& b) {
             // The result is dropped: the call is here to run the EXIF reader over damaged offsets
             // and lengths as well.
             Scrubber::_jpegOrientation(b);
             return Scrubber::_stripJpeg(b);
         }},
        {png, Scrubber::_stripPng},
        {webp, Scrubber::_stripWebp},
    };
    for (const auto& [fixture, strip] : targets) {
        for (int round = 0; round < 3000; ++round) {
            QByteArray b = fixture;
            // Odd rounds are cut, possibly to nothing; even rounds keep their full length and only
            // get bit flips.
            if (round % 2) b.truncate(qsizetype(random.bounded(int(b.size()))));
            const int flips = int(random.bounded(4));
            // Zero to three single-bit flips. The empty check matters because a cut may leave no
            // byte to pick.
            for (int k = 0; k < flips && !b.isEmpty(); ++k)
                b[random.bounded(int(b.size()))] ^= char(1 << random.bounded(8));
            try {
                const QByteArray out = strip(b);
                // Output may exceed the damaged input by 12 bytes at most, which catches a copy
                // that repeats data or trusts a corrupt length.
                EXPECT_LE(out.size(), b.size() + 12);
            } catch (const UserError&) {
            }
        }
    }
}
