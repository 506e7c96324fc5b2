#include "backend/gateway/multipart_body.h"

namespace {

QByteArray parameter(const QByteArray& header, const QByteArray& key) {
    for (QByteArray piece : header.split(';')) {
        piece = piece.trimmed();
        if (!piece.toLower().startsWith(key + '=')) continue;
        QByteArray v = piece.mid(key.size() + 1).trimmed();
        if (v.size() >= 2 && v.startsWith('"') && v.endsWith('"')) v = v.mid(1, v.size() - 2);
        return v;
    }
    return {};
}

}  // namespace

bool MultipartBody::parse(const QByteArray& contentTypeHeader, const QByteArray& body, MultipartBody& out) {
    const QByteArray boundary = parameter(contentTypeHeader, "boundary");
    if (boundary.isEmpty()) return false;
    const QByteArray delimiter = "--" + boundary;
    qsizetype pos = body.indexOf(delimiter);
    if (pos < 0) return false;
    while (true) {
        pos += delimiter.size();
        if (body.mid(pos, 2) == "--") return true;  // closing delimiter
        if (body.mid(pos, 2) != "\r\n") return false;
        pos += 2;
        const qsizetype headEnd = body.indexOf("\r\n\r\n", pos);
        if (headEnd < 0) return false;
        const qsizetype next = body.indexOf("\r\n" + delimiter, headEnd + 4);
        if (next < 0) return false;
        Part part;
        for (const QByteArray& line : body.mid(pos, headEnd - pos).split('\n')) {
            const QByteArray l = line.trimmed();
            const qsizetype colon = l.indexOf(':');
            if (colon < 0) continue;
            const QByteArray name = l.left(colon).trimmed().toLower();
            const QByteArray value = l.mid(colon + 1).trimmed();
            if (name == "content-disposition") {
                part.name = parameter(value, "name");
                part.isFile = value.contains("filename=");
                part.fileName = parameter(value, "filename");
            } else if (name == "content-type") {
                part.contentType = value;
            }
        }
        part.data = body.mid(headEnd + 4, next - headEnd - 4);
        out.parts.append(part);
        pos = next + 2;
    }
}

const MultipartBody::Part* MultipartBody::field(const QByteArray& name) const {
    for (const Part& p : parts)
        if (!p.isFile && p.name == name) return &p;
    return nullptr;
}

const MultipartBody::Part* MultipartBody::file() const {
    for (const Part& p : parts)
        if (p.isFile) return &p;
    for (const Part& p : parts)
        if (p.name.isEmpty()) return &p;
    return nullptr;
}
