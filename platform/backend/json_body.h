#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <optional>

// Any JSON text, bare scalars included; none when the text is not JSON. An empty body is null.
std::optional<QJsonValue> parseJsonBody(const QByteArray& body);
