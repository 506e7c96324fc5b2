#pragma once

#include <QByteArray>
#include <QList>

class QIODevice;

// A multipart/form-data body split into its parts.
struct MultipartBody {
    struct Part {
        QByteArray name;
        QByteArray fileName;
        bool isFile = false;
        QByteArray contentType;
        // The part's bytes: from a body in memory, a view into it (valid while that body is); from a
        // body in a file, read only for fields, the file left where it is (`offset`, `size`).
        QByteArray data;
        qint64 offset = 0;
        qint64 size = 0;
    };
    QList<Part> parts;

    // False when the body does not follow the boundary of `contentTypeHeader`.
    static bool parse(const QByteArray& contentTypeHeader, const QByteArray& body, MultipartBody& out);
    // The same for a body in a seekable device, read in bounded pieces.
    static bool parse(const QByteArray& contentTypeHeader, QIODevice& body, MultipartBody& out);
    const Part* field(const QByteArray& name) const;
    const Part* file() const;
};
