/*
 * Splits a multipart/form-data body at its boundary and looks parts up afterwards. Both parse
 * overloads wrap the body in a source with the same find, read and view, and one template walks
 * either of them, so memory and device bodies follow the same grammar. Offsets count from the
 * start of the body, which lets a caller fetch from the device a part whose bytes were left
 * unread. A body passes only when its closing delimiter is reached.
 */
#include "backend/gateway/multipart_body.h"

#include <QIODevice>

namespace {

QByteArray parameter(const QByteArray& header, const QByteArray& key) {
    for (QByteArray piece : header.split(';')) {
        piece = piece.trimmed();
        // The piece has to start with the key, so asking for name in form-data; filename="a.png";
        // name="doc" skips the filename and gives doc.
        if (!piece.toLower().startsWith(key + '=')) continue;
        QByteArray v = piece.mid(key.size() + 1).trimmed();
        if (v.size() >= 2 && v.startsWith('"') && v.endsWith('"')) v = v.mid(1, v.size() - 2);
        return v;
    }
    return {};
}

struct MemorySource {
    const QByteArray& body;
    qint64 find(const QByteArray& needle, qint64 from) const { return body.indexOf(needle, from); }
    QByteArray read(qint64 at, qint64 n) const { return body.mid(at, n); }
    QByteArray view(qint64 at, qint64 n) const { return QByteArray::fromRawData(body.constData() + at, n); }
};

struct DeviceSource {
    static constexpr qint64 kPiece = 1 << 20;
    // Fields are small; a larger one is left unread like a file.
    static constexpr qint64 kMaxField = 64 * 1024;
    QIODevice& body;
    qint64 find(const QByteArray& needle, qint64 from) const {
        // Pieces overlap by the needle's length, so a match across their edge is found.
        for (qint64 at = from;; at += kPiece) {
            // With a 4-byte needle each piece is 1048576 + 3 bytes and the next starts at 1048576,
            // so a match beginning at 1048575 lies whole in the first.
            const QByteArray piece = read(at, kPiece + needle.size() - 1);
            const qsizetype i = piece.indexOf(needle);
            if (i >= 0) return at + i;
            // A short read means the device has ended, so no later piece can hold a match.
            if (piece.size() < kPiece + needle.size() - 1) return -1;
        }
    }
    QByteArray read(qint64 at, qint64 n) const {
        if (!body.seek(at)) return {};
        return body.read(n);
    }
    QByteArray view(qint64 at, qint64 n) const { return n <= kMaxField ? read(at, n) : QByteArray(); }
};

// On false, parts split before the fault stay in `out`.
template <typename Source>
bool parseFrom(const QByteArray& contentTypeHeader, const Source& body, MultipartBody& out) {
    const QByteArray boundary = parameter(contentTypeHeader, "boundary");
    if (boundary.isEmpty()) return false;
    const QByteArray delimiter = "--" + boundary;
    qint64 pos = body.find(delimiter, 0);
    if (pos < 0) return false;
    while (true) {
        // Here `pos` stands on the first dash of a delimiter, on every turn.
        pos += delimiter.size();
        const QByteArray after = body.read(pos, 2);
        if (after == "--") return true;  // closing delimiter
        if (after != "\r\n") return false;
        pos += 2;
        const qint64 headEnd = body.find("\r\n\r\n", pos);
        if (headEnd < 0) return false;
        const qint64 next = body.find("\r\n" + delimiter, headEnd + 4);
        if (next < 0) return false;
        MultipartBody::Part part;
        for (const QByteArray& line : body.read(pos, headEnd - pos).split('\n')) {
            const QByteArray l = line.trimmed();
            const qsizetype colon = l.indexOf(':');
            if (colon < 0) continue;
            const QByteArray name = l.left(colon).trimmed().toLower();
            const QByteArray value = l.mid(colon + 1).trimmed();
            if (name == "content-disposition") {
                part.name = parameter(value, "name");
                // An empty filename still makes the part a file.
                part.isFile = value.contains("filename=");
                part.fileName = parameter(value, "filename");
            } else if (name == "content-type") {
                part.contentType = value;
            }
        }
        part.offset = headEnd + 4;
        // The line break before the delimiter belongs to the delimiter: with headEnd 100 and next
        // 150, the data starts at 104 and is 46 bytes long.
        part.size = next - part.offset;
        part.data = body.view(part.offset, part.size);
        out.parts.append(part);
        pos = next + 2;
    }
}

}  // namespace

bool MultipartBody::parse(const QByteArray& contentTypeHeader, const QByteArray& body, MultipartBody& out) {
    return parseFrom(contentTypeHeader, MemorySource{body}, out);
}

bool MultipartBody::parse(const QByteArray& contentTypeHeader, QIODevice& body, MultipartBody& out) {
    return parseFrom(contentTypeHeader, DeviceSource{body}, out);
}

// The first match wins; the pointer is into `parts` and holds only while that list is unchanged.
const MultipartBody::Part* MultipartBody::field(const QByteArray& name) const {
    for (const Part& p : parts)
        if (!p.isFile && p.name == name) return &p;
    return nullptr;
}

const MultipartBody::Part* MultipartBody::file() const {
    for (const Part& p : parts)
        if (p.isFile) return &p;
    // Without a part marked as a file, one sent without a name is taken instead.
    for (const Part& p : parts)
        if (p.name.isEmpty()) return &p;
    return nullptr;
}
