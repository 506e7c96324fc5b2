#pragma once

#include <QString>
#include <QStringList>
#include <QWidget>

class QLabel;

// The safety number in rows of four groups, each centred in a quarter of its row, in a bold
// monospaced face on the field colour; the text can be selected and copied.
class SafetyNumberView : public QWidget {
    Q_OBJECT
public:
    explicit SafetyNumberView(const QString& number, QWidget* parent = nullptr);

    // The groups as laid out: rows of four, a short last row padded with empty cells.
    static QList<QStringList> rows(const QString& number);

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void refreshColors();

    QList<QLabel*> cells_;
};
