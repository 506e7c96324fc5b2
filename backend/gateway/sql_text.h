#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// Pieces of SQL text built from names that were already found in the catalogue. Quoting is the second
// line of defence: a name reaches here only when the schema cache knows it.
namespace sql_text {

inline QByteArray ident(const QString& name) {
    QByteArray n = name.toUtf8();
    n.replace('"', "\"\"");
    return '"' + n + '"';
}

inline QByteArray qualified(const QString& schema, const QString& name) {
    return ident(schema) + '.' + ident(name);
}

// A PostgreSQL array literal ('{"a","b\"c"}') for binding as one parameter.
inline QByteArray arrayLiteral(const QStringList& items) {
    QByteArray out = "{";
    for (int i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        QByteArray v = items[i].toUtf8();
        v.replace('\\', "\\\\");
        v.replace('"', "\\\"");
        out += '"' + v + '"';
    }
    return out + '}';
}

}  // namespace sql_text
