#pragma once

#include <QString>
#include <stdexcept>

// A backend row that cannot become a record: a required key is missing, a value has the
// wrong type, or a timestamp does not parse. The text names the key, never the value.
class RowError : public std::runtime_error {
public:
    enum class Kind { Type, Format };

    RowError(Kind kind, const QString& key, const QString& detail)
        : std::runtime_error(QStringLiteral("«%1» %2").arg(key, detail).toStdString()),
          kind_(kind),
          key_(key) {}

    Kind kind() const { return kind_; }
    const QString& key() const { return key_; }

private:
    Kind kind_;
    QString key_;
};
