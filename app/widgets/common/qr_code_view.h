#pragma once

#include <QString>
#include <QVector>
#include <QWidget>

// A QR code of a text (error correction L, the smallest version that holds it): black square
// modules on white inside a white rounded margin.
class QrCodeView : public QWidget {
    Q_OBJECT
public:
    explicit QrCodeView(int side = 220, QWidget* parent = nullptr);

    void setText(const QString& text);
    const QString& text() const { return text_; }

    // The module matrix, row by row (true is dark); empty when the text does not fit a code.
    struct Matrix {
        int width = 0;
        int version = 0;
        QVector<bool> dark;
    };
    static Matrix encode(const QString& text);
    const Matrix& matrix() const { return matrix_; }

    QSize sizeHint() const override { return {side_, side_}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int side_;
    QString text_;
    Matrix matrix_;
};
