/*
 * Checks that KeyedListModel turns a new list into row insertions, removals, moves and value
 * changes matched by id, without a reset. Each case fills the model, attaches a Mirror that
 * replays the signals onto its own list of ids, and then sets the second list. The model and the
 * mirror must end up equal, so a wrong signal is caught even if the model's own contents are
 * right. The mirror has to be attached after the first setItems(), or the initial filling would
 * count as changes.
 */
#include "app/widgets/kit/keyed_list_model.h"

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QStringList>

namespace {

// Each value starts as the id plus the tag, so values differ between two lists only where a test
// changes them. An empty string gives an empty list, not one item with an empty id.
QList<KeyedItem> itemsOf(const QString& ids, const QString& tag = {}) {
    QList<KeyedItem> items;
    for (const QString& id : ids.split(QLatin1Char(' '), Qt::SkipEmptyParts)) items.append({id, id + tag});
    return items;
}

// Replays the model's signals onto a plain list of ids, so a wrong signal shows as a wrong list.
struct Mirror {
    // The connections capture this, so a Mirror must stay at its address for as long as the model
    // can emit signals.
    explicit Mirror(KeyedListModel* model) {
        ids = idsOf(*model);
        QObject::connect(model, &QAbstractItemModel::rowsInserted,
                         [this, model](const QModelIndex&, int a, int b) {
                             for (int i = a; i <= b; ++i)
                                 ids.insert(i, model->index(i).data(KeyedListModel::IdRole).toString());
                         });
        QObject::connect(model, &QAbstractItemModel::rowsRemoved,
                         [this](const QModelIndex&, int a, int b) { ids.remove(a, b - a + 1); });
        // Qt names the target as the row to insert before, counted before the move, while
        // QList::move() wants the final index. Sending the first of five rows to the back reports
        // 0 and 5, which becomes move(0, 4). Only one row is replayed per signal.
        QObject::connect(model, &QAbstractItemModel::rowsMoved,
                         [this](const QModelIndex&, int a, int, const QModelIndex&, int to) {
                             ids.move(a, to > a ? to - 1 : to);
                             ++moves;
                         });
        QObject::connect(model, &QAbstractItemModel::dataChanged,
                         [this, model](const QModelIndex& a, const QModelIndex& b) {
                             for (int i = a.row(); i <= b.row(); ++i)
                                 changed << model->index(i).data(KeyedListModel::IdRole).toString();
                         });
        QObject::connect(model, &QAbstractItemModel::modelReset, [this] { ++resets; });
    }
    static QStringList idsOf(const KeyedListModel& model) {
        QStringList out;
        for (const auto& item : model.items()) out << item.id;
        return out;
    }
    QStringList ids;
    QStringList changed;
    int moves = 0;
    int resets = 0;
};

struct DiffCase {
    const char* name;
    const char* before;
    const char* after;
    int moves;            // the fewest moves that reorder the kept rows
    const char* changed;  // ids whose value differs (after carries the tag "*")
};

class KeyedListModelTest : public ::testing::TestWithParam<DiffCase> {};

TEST_P(KeyedListModelTest, ANewListBecomesRowChangesByIdNeverAReset) {
    const DiffCase c = GetParam();
    KeyedListModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    model.setItems(itemsOf(QString::fromLatin1(c.before)));
    Mirror mirror(&model);

    QList<KeyedItem> next = itemsOf(QString::fromLatin1(c.after));
    const QStringList changed = QString::fromLatin1(c.changed).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (auto& item : next)
        if (changed.contains(item.id)) item.value = item.id + QStringLiteral("*");
    model.setItems(next);

    const QStringList expected = QString::fromLatin1(c.after).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    QStringList unique;
    for (const QString& id : expected)
        if (!unique.contains(id)) unique << id;
    EXPECT_EQ(Mirror::idsOf(model), unique);
    EXPECT_EQ(mirror.ids, unique);
    EXPECT_EQ(mirror.resets, 0);
    // For "a b c d" reversed, only one row can stay put, which leaves three moves.
    EXPECT_EQ(mirror.moves, c.moves);
    EXPECT_EQ(mirror.changed, changed);
    for (int i = 0; i < unique.size(); ++i) EXPECT_EQ(model.rowOf(unique[i]), i);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, KeyedListModelTest,
    ::testing::Values(DiffCase{"Same", "a b c d", "a b c d", 0, ""},
                      DiffCase{"FromEmpty", "", "a b c", 0, ""}, DiffCase{"ToEmpty", "a b c", "", 0, ""},
                      DiffCase{"NewAtBothEnds", "b c", "a b c d", 0, ""},
                      DiffCase{"DropsRuns", "a b c d e f", "a d f", 0, ""},
                      DiffCase{"LastToFront", "a b c d e", "e a b c d", 1, ""},
                      DiffCase{"FirstToBack", "a b c d e", "b c d e a", 1, ""},
                      DiffCase{"Reversed", "a b c d", "d c b a", 3, ""},
                      DiffCase{"MovesTwoDropsOne", "a b c d e f g", "f g a b d e", 2, ""},
                      DiffCase{"MovesInsertsAndChanges", "a b c d", "x d a y c", 1, "a c"},
                      DiffCase{"DuplicateIdsKeepTheFirst", "a b", "b a b c", 1, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
