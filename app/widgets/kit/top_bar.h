#pragma once

#include <QWidget>

class QHBoxLayout;
class QLabel;
class IconButton;

// The bar at the top of a page: optional back button, title (plain text) and actions on the right.
// In light mode it casts a faint shadow while content scrolls under it; in dark mode it has a
// bottom line instead.
class TopBar : public QWidget {
    Q_OBJECT
public:
    explicit TopBar(const QString& title, QWidget* parent = nullptr);

    void setTitle(const QString& title);
    // Shows a back arrow that emits back().
    void setBackVisible(bool visible);
    void addAction(QWidget* action);
    void setScrolledUnder(bool scrolledUnder);
    // Fixed colours for bars over pictures (the image viewer).
    void setColors(const QColor& background, const QColor& foreground);

    QSize sizeHint() const override { return {320, 56}; }

signals:
    void back();

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void refresh();

    QHBoxLayout* row_;
    IconButton* back_;
    QLabel* title_;
    bool scrolledUnder_ = false;
    QColor background_, foreground_;
};
