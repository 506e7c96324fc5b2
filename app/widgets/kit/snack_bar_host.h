#pragma once

#include <QList>
#include <QPointer>
#include <QWidget>

#include "app/widgets/kit/snack_bar.h"

class QLabel;
class QTimer;
class Button;

// The one snack-bar host of a window, inside the root navigator (so the gates cover it). Shows
// one snack bar at a time, floating 12 px above the bottom, and queues the others.
class SnackBarHost : public QWidget {
    Q_OBJECT
public:
    explicit SnackBarHost(QWidget* parent);

    // The host of the context's window, or none.
    static SnackBarHost* of(const QWidget* context);

    // Returns the snack bar's id.
    int show(SnackBar bar);
    // Shows this one at once, ahead of the queue, closing the shown one.
    int showFirst(SnackBar bar);
    // Closes the shown snack bar at once; the next queued one follows.
    void hideCurrent();
    // Closes that snack bar if shown, or drops it from the queue.
    void close(int id);
    int currentId() const { return currentId_; }
    QString currentText() const;

signals:
    // Every snack bar that was shown ends with this, for whatever reason.
    void closed(int id);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    struct Entry {
        int id;
        SnackBar bar;
    };
    void showNext();
    void place();

    QList<Entry> queue_;
    Entry current_{0, {}};
    int currentId_ = 0;
    int nextId_ = 1;
    QLabel* text_;
    Button* action_;
    QTimer* timer_;
};
