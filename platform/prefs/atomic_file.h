#pragma once

#include <QByteArrayView>
#include <QString>
#include <functional>

// Replaces a file so that a crash at any point leaves either the old or the new content:
// write a temporary file beside it, flush it to disk, move it over the target.
// The temporary file is `<path>.tmp`, readable by this user only.
bool writeFileAtomically(const QString& path, QByteArrayView bytes, QString* error = nullptr);
// The same through a temporary file of the caller's choosing (beside the target: the move
// must not cross file systems).
bool writeFileAtomically(const QString& path, QByteArrayView bytes, const QString& tempPath,
                         QString* error = nullptr);

// The same with content too large to build first: `fill` hands it over piece by piece through the
// writer it is given; when either returns false nothing replaces the target.
using FileWriter = std::function<bool(QByteArrayView)>;
bool writeFileAtomically(const QString& path, const std::function<bool(const FileWriter&)>& fill,
                         const QString& tempPath, QString* error = nullptr);
