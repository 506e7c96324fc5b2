#pragma once

#include <QByteArray>
#include <QString>

// A picked or produced file: its name (with the extension) and its whole content.
struct PickedFile {
    QString name;
    QByteArray bytes;
};
