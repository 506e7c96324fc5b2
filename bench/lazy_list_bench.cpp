// The lazy list next to QListView with its default delegate over the same 10,000 texts: the time to
// paint one scroll step, the heap that list and model take, and the time to take 100 rows added at
// the far end while the view stays anchored. Both run offscreen in this process.
#include <malloc.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QListView>
#include <QScrollBar>
#include <QStringListModel>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "app/widgets/kit/keyed_list_model.h"
#include "app/widgets/kit/lazy_list_view.h"
#include "tests/support/demo_row_delegate.h"

namespace {

constexpr int kRows = 10000;
constexpr int kSteps = 1500;
constexpr int kStep = 40;
constexpr double kFrameMs = 1000.0 / 60.0;

size_t heapInUse() {
    malloc_trim(0);
    return mallinfo2().uordblks;
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5))];
}

double ms(qint64 ns) {
    return double(ns) / 1e6;
}

// One list under test: how to make it, scroll it one step, and add rows at its far end.
struct Subject {
    std::function<void()> makeModel;
    std::function<QWidget*()> make;
    std::function<void(int)> scrollTo;
    std::function<void(int)> addAtFarEnd;  // adds 100 rows, given the round
    std::function<void()> release;         // frees the model of the last round
};

struct Figures {
    double p50 = 0, p99 = 0, max = 0;
    double modelKiB = 0;
    double viewKiB = 0;
    double addMs = 0;
};

// Lists live in one window shown up front, so its backing store is in neither figure.
Figures measure(Subject& subject, QWidget* window) {
    Figures out;
    subject.release();
    const size_t start = heapInUse();
    subject.makeModel();
    const size_t before = heapInUse();
    out.modelKiB = double(before - start) / 1024.0;
    QWidget* view = subject.make();
    view->setParent(window);
    view->setGeometry(window->rect());
    view->show();
    QApplication::processEvents();
    auto* area = static_cast<QAbstractScrollArea*>(view);
    area->viewport()->repaint();

    std::vector<double> frames;
    frames.reserve(kSteps);
    for (int i = 1; i <= kSteps; ++i) {
        QElapsedTimer timer;
        timer.start();
        subject.scrollTo(i * kStep);
        area->viewport()->repaint();
        frames.push_back(ms(timer.nsecsElapsed()));
    }
    out.p50 = percentile(frames, 0.5);
    out.p99 = percentile(frames, 0.99);
    out.max = *std::max_element(frames.begin(), frames.end());
    out.viewKiB = double(heapInUse() - before) / 1024.0;

    std::vector<double> adds;
    for (int round = 0; round < 15; ++round) {
        QElapsedTimer timer;
        timer.start();
        subject.addAtFarEnd(round);
        QApplication::processEvents();  // delayed layouts run here
        area->viewport()->repaint();
        adds.push_back(ms(timer.nsecsElapsed()));
    }
    out.addMs = percentile(adds, 0.5);
    delete view;
    subject.release();
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    const QList<KeyedItem> items = DemoRowDelegate::conversation(kRows);
    QStringList texts;
    for (const auto& item : items) texts << item.value.toMap().value(QStringLiteral("text")).toString();

    // QListView, per-pixel scrolling so that both move by the same distance each step.
    std::unique_ptr<QStringListModel> plainModel;
    QListView* plain = nullptr;
    Subject baseline{[&] { plainModel = std::make_unique<QStringListModel>(texts); },
                     [&]() -> QWidget* {
                         plain = new QListView;
                         plain->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
                         plain->setModel(plainModel.get());
                         return plain;
                     },
                     [&](int y) { plain->verticalScrollBar()->setValue(y); },
                     [&](int round) {
                         const int at = plainModel->rowCount();
                         plainModel->insertRows(at, 100);
                         for (int i = 0; i < 100; ++i)
                             plainModel->setData(plainModel->index(at + i), texts[(round * 100 + i) % kRows]);
                     },
                     [&] { plainModel.reset(); }};

    // The lazy list, bottom-up like a conversation, rows painted as bubbles; older pages arrive
    // as a whole new list, the way the streams deliver them.
    std::unique_ptr<KeyedListModel> keyedModel;
    std::unique_ptr<DemoRowDelegate> delegate;
    LazyListView* lazy = nullptr;
    QList<KeyedItem> current;
    Subject ours{[&] {
                     keyedModel = std::make_unique<KeyedListModel>();
                     current = items;
                     keyedModel->setItems(current);
                 },
                 [&]() -> QWidget* {
                     delegate = std::make_unique<DemoRowDelegate>(DemoRowDelegate::Look::Bubbles);
                     lazy = new LazyListView;
                     lazy->setDirection(LazyListView::Direction::BottomUp);
                     lazy->setContentPadding(8, 8);
                     lazy->setDelegate(delegate.get());
                     lazy->setModel(keyedModel.get());
                     return lazy;
                 },
                 [&](int y) { lazy->setOffset(y); },
                 [&](int round) {
                     current += DemoRowDelegate::conversation(100, QStringLiteral("old%1-").arg(round));
                     keyedModel->setItems(current);
                 },
                 [&] {
                     keyedModel.reset();
                     delegate.reset();
                     current = {};
                 }};

    // A first round of each loads fonts and fills glyph caches, which the figures leave out.
    QWidget window;
    window.resize(420, 800);
    window.show();
    QApplication::processEvents();
    measure(baseline, &window);
    measure(ours, &window);
    const Figures base = measure(baseline, &window);
    const Figures mine = measure(ours, &window);

    std::printf("%d rows, %d scroll steps of %d px, 420x800 offscreen\n\n", kRows, kSteps, kStep);
    std::printf("%-34s %12s %12s %8s\n", "", "QListView", "LazyList", "ratio");
    auto row = [](const char* label, double b, double m) {
        if (b > 0)
            std::printf("%-34s %12.3f %12.3f %8.2f\n", label, b, m, m / b);
        else  // QStringListModel shares the caller's list: nothing to compare with
            std::printf("%-34s %12.3f %12.3f %8s\n", label, b, m, "-");
    };
    row("scroll step p50 (ms)", base.p50, mine.p50);
    row("scroll step p99 (ms)", base.p99, mine.p99);
    row("scroll step max (ms)", base.max, mine.max);
    row("heap for the view (KiB)", base.viewKiB, mine.viewKiB);
    row("heap for the model (KiB)", base.modelKiB, mine.modelKiB);
    row("100 rows at the far end (ms, p50)", base.addMs, mine.addMs);
    std::printf("\nLazyList p99 within one 60 Hz frame (%.1f ms): %s\n", kFrameMs,
                mine.p99 <= kFrameMs ? "yes" : "NO");
    return 0;
}
