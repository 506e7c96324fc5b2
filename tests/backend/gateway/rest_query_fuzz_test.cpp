// The REST query parser against hostile input: a fixed corpus, random bytes and generated grammar.
// Every input either parses or is refused with a ParseError; nothing crashes, and nesting is
// bounded before it can exhaust the stack.

#include <gtest/gtest.h>

#include <QRandomGenerator>

#include "backend/gateway/rest_query.h"

using namespace rest_query;

namespace {

enum class Outcome { Parsed, Refused };

// Only a ParseError becomes Refused. Any other exception passes through and fails the test that
// called.
Outcome run(const QList<QPair<QString, QString>>& params) {
    try {
        parseQuery(params);
        return Outcome::Parsed;
    } catch (const ParseError&) {
        return Outcome::Refused;
    }
}

// Reserves the full size first, as some inputs repeat a piece 100,000 times.
QString repeat(const QString& s, int n) {
    QString out;
    out.reserve(s.size() * n);
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// The outer parentheses count as the first level: depth 1 is `(a.eq.1)`, depth 2 is
// `(or(a.eq.1))`. Depth must be at least 1.
QString nestedLogic(int depth) {
    return "(" + repeat("or(", depth - 1) + "a.eq.1" + repeat(")", depth - 1) + ")";
}

// Depth 2 gives `r(r(id))`.
QString nestedEmbed(int depth) {
    return repeat("r(", depth) + "id" + repeat(")", depth);
}

// A leaf counts 0 and a group one more than its deepest child, so `or=(a.eq.1)` has depth 1, the
// same count nestedLogic uses.
int logicDepth(const Condition& c) {
    int deepest = 0;
    for (const Condition& child : c.children) deepest = std::max(deepest, logicDepth(child));
    return c.kind == Condition::Kind::Leaf ? 0 : deepest + 1;
}

TEST(RestQueryFuzzTest, CorpusParsesOrIsRefused) {
    struct Case {
        const char* what;
        QString key, value;
        Outcome expected;
    };
    QStringList manyValues;
    // One value more than allowed; the last is taken off again below to meet the bound exactly.
    for (int i = 0; i < maxInValues + 1; ++i) manyValues.append(QString::number(i));
    // Bounds are tried on both sides. Embeds reach theirs one step before logic: maxDepth - 1
    // nested embeds pass and maxDepth are refused. The deepest embed text is cut to 100 characters
    // under the length limit, so that its length alone is not what refuses it. The `not.and` case
    // closes 100,001 parentheses, one for the outer pair.
    const Case cases[] = {
        {"plain select", "select", "id,name,author:profiles(id,name)", Outcome::Parsed},
        {"select of 6,000 columns", "select", repeat("a->b,", 6000) + "a", Outcome::Parsed},
        {"logic at the bound", "or", nestedLogic(maxDepth), Outcome::Parsed},
        {"logic past the bound", "or", nestedLogic(maxDepth + 1), Outcome::Refused},
        {"logic 100,000 deep", "or", nestedLogic(100000), Outcome::Refused},
        {"not.and 100,000 deep", "and", "(" + repeat("not.and(", 100000) + "a.eq.1" + repeat(")", 100001),
         Outcome::Refused},
        {"embeds at the bound", "select", nestedEmbed(maxDepth - 1), Outcome::Parsed},
        {"embeds past the bound", "select", nestedEmbed(maxDepth), Outcome::Refused},
        {"embeds 100,000 deep", "select", nestedEmbed(100000).left(maxQueryLength - 100), Outcome::Refused},
        {"too many embeds", "select", "id" + repeat(",r(id)", maxEmbeds + 1), Outcome::Refused},
        {"embeds at the count", "select", "id" + repeat(",r(id)", maxEmbeds), Outcome::Parsed},
        {"unbalanced", "or", "(a.eq.1))(", Outcome::Refused},
        {"only parentheses", "or", repeat("(", 5000), Outcome::Refused},
        {"open quote", "select", "\"abc", Outcome::Refused},
        {"backslash at the end", "or", "(a.eq.\"x\\", Outcome::Refused},
        {"empty logic", "and", "()", Outcome::Refused},
        {"empty JSON key", "select", "data->", Outcome::Refused},
        {"query too long", "name", "eq." + QString(maxQueryLength, 'x'), Outcome::Refused},
        {"NUL in a name", "select", QString("na") + QChar(0) + "me", Outcome::Parsed},
        {"lone surrogate", "select", QString(QChar(0xd800)), Outcome::Parsed},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(run({{k.key, k.value}}), k.expected);
    }
    // `in` lists are split when the filter is built.
    EXPECT_THROW(parseList("(" + manyValues.join(',') + ")"), ParseError);
    manyValues.removeLast();
    EXPECT_EQ(parseList("(" + manyValues.join(',') + ")").size(), maxInValues);
}

TEST(RestQueryFuzzTest, RandomInputNeverEscapesAsAnythingButAParseError) {
    QRandomGenerator rng(20261219);  // fixed, so a failure can be replayed
    // Mostly punctuation and letters of the grammar's own words, so random text gets past the
    // first character more often. NUL and ñ are added as single characters.
    const QString alphabet = QStringLiteral("(),.!:*\"\\-> aZ0_orandtin") + QChar(0) + QChar(0xf1);
    const QStringList keys = {"select", "or",  "and",    "not.or",  "order",
                              "limit",  "col", "rel.or", "data->k", "columns"};
    for (int i = 0; i < 20000; ++i) {
        QString value;
        // 0 to 299 characters, so empty values occur too.
        const int length = int(rng.bounded(300));
        for (int j = 0; j < length; ++j) value += alphabet[int(rng.bounded(alphabet.size()))];
        const QString key = keys[int(rng.bounded(keys.size()))];
        try {
            // The parsed result does not matter here, only that nothing but a ParseError comes
            // out.
            parseQuery({{key, value}});
        } catch (const ParseError&) {
        } catch (...) {
            ADD_FAILURE() << "unexpected exception for " << key.toStdString() << "=" << value.toStdString();
        }
    }
}

// Grammar-made logic trees: each parses to the depth it was made with, up to the bound, and is
// refused beyond it.
TEST(RestQueryFuzzTest, GeneratedLogicTreesKeepTheirShapeWithinTheBound) {
    QRandomGenerator rng(7);
    // Some leaves hold commas and parentheses of their own, as in `b.in.(1,"x,y")`, which must
    // neither split the list nor count as a level.
    const QStringList leaves = {"a.eq.1",         "b.in.(1,\"x,y\")", "c.is.null",
                                "d.not.like.*x*", "e->>k.gte.5",      "f.fts(english).gato"};
    std::function<QString(int)> tree = [&](int depth) -> QString {
        if (depth == 0) return leaves[int(rng.bounded(leaves.size()))];
        const QString op = rng.bounded(2) ? "or" : "and";
        // The first child is always one level shallower, which gives the tree exactly the depth
        // asked for.
        QStringList children{tree(depth - 1)};
        // Up to two more children, each at most depth - 1 deep, so they widen the tree without
        // deepening it.
        for (int n = int(rng.bounded(3)); n > 0; --n)
            children.append(rng.bounded(2) ? tree(int(rng.bounded(depth)))
                                           : leaves[int(rng.bounded(leaves.size()))]);
        return (rng.bounded(4) == 0 ? "not." : "") + op + "(" + children.join(',') + ")";
    };
    for (int i = 0; i < 400; ++i) {
        // From 1 to maxDepth + 4, so some trees lie past the bound.
        const int depth = 1 + int(rng.bounded(maxDepth + 4));
        const QString body = tree(depth);  // "or(...)" or "not.and(...)"
        // The outer operator travels as the parameter's key: `or(a.eq.1)` becomes key `or` with
        // value `(a.eq.1)`. An outer `not.` is dropped on the way, which leaves the depth as it
        // was.
        const QString inner = body.mid(body.indexOf('('));
        const bool isOr = body.startsWith("or") || body.startsWith("not.or");
        SCOPED_TRACE(body.left(200).toStdString());
        if (depth <= maxDepth) {
            Query q;
            ASSERT_NO_THROW(q = parseQuery({{isOr ? "or" : "and", inner}}));
            // The whole parameter is one condition of the top level, whose name is empty; its
            // depth includes the outer group.
            ASSERT_EQ(q.levels.value("").conditions.size(), 1);
            EXPECT_EQ(logicDepth(q.levels.value("").conditions.first()), depth);
        } else {
            EXPECT_THROW(parseQuery({{isOr ? "or" : "and", inner}}), ParseError);
        }
    }
}

}  // namespace
