/*
 * Turns the text of REST query parameters into plain structures: select items, filters, logic
 * trees, order terms and counts per level. parseQuery is the entry that ties the rest together: it
 * routes each key/value pair to one of the parsers and gathers the results in a Query. The select
 * list has its own recursive cursor, while filters, groups, lists and orders are cut up with
 * splitTopLevel and then cleaned with unquote. Each syntax error goes through fail, which throws
 * ParseError, so a caller gets either a complete result or an exception. Column and relation names
 * are not looked up here, only their syntax is handled.
 */
#include "backend/gateway/rest_query.h"

namespace rest_query {

namespace {

// Callers put the double quotes around the message themselves; details carry the specific reason
// and may be left out.
[[noreturn]] void fail(const QString& message, const QString& details = {}) {
    throw ParseError{message, details};
}

// Text without a quote at both ends comes back unchanged, and the size test keeps a lone quote
// from counting as both ends. Inside the quotes a backslash is dropped and the next character
// kept, so "a\"b" becomes a"b.
QString unquote(const QString& s) {
    if (s.size() < 2 || !s.startsWith('"') || !s.endsWith('"')) return s;
    QString out;
    for (int i = 1; i < s.size() - 1; ++i) {
        if (s[i] == '\\' && i + 1 < s.size() - 1) ++i;
        out += s[i];
    }
    return out;
}

// A cursor over a select list.
class SelectParser {
public:
    explicit SelectParser(const QString& t) : s_(t) {}

    // Reads comma-separated items until the text ends or, when nested, until the closing bracket,
    // which is left for item() to consume. item() calls back into this method for embeds, so the
    // depth test at the top also bounds the recursion. A trailing comma fails, because item() then
    // finds no name.
    QList<SelectItem> items(bool nested) {
        QList<SelectItem> out;
        if (depth_ > maxDepth)
            fail("\"failed to parse select parameter (" + s_ + ")\"",
                 QStringLiteral("embedded resources nested deeper than %1 levels").arg(maxDepth));
        if (atEnd() || peek() == ')')
            fail("\"failed to parse select parameter (" + s_ + ")\"", "empty select list");
        while (true) {
            out.append(item());
            if (atEnd()) break;
            if (peek() == ',') {
                ++i_;
                continue;
            }
            // A closing bracket ends only a nested list; at the top level nothing opened it, so it
            // falls through to the error.
            if (peek() == ')' && nested) break;
            fail("\"failed to parse select parameter (" + s_ + ")\"",
                 QStringLiteral("unexpected \"%1\" at %2").arg(peek()).arg(i_));
        }
        return out;
    }

    bool atEnd() const { return i_ >= s_.size(); }

private:
    // Past the end this gives a null character, which matches no delimiter, so callers can look
    // ahead without a bounds check.
    QChar peek(int ahead = 0) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : QChar(); }
    // A view, not a copy: a copy of the rest at every item would make long selects quadratic.
    bool startsWith(const char* t) const { return QStringView(s_).mid(i_).startsWith(QLatin1String(t)); }

    // A name: quoted, or up to a delimiter. Stops before '->' and '::'.
    QString name() {
        if (peek() == '"') {
            QString out;
            ++i_;
            while (!atEnd() && peek() != '"') {
                // The character after a backslash is taken literally, so an escaped quote does not
                // end the name.
                if (peek() == '\\') ++i_;
                out += peek();
                ++i_;
            }
            if (atEnd()) fail("\"failed to parse select parameter (" + s_ + ")\"", "unclosed quote");
            ++i_;
            return out;
        }
        // A bare name may come out empty, and callers decide whether that is an error. A single
        // dot does not stop it.
        const int start = i_;
        while (!atEnd()) {
            const QChar c = peek();
            if (c == ',' || c == '(' || c == ')' || c == '!' || c == '"') break;
            if (c == ':' || (c == '-' && peek(1) == '>')) break;
            if (c == '.' && peek(1) == '.' && peek(2) == '.') break;
            ++i_;
        }
        return s_.mid(start, i_ - start);
    }

    // Collects the JSON steps that follow a column already read. For data->a->>b the column is
    // data, and the path is a, then b with asText set.
    Field fieldAfter(const QString& column) {
        Field f;
        f.column = column;
        while (startsWith("->")) {
            JsonStep step;
            i_ += 2;
            if (peek() == '>') {
                step.asText = true;
                ++i_;
            }
            step.key = name();
            if (step.key.isEmpty())
                fail("\"failed to parse select parameter (" + s_ + ")\"", "empty JSON key");
            f.path.append(step);
        }
        return f;
    }

    // Reads one entry in a fixed order: star, spread, alias, name, then either an embed or a
    // column with JSON path and cast. Which of the two it is depends only on the character after
    // the name: ! or ( means an embed.
    SelectItem item() {
        SelectItem it;
        if (peek() == '*') {
            ++i_;
            it.kind = SelectItem::Kind::Star;
            return it;
        }
        if (startsWith("...")) {
            i_ += 3;
            it.spread = true;
        }
        QString first = name();
        // One colon marks an alias, two mark a cast. In total:amount::text the first name becomes
        // the alias, amount is then read as the column, and text ends up as the cast. The spread
        // dots are accepted on either side of the alias.
        if (peek() == ':' && peek(1) != ':') {
            ++i_;
            it.alias = first;
            if (startsWith("...")) {
                i_ += 3;
                it.spread = true;
            }
            first = name();
        }
        if (first.isEmpty()) fail("\"failed to parse select parameter (" + s_ + ")\"", "missing name");
        if (peek() == '!' || peek() == '(') {
            it.kind = SelectItem::Kind::Embed;
            it.relation = first;
            // Several ! parts may follow each other: orders!fk!inner(id) sets the hint to fk and
            // inner to true. Of two hints the later one wins.
            while (peek() == '!') {
                ++i_;
                const QString h = name();
                if (h == QLatin1String("inner"))
                    it.inner = true;
                else if (h == QLatin1String("left"))
                    it.inner = false;
                else
                    it.hint = h;
            }
            if (peek() != '(') fail("\"failed to parse select parameter (" + s_ + ")\"", "expected (");
            // Counts embeds over the whole select, siblings included, and is never lowered, unlike
            // depth_, which follows only the current nesting.
            if (++embeds_ > maxEmbeds)
                fail("\"failed to parse select parameter (" + s_ + ")\"",
                     QStringLiteral("more than %1 embedded resources").arg(maxEmbeds));
            ++i_;
            if (peek() == ')') {
                // rel() selects nothing of the embed; treat as no columns.
                ++i_;
                return it;
            }
            ++depth_;
            it.children = items(true);
            --depth_;
            // The nested list also stops at the end of the text, so this test is what catches an
            // unclosed bracket as in rel(a.
            if (peek() != ')') fail("\"failed to parse select parameter (" + s_ + ")\"", "expected )");
            ++i_;
            return it;
        }
        if (it.spread)
            fail("\"failed to parse select parameter (" + s_ + ")\"", "spread needs an embedded resource");
        if (first.contains('.') && first.endsWith(QLatin1String("()")))
            fail("\"failed to parse select parameter (" + s_ + ")\"", "aggregates are not supported");
        it.field = fieldAfter(first);
        if (startsWith("::")) {
            i_ += 2;
            it.cast = name();
            if (it.cast.isEmpty()) fail("\"failed to parse select parameter (" + s_ + ")\"", "empty cast");
        }
        return it;
    }

    QString s_;
    int i_ = 0;
    // Starts at 1 because the top-level list counts as a level, which leaves maxDepth - 1 levels
    // for nested embeds.
    int depth_ = 1;
    int embeds_ = 0;
};

// Operator words parseFilter accepts once a leading not. and a bracketed modifier are taken off.
// An operator that should also accept any or all must be in quantifiable there as well.
const QStringList plainOps = {
    "eq", "neq", "gt", "gte", "lt", "lte", "like", "ilike", "match", "imatch", "is",    "isdistinct", "in",
    "cs", "cd",  "ov", "sl",  "sr", "nxl", "nxr",  "adj",   "fts",   "plfts",  "phfts", "wfts"};

}  // namespace

// The alias wins over the relation or column name.
QString SelectItem::outputName() const {
    if (!alias.isEmpty()) return alias;
    if (kind == Kind::Embed) return relation;
    return field.outputName();
}

// Whitespace outside quotes is removed first, so the cursor never has to skip blanks. Text that is
// empty or all blanks then selects everything, the same as a star.
QList<SelectItem> parseSelect(const QString& text) {
    QString compact;
    bool quoted = false;
    for (QChar c : text) {
        if (c == '"') quoted = !quoted;
        if (!quoted && c.isSpace()) continue;
        compact += c;
    }
    if (compact.isEmpty()) compact = QStringLiteral("*");
    SelectParser p(compact);
    QList<SelectItem> out = p.items(false);
    if (!p.atEnd()) fail("\"failed to parse select parameter (" + compact + ")\"");
    return out;
}

// Filter and order counterpart of the cursor's fieldAfter, working on text that holds just the
// field. For a->>b the arrow is at 1, the second > sets asText, and the key is the rest, b. Quotes
// come off after the cuts, and an empty column or key is an error.
Field parseField(const QString& text) {
    Field f;
    int i = text.indexOf(QLatin1String("->"));
    f.column = i < 0 ? text : text.left(i);
    while (i >= 0) {
        JsonStep step;
        i += 2;
        if (i < text.size() && text[i] == '>') {
            step.asText = true;
            ++i;
        }
        const int next = text.indexOf(QLatin1String("->"), i);
        step.key = unquote(text.mid(i, next < 0 ? -1 : next - i));
        if (step.key.isEmpty()) fail("\"failed to parse filter (" + text + ")\"", "empty JSON key");
        f.path.append(step);
        i = next;
    }
    f.column = unquote(f.column);
    if (f.column.isEmpty()) fail("\"failed to parse filter (" + text + ")\"", "empty column name");
    return f;
}

// Cuts the expression at its first dot, so dots in the value survive: not.eq.1.5 gives negate, op
// eq and value 1.5. An expression without a dot fails, but eq. is accepted with an empty value.
// Only one not. is taken off; a second would be read as an unknown operator.
Filter parseFilter(const Field& field, const QString& expression) {
    Filter f;
    f.field = field;
    QString rest = expression;
    if (rest.startsWith(QLatin1String("not."))) {
        f.negate = true;
        rest = rest.mid(4);
    }
    const int dot = rest.indexOf('.');
    QString op = dot < 0 ? rest : rest.left(dot);
    f.value = dot < 0 ? QString() : rest.mid(dot + 1);
    const int paren = op.indexOf('(');
    if (paren >= 0) {
        if (!op.endsWith(')')) fail("\"failed to parse filter (" + expression + ")\"", "unclosed modifier");
        // For eq(any) the size is 7 and the bracket is at 2, so three characters from index 3 are
        // taken: any.
        f.modifier = op.mid(paren + 1, op.size() - paren - 2);
        op = op.left(paren);
    }
    if (!plainOps.contains(op) || dot < 0)
        fail("\"failed to parse filter (" + expression + ")\"", "unknown operator");
    static const QStringList quantifiable = {"eq",  "neq",  "gt",    "gte",   "lt",
                                             "lte", "like", "ilike", "match", "imatch"};
    // Comparison and pattern operators accept only any or all. The fts family keeps whatever text
    // stood in the brackets, and the remaining operators reject a modifier.
    if (!f.modifier.isEmpty()) {
        if (quantifiable.contains(op)) {
            if (f.modifier != QLatin1String("any") && f.modifier != QLatin1String("all"))
                fail("\"failed to parse filter (" + expression + ")\"", "unknown modifier");
        } else if (!op.endsWith(QLatin1String("fts"))) {
            fail("\"failed to parse filter (" + expression + ")\"", "operator takes no modifier");
        }
    }
    f.op = op;
    // The word is matched in any letter case and stored in lower case, so later code meets a
    // single spelling.
    if (op == QLatin1String("is")) {
        const QString v = f.value.toLower();
        if (v != QLatin1String("null") && v != QLatin1String("true") && v != QLatin1String("false") &&
            v != QLatin1String("unknown") && v != QLatin1String("not_null"))
            fail("\"failed to parse filter (" + expression + ")\"", "is takes null, true, false or unknown");
        f.value = v;
    }
    return f;
}

// Splits at commas outside brackets and quotes: a.eq.1,or(b.eq.2,c.eq.3) gives two pieces. Quotes
// and backslashes stay in the pieces so that callers can unquote them afterwards. Empty pieces are
// kept, and empty text yields one empty piece, so callers must handle both.
QStringList splitTopLevel(const QString& text) {
    QStringList out;
    int depth = 0;
    bool quoted = false;
    QString cur;
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (quoted) {
            cur += c;
            if (c == '\\' && i + 1 < text.size()) {
                cur += text[++i];
                continue;
            }
            if (c == '"') quoted = false;
            continue;
        }
        if (c == '"') quoted = true;
        if (c == '(') ++depth;
        if (c == ')') --depth;
        // Tested at each character, because )( would end with a balanced count.
        if (depth < 0) fail("\"failed to parse logic tree (" + text + ")\"", "unbalanced parentheses");
        if (c == ',' && depth == 0) {
            out.append(cur);
            cur.clear();
            continue;
        }
        cur += c;
    }
    if (depth != 0 || quoted)
        fail("\"failed to parse logic tree (" + text + ")\"", "unbalanced parentheses or quotes");
    out.append(cur);
    return out;
}

// Parses the bracketed value of an in filter, which parseFilter leaves as raw text. () gives an
// empty list.
QStringList parseList(const QString& text) {
    QString t = text.trimmed();
    if (!t.startsWith('(') || !t.endsWith(')'))
        fail("\"failed to parse filter (in." + text + ")\"", "expected (...)");
    t = t.mid(1, t.size() - 2);
    if (t.isEmpty()) return {};
    const QStringList items = splitTopLevel(t);
    // The limit applies before duplicates are removed, so repeated values count towards it.
    if (items.size() > maxInValues)
        fail("\"failed to parse filter (in." + text.left(100) + "...)\"",
             QStringLiteral("more than %1 values").arg(maxInValues));
    QStringList out;
    for (const QString& item : items) out.append(unquote(item));
    // Runs after unquoting, so "a" and a merge into one value.
    out.removeDuplicates();
    return out;
}

// Builds a group from its bracketed text and calls itself for each inner group. With
// (a.eq.1,not.or(b.eq.2,c.eq.3)) the first piece becomes a leaf and the second a negated Or group
// with two leaves. The depth test comes before any splitting and bounds the recursion.
Condition parseLogic(bool isOr, bool negate, const QString& text, int depth) {
    if (depth > maxDepth)
        fail("\"failed to parse logic tree (" + text.left(100) + "...)\"",
             QStringLiteral("logic groups nested deeper than %1 levels").arg(maxDepth));
    Condition group;
    group.kind = isOr ? Condition::Kind::Or : Condition::Kind::And;
    group.negate = negate;
    const QString t = text.trimmed();
    if (!t.startsWith('(') || !t.endsWith(')'))
        fail("\"failed to parse logic tree (" + text + ")\"", "expected (...)");
    for (const QString& raw : splitTopLevel(t.mid(1, t.size() - 2))) {
        QString e = raw;
        bool neg = false;
        if (e.startsWith(QLatin1String("not.and(")) || e.startsWith(QLatin1String("not.or("))) {
            neg = true;
            e = e.mid(4);
        }
        if (e.startsWith(QLatin1String("and("))) {
            // Only the word is cut off; the brackets stay, since the called level insists on them.
            group.children.append(parseLogic(false, neg, e.mid(3), depth + 1));
            continue;
        }
        if (e.startsWith(QLatin1String("or("))) {
            group.children.append(parseLogic(true, neg, e.mid(2), depth + 1));
            continue;
        }
        const int dot = e.indexOf('.');
        // Also rejects an empty group, because () splits into one empty piece without a dot. A
        // negated leaf has its not after the column, as in a.not.eq.1.
        if (dot <= 0) fail("\"failed to parse logic tree (" + text + ")\"", "expected column.operator.value");
        Condition leaf;
        leaf.leaf = parseFilter(parseField(e.left(dot)), e.mid(dot + 1));
        // Values inside a group may be double-quoted to hold reserved characters.
        if (leaf.leaf.op != QLatin1String("in")) leaf.leaf.value = unquote(leaf.leaf.value);
        group.children.append(leaf);
    }
    return group;
}

// Each term is a field followed by modifiers in free order, such as name.desc.nullslast. When
// modifiers contradict each other the last one wins. An empty text or an empty term is an error.
QList<OrderTerm> parseOrder(const QString& text) {
    QList<OrderTerm> out;
    for (const QString& term : splitTopLevel(text)) {
        QStringList parts = term.split('.');
        if (parts.isEmpty() || parts[0].isEmpty()) fail("\"failed to parse order (" + text + ")\"");
        OrderTerm o;
        o.field = parseField(parts.takeFirst());
        for (const QString& m : parts) {
            if (m == QLatin1String("asc"))
                o.descending = false;
            else if (m == QLatin1String("desc"))
                o.descending = true;
            else if (m == QLatin1String("nullsfirst"))
                o.nulls = OrderTerm::Nulls::First;
            else if (m == QLatin1String("nullslast"))
                o.nulls = OrderTerm::Nulls::Last;
            else
                fail("\"failed to parse order (" + text + ")\"", "unknown modifier " + m);
        }
        out.append(o);
    }
    return out;
}

namespace {

// Accepts 0 up to the largest qint64; empty, negative, non-numeric and overflowing text all fail.
// The key is passed in only for the message.
qint64 parseCount(const QString& key, const QString& v) {
    bool ok = false;
    const qint64 n = v.toLongLong(&ok);
    if (!ok || n < 0) fail("\"failed to parse " + key + " parameter (" + v + ")\"");
    return n;
}

}  // namespace

// Repeated parameters differ by kind: conditions, order terms, columns and conflict columns
// accumulate, while a later select, limit or offset replaces the earlier one.
Query parseQuery(const QList<QPair<QString, QString>>& params, const QStringList& reserved) {
    qsizetype length = 0;
    for (const auto& [key, value] : params) length += key.size() + value.size() + 2;
    // Checked before any parsing and over all parameters, reserved ones included, which bounds the
    // work done below.
    if (length > maxQueryLength)
        fail("\"query string too long\"", QStringLiteral("more than %1 characters").arg(maxQueryLength));
    Query q;
    for (const auto& [key, value] : params) {
        // Without this skip a reserved name would be taken for a column and its value parsed as a
        // filter.
        if (reserved.contains(key)) continue;
        if (key == QLatin1String("select")) {
            q.select = parseSelect(value);
            q.hasSelect = true;
            continue;
        }
        if (key == QLatin1String("columns")) {
            for (const QString& c : splitTopLevel(value)) q.columns.append(unquote(c.trimmed()));
            continue;
        }
        if (key == QLatin1String("on_conflict")) {
            for (const QString& c : splitTopLevel(value)) q.onConflict.append(unquote(c.trimmed()));
            continue;
        }
        // Split "rel.sub.order" into the embed path and the last word.
        QString path, last = key;
        // actors.age gives path actors and last word age, and a plain age gives the empty path,
        // which is the top level. A key with a JSON arrow stays whole, since its JSON keys may
        // contain dots, and so its filter lands at the top level.
        if (!key.contains(QLatin1String("->"))) {
            QStringList words = key.split('.');
            if (words.size() >= 2 &&
                (words.last() == QLatin1String("or") || words.last() == QLatin1String("and")) &&
                words[words.size() - 2] == QLatin1String("not")) {
                // Here not belongs to the operator and not to the path: actors.not.or becomes path
                // actors with last word not.or.
                last = "not." + words.takeLast();
                words.removeLast();
            } else {
                last = words.takeLast();
            }
            path = words.join('.');
        }
        // Parameters with the same path share one level, whatever order they arrive in.
        Level& level = q.levels[path];
        if (last == QLatin1String("order"))
            level.order += parseOrder(value);
        else if (last == QLatin1String("limit"))
            level.limit = parseCount(key, value);
        else if (last == QLatin1String("offset"))
            level.offset = parseCount(key, value);
        else if (last == QLatin1String("or") || last == QLatin1String("and"))
            level.conditions.append(parseLogic(last == QLatin1String("or"), false, value));
        else if (last == QLatin1String("not.or") || last == QLatin1String("not.and"))
            level.conditions.append(parseLogic(last == QLatin1String("not.or"), true, value));
        else {
            // Any other last word is taken as a column name, so a misspelled keyword such as limt
            // usually surfaces as an unknown operator.
            Condition c;
            c.leaf = parseFilter(parseField(last), value);
            level.conditions.append(c);
        }
    }
    // hasSelect stays false here, so the default star can still be told apart from one the caller
    // sent.
    if (!q.hasSelect) q.select = parseSelect(QStringLiteral("*"));
    return q;
}

}  // namespace rest_query
