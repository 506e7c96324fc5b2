#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

// Lays an opaque cover over a child inside a host widget. While covered the child is hidden, so
// it is neither painted nor reachable: no focus, no shortcuts, no accessibility tree; it keeps all
// its state. The cover fills the host and takes the focus; when it goes, the focus the child had
// comes back. It also tells when the host's window is hidden or minimised, and shown again.
class Covering : public QObject {
    Q_OBJECT
public:
    // The child is re-parented to the host.
    Covering(QWidget* host, QWidget* child);
    ~Covering() override;

    QWidget* child() const { return child_; }
    QWidget* cover() const { return cover_.data(); }

    // Takes the cover (parented to the host) and shows it over the child.
    void coverWith(QWidget* cover);
    // Removes the cover (deleted later: it may be the sender of what got here) and shows the child.
    void uncover();

signals:
    void windowHidden();
    void windowShown();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void watchWindow();
    void showChild();

    QWidget* host_;
    QWidget* child_;
    QPointer<QWidget> cover_;
    QPointer<QWidget> focusBefore_;
    QPointer<QWidget> window_;
    bool windowHidden_ = false;
};
