#pragma once

#include <QByteArray>
#include <QString>

// Replaces a file so that a crash at any point leaves either the old or the new content:
// write a temporary file beside it, flush it to disk, rename it over the target.
bool writeFileAtomically(const QString& path, const QByteArray& bytes, QString* error = nullptr);
