#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QList>
#include <QPair>
#include <QString>

// How values reach the REST and storage addresses.
namespace query_encoding {

using QueryItems = QList<QPair<QString, QString>>;

// application/x-www-form-urlencoded: space becomes "+", only letters, digits and "*-._" stay,
// everything else (a "+" included) is percent-encoded from UTF-8.
QByteArray formEncode(const QString& text);
// "k1=v1&k2=v2" with both sides form-encoded, in the given order.
QByteArray buildQuery(const QueryItems& items);

// A value as filter text: strings as they are, null/true/false, numbers in canonical form,
// arrays as "{a,b}", objects as compact JSON.
QString valueText(const QJsonValue& value);
// The "(a,b,\"c,d\")" list of an in filter; duplicates dropped, order kept.
QString inList(const QList<QJsonValue>& values);
// One element of a list: quoted (with \ and " escaped) when it holds a list delimiter, a quote,
// a backslash or surrounding blanks.
QString listElement(const QString& text);

// A storage object path as URL path text: leading, trailing and repeated slashes removed,
// each segment percent-encoded.
QByteArray objectPath(const QString& path);

}  // namespace query_encoding
