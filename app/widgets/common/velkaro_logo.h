#pragma once

#include <QWidget>

class QPainter;

// The logo: the shipped picture, or the painted mark when the picture cannot be loaded.
class VelkaroLogo : public QWidget {
    Q_OBJECT
public:
    explicit VelkaroLogo(int size = 72, QWidget* parent = nullptr);

    // Three small nodes joined towards one central node, on a rounded square in `accent`.
    static void paintMark(QPainter& painter, const QRectF& box, const QColor& accent);
    // For tests and the asset tool: where the picture is looked for.
    static QString assetFile();
    static void setAssetFileForTests(const QString& path);

    QSize sizeHint() const override { return {size_, size_}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int size_;
};
