/*
 * Rids picked images of embedded metadata before they are passed on, and replaces the names of
 * images and videos with neutral ones. Work enters through clean, which moves images to a worker
 * and reports failure as a UserError, or directly through cleanNow. The format is decided by the
 * leading bytes, not the extension: JPEG, PNG and WebP are copied block by block without their
 * metadata, so the compressed picture is untouched. HEIF, rotated JPEGs and files whose blocks
 * cannot be walked are decoded and saved as a new JPEG instead. The functions share no mutable
 * state.
 */
#include "app/services/metadata_scrubber.h"

#include <libheif/heif.h>

#include <QBuffer>
#include <QColorSpace>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>
#include <QSet>
#include <memory>

#include "app/utils.h"
#include "platform/async/errors.h"
#include "platform/async/task.h"
#include "platform/log/log_sink.h"

namespace {

using uchar8 = unsigned char;

// Goes through unsigned char because a plain char may be signed, and a byte such as 0xFF would
// then widen to a negative number. The index is not tested here or in the readers below, so
// callers compare lengths first.
uchar8 at(const QByteArray& b, qsizetype i) {
    return static_cast<uchar8>(b[i]);
}

// Returns 32 bits so that be32 can shift the upper half left by 16 without losing bits. The bytes
// 01 12 give 0x0112.
quint32 be16(const QByteArray& b, qsizetype i) {
    return (quint32(at(b, i)) << 8) | at(b, i + 1);
}
quint32 be32(const QByteArray& b, qsizetype i) {
    return (be16(b, i) << 16) | be16(b, i + 2);
}
quint32 le32(const QByteArray& b, qsizetype i) {
    return quint32(at(b, i)) | (quint32(at(b, i + 1)) << 8) | (quint32(at(b, i + 2)) << 16) |
           (quint32(at(b, i + 3)) << 24);
}

void appendLe32(QByteArray& out, quint32 v) {
    for (int k = 0; k < 4; ++k) out.append(char((v >> (8 * k)) & 0xFF));
}

// A range reaching outside the data counts as no match, so callers may probe near the end of a
// short file.
bool startsWithAt(const QByteArray& b, qsizetype i, const char* text) {
    const QByteArrayView t(text);
    return i >= 0 && i + t.size() <= b.size() && QByteArrayView(b).sliced(i, t.size()) == t;
}

// Lists the application and comment segments to leave out. APP0 (JFIF) and APP14 (0xEE, Adobe)
// pass because decoders use them to interpret the colours. APP2 passes only when it holds an ICC
// profile, without which wide-gamut pictures would change colour.
bool droppedJpegSegment(uchar8 marker, const QByteArray& b, qsizetype contentStart, qsizetype contentLength) {
    if (marker == 0xE1 || (marker >= 0xE3 && marker <= 0xED) || marker == 0xEF || marker == 0xFE) return true;
    if (marker == 0xE2) return !(contentLength >= 11 && startsWithAt(b, contentStart, "ICC_PROFILE"));
    return false;
}

// Pixels without any text or EXIF; alpha goes onto white, which JPEG cannot carry.
QImage plainPixels(const QImage& decoded) {
    QImage out(decoded.size(), QImage::Format_RGB32);
    out.fill(Qt::white);
    {
        // The inner scope ends the painter before the image is touched again.
        QPainter painter(&out);
        painter.drawImage(0, 0, decoded);
    }
    // Drawing copied the colour values without converting them, so the source's colour space must
    // go along for them to keep their meaning.
    out.setColorSpace(decoded.colorSpace());
    return out;
}

std::optional<QByteArray> encodeJpeg(const QImage& image) {
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(92);
    writer.setProgressiveScanWrite(false);
    if (!writer.write(image)) return std::nullopt;
    return out;
}

// These deleters let the C objects of libheif sit in unique_ptr, so every early return in
// _reencodeHeif releases what was obtained so far.
struct HeifContextDeleter {
    void operator()(heif_context* c) const { heif_context_free(c); }
};
struct HeifHandleDeleter {
    void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
};
struct HeifImageDeleter {
    void operator()(heif_image* i) const { heif_image_release(i); }
};

}  // namespace

bool MetadataScrubber::isImage(const QString& name) {
    static const QSet<QString> extensions{
        QStringLiteral("jpg"), QStringLiteral("jpeg"), QStringLiteral("png"),  QStringLiteral("webp"),
        QStringLiteral("gif"), QStringLiteral("heic"), QStringLiteral("heif"), QStringLiteral("bmp")};
    return extensions.contains(extensionOf(name));
}

bool MetadataScrubber::isVideo(const QString& name) {
    return isVideoName(name);
}

// Videos and names of other kinds keep their bytes. For an image the extension follows the format
// actually produced: "IMG_1.heic" that was converted comes back as "foto.jpg".
PickedFile MetadataScrubber::cleanNow(PickedFile file) {
    const QString extension = extensionOf(file.name);
    if (isVideo(file.name)) return PickedFile{QStringLiteral("video.") + extension, std::move(file.bytes)};
    if (!isImage(file.name)) return file;
    const _Result result = _scrub(_Job{std::move(file.bytes), extension});
    const QString outExtension =
        result.extension == QLatin1String("jpeg") ? QStringLiteral("jpg") : result.extension;
    return PickedFile{QStringLiteral("foto.") + outExtension, result.bytes};
}

QCoro::Task<PickedFile> MetadataScrubber::clean(PickedFile file) {
    // Without an image there is nothing to decode or copy block by block, so the caller's thread
    // does it. The name must be examined before the file is moved into the lambda below.
    if (!isImage(file.name)) co_return cleanNow(std::move(file));
    // The worker's futures carry only Qt's own exceptions: the sentence travels back as a value.
    auto work = [file = std::move(file)]() mutable -> std::pair<PickedFile, QString> {
        try {
            return {cleanNow(std::move(file)), QString()};
        } catch (const UserError& e) {
            return {PickedFile{}, e.sentence()};
        } catch (const std::exception& e) {
            return {PickedFile{}, QString::fromUtf8(e.what())};
        }
    };
    auto [cleaned, failure] = co_await async::onWorker(std::move(work));
    // An empty sentence is the worker's sign of success; otherwise the error is raised again here,
    // on the awaiting side.
    if (!failure.isEmpty()) throw UserError(failure);
    co_return std::move(cleaned);
}

MetadataScrubber::_Result MetadataScrubber::_scrub(const _Job& job) {
    const QByteArray& bytes = job.bytes;
    try {
        if (_isJpeg(bytes)) {
            const int orientation = _jpegOrientation(bytes);
            // Values 2 to 8 mean the pixels are stored turned or mirrored. Stripping the EXIF
            // block would lose that hint and show the picture wrongly, so it is applied to the
            // pixels first. If decoding fails, the segments are still stripped below.
            if (orientation >= 2 && orientation <= 8) {
                if (auto upright = _reencodeUpright(bytes)) return {*upright, QStringLiteral("jpg")};
            }
            return {_stripJpeg(bytes), QStringLiteral("jpg")};
        }
        if (_isPng(bytes)) return {_stripPng(bytes), QStringLiteral("png")};
        if (_isWebp(bytes)) return {_stripWebp(bytes), QStringLiteral("webp")};
    } catch (const std::exception& e) {
        logLine(QStringLiteral("metadatos: no se pudieron limpiar (") + QString::fromUtf8(e.what()) +
                QStringLiteral("); se intenta volver a guardar la imagen"));
        if (auto again = _reencodeUpright(bytes)) return {*again, QStringLiteral("jpg")};
        // Sending the bytes as they are would send the metadata the user meant to shed.
        throw UserError(uncleanableText());
    }
    // HEIF has no stripping path, so a failed conversion is an error and the original bytes are
    // not returned.
    if (_isHeif(bytes)) {
        if (auto jpeg = _reencodeHeif(bytes)) return {*jpeg, QStringLiteral("jpg")};
        throw UserError(uncleanableText());
    }
    // Reached when no signature matched, as with GIF or BMP: the bytes and the extension stay as
    // they came.
    return {bytes, job.extension};
}

bool MetadataScrubber::_isJpeg(const QByteArray& b) {
    return b.size() >= 5 && at(b, 0) == 0xFF && at(b, 1) == 0xD8;
}

bool MetadataScrubber::_isPng(const QByteArray& b) {
    return b.size() >= 8 && b.startsWith(QByteArrayView("\x89PNG\r\n\x1a\n", 8));
}

bool MetadataScrubber::_isWebp(const QByteArray& b) {
    return b.size() >= 13 && startsWithAt(b, 0, "RIFF") && startsWithAt(b, 8, "WEBP");
}

// The ftyp box name sits after a four-byte size, and the brand follows it, hence 12 bytes. Brands
// libheif cannot decode count too: they then fail in _reencodeHeif instead of passing through
// unchanged.
bool MetadataScrubber::_isHeif(const QByteArray& b) {
    if (b.size() < 12 || !startsWithAt(b, 4, "ftyp")) return false;
    const heif_filetype_result type = heif_check_filetype(reinterpret_cast<const uint8_t*>(b.constData()),
                                                          int(qMin<qsizetype>(b.size(), 1 << 20)));
    return type == heif_filetype_yes_supported || type == heif_filetype_yes_unsupported;
}

// Copies the file segment by segment, leaving out those droppedJpegSegment names. Scan data is
// copied verbatim, so there is no loss of quality. Throws when the structure does not hold, which
// makes _scrub try re-encoding.
QByteArray MetadataScrubber::_stripJpeg(const QByteArray& b) {
    const qsizetype n = b.size();
    QByteArray out;
    out.reserve(n);
    out.append(char(0xFF)).append(char(0xD8));
    qsizetype i = 2;
    while (i < n) {
        if (at(b, i) != 0xFF) throw UserError(QStringLiteral("JPEG mal formado"));
        while (i < n && at(b, i) == 0xFF) ++i;
        if (i >= n) break;
        const uchar8 marker = at(b, i++);
        // TEM and the restart markers stand alone; reading a length after them would swallow
        // picture data.
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            out.append(char(0xFF)).append(char(marker));
            continue;
        }
        // Stopping at the end marker also discards whatever is appended behind the picture.
        if (marker == 0xD9) {
            out.append(char(0xFF)).append(char(0xD9));
            break;
        }
        if (n - i < 2) throw UserError(QStringLiteral("JPEG cortado"));
        // The length counts its own two bytes but not the marker. A value of 16 means 14 bytes of
        // content, and anything below 2 is impossible.
        const qsizetype length = be16(b, i);
        if (length < 2 || i + length > n) throw UserError(QStringLiteral("JPEG cortado"));
        if (!droppedJpegSegment(marker, b, i + 2, length - 2)) {
            out.append(char(0xFF)).append(char(marker));
            out.append(b.constData() + i, length);
        }
        i += length;
        // Compressed data follows the scan header without a length, so its end must be searched
        // for. FF 00 is an escaped data byte, FF D0 to FF D7 are restarts and FF FF is fill; any
        // other pair begins the next segment. In 12 FF 00 34 FF D9 four bytes are copied.
        // Progressive files come through here once per scan.
        if (marker == 0xDA) {
            qsizetype j = i;
            while (j < n) {
                if (at(b, j) == 0xFF && j + 1 < n) {
                    const uchar8 next = at(b, j + 1);
                    if (next != 0x00 && !(next >= 0xD0 && next <= 0xD7) && next != 0xFF) break;
                }
                ++j;
            }
            out.append(b.constData() + i, j - i);
            i = j;
        }
    }
    return out;
}

// Finds the EXIF orientation, answering 1 (upright) when it is absent or unreadable. It runs
// before _stripJpeg has checked the structure, so it tests its own bounds and gives up quietly.
int MetadataScrubber::_jpegOrientation(const QByteArray& b) {
    const qsizetype n = b.size();
    qsizetype i = 2;
    while (n - i >= 5 && at(b, i) == 0xFF) {
        const uchar8 marker = at(b, i + 1);
        if (marker == 0xDA || marker == 0xD9) break;
        const qsizetype length = be16(b, i + 2);
        const qsizetype content = i + 4;
        // The length field, "Exif" with two zeros, and the TIFF header take 2 + 6 + 8 = 16 bytes,
        // so a useful block is longer.
        if (marker == 0xE1 && length > 16 && startsWithAt(b, content, "Exif")) {
            const qsizetype tiff = content + 6;
            if (tiff + 8 > n) return 1;
            const bool little = at(b, tiff) == 'I';
            auto u16 = [&](qsizetype p) -> quint32 {
                return little ? quint32(at(b, p)) | (quint32(at(b, p + 1)) << 8) : be16(b, p);
            };
            auto u32 = [&](qsizetype p) -> quint32 { return little ? le32(b, p) : be32(b, p); };
            // Offsets count from the TIFF header, not from the file's start. The sum is 64-bit so
            // that a huge offset fails the next test instead of wrapping.
            const qint64 directory = qint64(tiff) + u32(tiff + 4);
            if (directory + 2 > n) return 1;
            const quint32 count = u16(directory);
            for (quint32 k = 0; k < count; ++k) {
                // Entries are 12 bytes after a two-byte count, so the second starts at directory +
                // 14. Tag 0x0112 is the orientation, and its short value lies 8 bytes into the
                // entry.
                const qint64 entry = directory + 2 + qint64(k) * 12;
                if (entry + 12 > n) break;
                if (u16(entry) == 0x0112) return int(u16(entry + 8));
            }
        }
        i += 2 + length;
    }
    return 1;
}

QByteArray MetadataScrubber::_stripPng(const QByteArray& b) {
    const qsizetype n = b.size();
    QByteArray out = b.left(8);
    out.reserve(n);
    static const QSet<QByteArray> dropped{"eXIf", "tEXt", "iTXt", "zTXt", "tIME"};
    qsizetype i = 8;
    while (n - i >= 12) {
        // Length, type and checksum add 12 bytes to the data: a tIME chunk with 7 bytes spans 19.
        // Each checksum covers its own chunk alone, so dropping one leaves the others valid. The
        // 64-bit sum cannot wrap.
        const qint64 span = qint64(be32(b, i)) + 12;
        if (i + span > n) throw UserError(QStringLiteral("PNG cortado"));
        const QByteArray type = b.mid(i + 4, 4);
        if (!dropped.contains(type)) out.append(b.constData() + i, span);
        i += span;
        if (type == "IEND") break;
    }
    return out;
}

QByteArray MetadataScrubber::_stripWebp(const QByteArray& b) {
    const qsizetype n = b.size();
    QByteArray body("WEBP");
    body.reserve(n);
    qsizetype i = 12;
    while (n - i >= 8) {
        const quint32 size = le32(b, i + 4);
        // Chunks are padded to an even length, and the size field does not count the pad: size 5
        // spans 8 + 5 + 1 = 14 bytes.
        const qint64 span = 8 + qint64(size) + (size & 1);
        if (i + span > n) throw UserError(QStringLiteral("WebP cortado"));
        const QByteArray id = b.mid(i, 4);
        if (id != "EXIF" && id != "XMP ") {
            // Remembers where the copy begins, because the VP8X flags are its first payload byte,
            // at start + 8. The mask 0xF3 clears the EXIF (0x08) and XMP (0x04) bits and keeps the
            // rest: 0x2C becomes 0x20.
            const qsizetype start = body.size();
            body.append(b.constData() + i, span);
            // The flags would announce blocks that are gone.
            if (id == "VP8X" && span > 8) body[start + 8] = char(at(body, start + 8) & 0xF3);
        }
        i += span;
    }
    QByteArray out("RIFF");
    // The RIFF size counts everything after itself, including "WEBP", which is why body starts
    // with that word. It must be taken after the chunks were dropped.
    appendLe32(out, quint32(body.size()));
    out.append(body);
    return out;
}

std::optional<QByteArray> MetadataScrubber::_reencodeUpright(const QByteArray& bytes) {
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // Applies the stored orientation while reading; the new JPEG carries no EXIF to do it later.
    reader.setAutoTransform(true);
    const QImage decoded = reader.read();
    if (decoded.isNull()) return std::nullopt;
    return encodeJpeg(plainPixels(decoded));
}

std::optional<QByteArray> MetadataScrubber::_reencodeHeif(const QByteArray& bytes) {
    std::unique_ptr<heif_context, HeifContextDeleter> context(heif_context_alloc());
    if (!context) return std::nullopt;
    // The context reads from the caller's bytes without owning them, so they must stay alive and
    // unchanged until it is freed.
    if (heif_context_read_from_memory_without_copy(context.get(), bytes.constData(), size_t(bytes.size()),
                                                   nullptr)
            .code != heif_error_Ok)
        return std::nullopt;
    heif_image_handle* rawHandle = nullptr;
    if (heif_context_get_primary_image_handle(context.get(), &rawHandle).code != heif_error_Ok)
        return std::nullopt;
    std::unique_ptr<heif_image_handle, HeifHandleDeleter> handle(rawHandle);
    // The container's rotation and mirroring are applied while decoding.
    heif_image* rawImage = nullptr;
    if (heif_decode_image(handle.get(), &rawImage, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, nullptr)
            .code != heif_error_Ok)
        return std::nullopt;
    std::unique_ptr<heif_image, HeifImageDeleter> image(rawImage);
    int stride = 0;
    const uint8_t* pixels = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
    const int width = heif_image_get_width(image.get(), heif_channel_interleaved);
    const int height = heif_image_get_height(image.get(), heif_channel_interleaved);
    if (!pixels || width <= 0 || height <= 0) return std::nullopt;
    const QImage view(pixels, width, height, stride, QImage::Format_RGBA8888);
    // The view borrows libheif's memory, with rows that may be padded up to the stride. The deep
    // copy gives the image pixels of its own.
    QImage decoded = view.copy();
    const size_t profileSize = heif_image_handle_get_raw_color_profile_size(handle.get());
    // The ICC profile is carried over so the colours keep their meaning; if it cannot be read, the
    // picture is still saved without it.
    if (profileSize > 0) {
        QByteArray profile(qsizetype(profileSize), Qt::Uninitialized);
        if (heif_image_handle_get_raw_color_profile(handle.get(), profile.data()).code == heif_error_Ok)
            decoded.setColorSpace(QColorSpace::fromIccProfile(profile));
    }
    return encodeJpeg(plainPixels(decoded));
}
