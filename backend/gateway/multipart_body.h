#pragma once

#include <QByteArray>
#include <QList>

// A multipart/form-data body split into its parts.
struct MultipartBody {
    struct Part {
        QByteArray name;
        QByteArray fileName;
        bool isFile = false;
        QByteArray contentType;
        QByteArray data;
    };
    QList<Part> parts;

    // False when the body does not follow the boundary of `contentTypeHeader`.
    static bool parse(const QByteArray& contentTypeHeader, const QByteArray& body, MultipartBody& out);
    const Part* field(const QByteArray& name) const;
    const Part* file() const;
};
