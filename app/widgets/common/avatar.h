#pragma once

#include <QCoroTask>
#include <QImage>
#include <QWidget>

#include "platform/async/lifetime.h"

// A user's round picture, or a circle with the initials (or an icon) in a colour derived from
// the seed. Only trusted backend addresses are ever loaded; any other shows the initials.
class Avatar : public QWidget {
    Q_OBJECT
public:
    struct Options {
        QString name;
        QString seed;
        QString url;
        int size = 40;
        QString iconName;  // replaces the initials
        bool online = false;
        bool zoomable = false;
    };

    explicit Avatar(Options options, QWidget* parent = nullptr);

    // Whether the address passed the trust check and a picture will be (or is) shown.
    bool wantsPicture() const { return wantsPicture_; }
    bool showsPicture() const { return !picture_.isNull(); }
    QString initials() const;
    QColor background() const;

    QSize sizeHint() const override { return {options_.size, options_.size}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QCoro::Task<> load();

    Options options_;
    bool wantsPicture_ = false;
    QImage picture_;
    Lifetime life_;
};
