#pragma once

#include <QByteArray>
#include <QString>

// Replaces a file so that a crash at any point leaves either the old or the new content:
// write a temporary file beside it, flush it to disk, rename it over the target.
// The temporary file is `<path>.tmp`, created with mode 0600.
bool writeFileAtomically(const QString& path, const QByteArray& bytes, QString* error = nullptr);
// The same through a temporary file of the caller's choosing (beside the target: the rename
// must not cross file systems).
bool writeFileAtomically(const QString& path, const QByteArray& bytes, const QString& tempPath,
                         QString* error = nullptr);
