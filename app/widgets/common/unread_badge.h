#pragma once

#include <QWidget>

// The unread counter of a chat: a small pill, grey when the chat is muted.
class UnreadBadge : public QWidget {
    Q_OBJECT
public:
    explicit UnreadBadge(int count, bool muted = false, QWidget* parent = nullptr);

    void setCount(int count, bool muted);
    static QString text(int count);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int count_;
    bool muted_;
};
