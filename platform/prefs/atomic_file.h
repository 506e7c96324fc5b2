#pragma once

#include <QByteArrayView>
#include <QString>

// Replaces a file so that a crash at any point leaves either the old or the new content:
// write a temporary file beside it, flush it to disk, move it over the target.
// The temporary file is `<path>.tmp`, readable by this user only.
bool writeFileAtomically(const QString& path, QByteArrayView bytes, QString* error = nullptr);
// The same through a temporary file of the caller's choosing (beside the target: the move
// must not cross file systems).
bool writeFileAtomically(const QString& path, QByteArrayView bytes, const QString& tempPath,
                         QString* error = nullptr);
