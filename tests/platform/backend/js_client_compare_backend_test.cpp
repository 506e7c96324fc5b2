// One table of operations (compare/operations.json) run twice against the same backend: through the
// official JavaScript client (compare/run_js.mjs, installed with npm into the build folder on first use)
// and through our client. Each side uses its own two fresh users; ids in the results become placeholders.

#include <QCoreApplication>
#include <QDir>
#include <QJsonArray>
#include <QMap>
#include <algorithm>
#include <iostream>

#include "tests/platform/backend/backend_fixture.h"
#include "tests/support/js_client.h"

using namespace backend_fixture;
using testing_support::run;

namespace {

using testing_support::ensureJsClient;
using testing_support::runProgram;

// The table and script are read from the source tree named by VELKARO_SOURCE_DIR, not from the
// build folder.
QString sourceFile(const QString& name) {
    return qEnvironmentVariable("VELKARO_SOURCE_DIR") + QStringLiteral("/tests/platform/backend/compare/") +
           name;
}

// A JSON document holds only an array or an object, so a bare value is wrapped in an array and the
// two brackets are cut off again: `["x"]` becomes `"x"`, quotes included.
QString text(const QJsonValue& v) {
    return QString::fromUtf8(QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact)).mid(1).chopped(1);
}
// The reverse of text(): adds the brackets, parses, and takes the one element out.
QJsonValue parse(const QString& t) {
    return QJsonDocument::fromJson(("[" + t + "]").toUtf8()).array().first();
}

// Runs the table through our client, shaping every answer the way run_js.mjs shapes the JS client's.
class OurRunner {
public:
    // One failed operation does not stop the run. An AuthError becomes an ordinary result to
    // compare, while other exceptions that get this far are recorded as `thrown`, which the test
    // rejects. Results are keyed by operation name, so names in the table must be unique.
    QJsonObject runAll(const QJsonArray& operations) {
        QJsonObject results;
        for (const auto& op : operations) {
            const QJsonObject o = op.toObject();
            QJsonValue r;
            try {
                r = runOne(o);
            } catch (const AuthError& e) {
                r = QJsonObject{
                    {QStringLiteral("error"), QJsonObject{{QStringLiteral("code"), e.code()},
                                                          {QStringLiteral("status"), e.status()}}}};
            } catch (...) {
                r = QJsonObject{{QStringLiteral("thrown"), errorMessage(std::current_exception())}};
            }
            results[o.value(QStringLiteral("name")).toString()] = unfill(r);
        }
        return results;
    }

private:
    // Works on the serialized text, so placeholders are found at any depth and also inside longer
    // strings such as a path. The values go into JSON text as they are and must not hold
    // characters that JSON would escape.
    QJsonValue fill(const QJsonValue& v) const {
        QString t = text(v);
        for (auto it = names_.begin(); it != names_.end(); ++it) t.replace(it.key(), it.value());
        return parse(t);
    }
    QJsonValue unfill(const QJsonValue& v) const {
        QString t = text(v);
        // Turns ids of this run back into placeholders, since the two sides have different users.
        // Empty values are skipped because replacing an empty string would put the key between all
        // characters; `save` can store one when a result is not a string.
        for (auto it = names_.begin(); it != names_.end(); ++it)
            if (!it.value().isEmpty()) t.replace(it.value(), it.key());
        return parse(t);
    }
    // Keeps code and status only; the wording of a message is not compared.
    static QJsonObject restError(const BackendError& e) {
        return {{QStringLiteral("error"),
                 QJsonObject{{QStringLiteral("code"), e.code()}, {QStringLiteral("status"), e.status()}}}};
    }
    // For storage calls, where only the status is compared.
    static QJsonObject statusError(const BackendError& e) {
        return {{QStringLiteral("error"), QJsonObject{{QStringLiteral("status"), e.status()}}}};
    }
    // Anything but `a` means the second user, also when `as` is absent.
    Client& user(const QJsonObject& o) {
        return o.value(QStringLiteral("as")).toString() == QLatin1String("a") ? a_ : b_;
    }
    QString str(const QJsonObject& o, const char* key) const {
        return fill(o.value(QLatin1String(key))).toString();
    }

    // Builds the query from the parts the operation names and runs it last. An unknown verb or
    // filter kind matches no line and adds nothing, so a new one in the table needs its own line
    // here.
    QJsonValue table(Client& c, const QJsonObject& o) {
        const QString op = o.value(QStringLiteral("op")).toString();
        TableQuery q = c.from(o.value(QStringLiteral("table")).toString());
        const QJsonValue values = fill(o.value(QStringLiteral("values")));
        if (op == QLatin1String("select"))
            q.select(o.value(QStringLiteral("columns")).toString(QStringLiteral("*")));
        if (op == QLatin1String("insert")) q.insert(values);
        if (op == QLatin1String("update")) q.update(values.toObject());
        if (op == QLatin1String("upsert"))
            q.upsert(values, {o.value(QStringLiteral("onConflict")).toString(),
                              o.value(QStringLiteral("ignoreDuplicates")).toBool()});
        if (op == QLatin1String("delete")) q.remove();
        // Each filter is [kind, column, value]. The whole list is filled first, so a value may
        // name a user by placeholder.
        for (const auto& f : fill(o.value(QStringLiteral("filters"))).toArray()) {
            const QJsonArray t = f.toArray();
            const QString kind = t[0].toString();
            const QString column = t[1].toString();
            if (kind == QLatin1String("eq")) q.eq(column, t[2]);
            if (kind == QLatin1String("neq")) q.neq(column, t[2]);
            if (kind == QLatin1String("lt")) q.lt(column, t[2]);
            if (kind == QLatin1String("lte")) q.lte(column, t[2]);
            if (kind == QLatin1String("gt")) q.gt(column, t[2]);
            if (kind == QLatin1String("gte")) q.gte(column, t[2]);
            if (kind == QLatin1String("like")) q.like(column, t[2].toString());
            if (kind == QLatin1String("ilike")) q.ilike(column, t[2].toString());
            if (kind == QLatin1String("is")) q.is(column, t[2]);
            if (kind == QLatin1String("in")) {
                QList<QJsonValue> list;
                for (const auto& v : t[2].toArray()) list.append(v);
                q.in(column, list);
            }
        }
        for (const auto& term : o.value(QStringLiteral("order")).toArray()) {
            const QJsonArray t = term.toArray();
            // The third element is optional: ["name", false] sorts descending and leaves the nulls
            // unspecified, ["name", false, true] puts them first, and ["name", false, false] last.
            const Nulls nulls =
                t.size() < 3 ? Nulls::unspecified : (t[2].toBool() ? Nulls::first : Nulls::last);
            q.order(t[0].toString(), t[1].toBool() ? Order::ascending : Order::descending, nulls);
        }
        if (o.contains(QStringLiteral("range")))
            q.range(o[QStringLiteral("range")][0].toInt(), o[QStringLiteral("range")][1].toInt());
        if (o.contains(QStringLiteral("offset"))) q.offset(o.value(QStringLiteral("offset")).toInt());
        if (o.contains(QStringLiteral("limit"))) q.limit(o.value(QStringLiteral("limit")).toInt());
        // A write names the columns it wants back under `select`; a select has already taken its
        // own from `columns`.
        if (op != QLatin1String("select") && o.contains(QStringLiteral("select")))
            q.select(o.value(QStringLiteral("select")).toString());
        const QString shape = o.value(QStringLiteral("shape")).toString();
        try {
            // run() is called inside the try block so that a refusal is caught here and becomes a
            // result, not a `thrown` entry.
            if (shape == QLatin1String("single")) return run(q.single());
            if (shape == QLatin1String("maybeSingle")) {
                const auto row = run(q.maybeSingle());
                // No row becomes JSON null, so it can be compared as a value like any other
                // answer.
                return row ? QJsonValue(*row) : QJsonValue(QJsonValue::Null);
            }
            return run(q.execute());
        } catch (const BackendError& e) {
            return restError(e);
        }
    }

    // Tries account operations first, then rpc and invoke, then storage, and leaves the rest to
    // table(). Account failures are not caught here but pass up to runAll(), while backend
    // refusals are turned into results on the spot.
    QJsonValue runOne(const QJsonObject& o) {
        const QString op = o.value(QStringLiteral("op")).toString();
        const QString as = o.value(QStringLiteral("as")).toString();
        Client& c = user(o);
        if (op == QLatin1String("signUp")) {
            // Kept on the client, because a later signIn of the same user reads it from there.
            c.email = freshEmail();
            const AuthResponse r =
                run(c.auth().signUp(c.email, c.password, fill(o.value(QStringLiteral("data"))).toObject()));
            // From here on `$a` or `$b` stands for this user's id, both in later operations and in
            // results. An operation that uses the placeholder must come after the sign-up in the
            // table.
            names_[QLatin1Char('$') + as] = r.user.value(QStringLiteral("id")).toString();
            // Tokens and ids differ on each run, so only the presence of a session and the display
            // name are reported.
            return QJsonObject{{QStringLiteral("session"), r.session.has_value()},
                               {QStringLiteral("display_name"), r.user.value(QStringLiteral("user_metadata"))
                                                                    .toObject()
                                                                    .value(QStringLiteral("display_name"))}};
        }
        if (op == QLatin1String("signIn")) {
            // The table may give a password of its own, for instance a wrong one; without it the
            // account's real one is used.
            const AuthResponse r = run(c.auth().signInWithPassword(
                c.email, o.value(QStringLiteral("password")).toString(c.password)));
            return QJsonObject{{QStringLiteral("session"), r.session.has_value()}};
        }
        if (op == QLatin1String("refresh")) {
            // Copied before the refresh replaces the session. The user must be signed in at this
            // point, as the session is read without a check.
            const QString before = c.auth().currentSession()->refreshToken;
            return QJsonObject{
                {QStringLiteral("rotated"), run(c.auth().refreshSession()).refreshToken != before}};
        }
        if (op == QLatin1String("signOut")) {
            run(c.auth().signOut());
            return QJsonObject{{QStringLiteral("ok"), true}};
        }
        if (op == QLatin1String("rpc")) {
            QJsonValue r;
            try {
                r = run(c.backend->rpc(o.value(QStringLiteral("fn")).toString(),
                                       fill(o.value(QStringLiteral("args"))).toObject()));
            } catch (const BackendError& e) {
                return restError(e);
            }
            // Stores the result under the given name for later operations. Since runAll() calls
            // unfill() afterwards, this operation's own result already shows the name in place of
            // the value.
            if (o.contains(QStringLiteral("save")))
                names_[o.value(QStringLiteral("save")).toString()] = r.toString();
            // With `pick`, each row is cut down to the named columns, which leaves out those that
            // differ between runs.
            if (!o.contains(QStringLiteral("pick"))) return r;
            QList<QJsonObject> picked;
            for (const auto& row : r.toArray()) {
                QJsonObject p;
                for (const auto& k : o.value(QStringLiteral("pick")).toArray())
                    p[k.toString()] = row.toObject().value(k.toString());
                picked.append(p);
            }
            // Sorted by serialized text, so two answers with the same rows in another order still
            // compare equal.
            std::sort(picked.begin(), picked.end(),
                      [](const QJsonObject& x, const QJsonObject& y) { return text(x) < text(y); });
            QJsonArray out;
            for (const auto& p : picked) out.append(p);
            return out;
        }
        if (op == QLatin1String("invoke")) {
            try {
                return run(c.backend->functions().invoke(o.value(QStringLiteral("fn")).toString(),
                                                         fill(o.value(QStringLiteral("body")))));
            } catch (const BackendError& e) {
                // Unlike the other refusals this one includes the answer's body, so what the
                // function itself said is compared too.
                return QJsonObject{
                    {QStringLiteral("error"),
                     QJsonObject{{QStringLiteral("status"), e.status()},
                                 {QStringLiteral("body"), parse(QString::fromUtf8(e.body()))}}}};
            }
        }
        // A table operation passes through here as well; its bucket goes unused and none of the
        // branches below match.
        const StorageBucket bucket = c.backend->storage(o.value(QStringLiteral("bucket")).toString());
        try {
            if (op == QLatin1String("upload")) {
                UploadOptions options;
                options.contentType = o.value(QStringLiteral("contentType")).toString();
                options.upsert = o.value(QStringLiteral("upsert")).toBool();
                // The key may contain the user's id, which unfill() later turns back into the
                // placeholder.
                return QJsonObject{
                    {QStringLiteral("key"),
                     run(bucket.upload(str(o, "path"), o.value(QStringLiteral("body")).toString().toUtf8(),
                                       options))}};
            }
            if (op == QLatin1String("copy")) {
                run(bucket.copy(str(o, "from"), str(o, "to")));
                return QJsonObject{{QStringLiteral("ok"), true}};
            }
            if (op == QLatin1String("remove")) {
                QStringList paths;
                for (const auto& p : fill(o.value(QStringLiteral("paths"))).toArray()) paths << p.toString();
                // Only the number of removed objects is reported, not their descriptions.
                return QJsonObject{{QStringLiteral("count"), run(bucket.remove(paths)).size()}};
            }
            if (op == QLatin1String("signedGet")) {
                // The signed address is different on each run, so it is followed at once and the
                // text behind it is compared.
                const QUrl url = run(bucket.createSignedUrl(str(o, "path"), 60));
                return QJsonObject{
                    {QStringLiteral("text"), QString::fromUtf8(run(c.backend->fetchSigned(url)))}};
            }
            if (op == QLatin1String("publicGet"))
                return QJsonObject{
                    {QStringLiteral("text"),
                     QString::fromUtf8(run(c.backend->fetchSigned(bucket.publicUrl(str(o, "path")))))}};
        } catch (const BackendError& e) {
            return statusError(e);
        }
        return table(c, o);
    }

    // Both clients start signed out; the table has to sign its users up before it uses them.
    Client a_ = makeClient();
    Client b_ = makeClient();
    // `$aname` is known from the start and newly made for each run. The other placeholders are
    // added by signUp and `save` as the table is worked through.
    QMap<QString, QString> names_{
        {QStringLiteral("$aname"),
         QStringLiteral("cc_") + QUuid::createUuid().toString(QUuid::Id128).left(12)}};
};

// The JavaScript client's answers to the same table.
QJsonObject jsResults() {
    const QString dir = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("compare-node"));
    const QString installError = ensureJsClient(dir);
    EXPECT_TRUE(installError.isEmpty()) << installError.toStdString();
    int code = 0;
    // QFile::copy() does not overwrite, so a script left from an earlier run has to go first;
    // otherwise the copy fails and the old one would be used.
    QFile::remove(dir + QStringLiteral("/run_js.mjs"));
    EXPECT_TRUE(QFile::copy(sourceFile(QStringLiteral("run_js.mjs")), dir + QStringLiteral("/run_js.mjs")));
    // Node looks for a module's packages from the folder the script lies in, which is why it runs
    // as a copy beside the installed client and not from the source tree.
    const QString out = runProgram(
        QStringLiteral("node"), {QStringLiteral("run_js.mjs"), sourceFile(QStringLiteral("operations.json"))},
        dir, 240000, &code, false);
    EXPECT_EQ(code, 0) << out.toStdString();
    // The results are the last line of output, so anything printed before it does no harm. If that
    // line is not JSON, the object is empty and the size check in the test stops the run.
    return QJsonDocument::fromJson(out.trimmed().split(QLatin1Char('\n')).last().toUtf8()).object();
}

}  // namespace

TEST(JsClientCompareTest, SameOperationsGiveTheSameResults) {
    REQUIRE_BACKEND();
    QFile file(sourceFile(QStringLiteral("operations.json")));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QJsonArray operations = QJsonDocument::fromJson(file.readAll()).array();
    ASSERT_FALSE(operations.isEmpty());

    const QJsonObject theirs = jsResults();
    // Equal sizes mean that each operation has an entry, provided the names are unique; a missing
    // one would otherwise look like a difference between the clients.
    ASSERT_EQ(theirs.size(), operations.size()) << "the JavaScript run gave no complete result";
    OurRunner runner;
    const QJsonObject ours = runner.runAll(operations);
    for (const auto& op : operations) {
        const QString name = op.toObject().value(QStringLiteral("name")).toString();
        // A runner that stumbled proves nothing, even when both stumbled alike.
        EXPECT_FALSE(ours.value(name).toObject().contains(QStringLiteral("thrown")))
            << name.toStdString() << ": " << text(ours.value(name)).toStdString();
        EXPECT_FALSE(theirs.value(name).toObject().contains(QStringLiteral("thrown")))
            << name.toStdString() << ": " << text(theirs.value(name)).toStdString();
        // Where the JavaScript client is known to get it wrong, the table says what is right and why.
        const QJsonValue expected = op.toObject().value(QStringLiteral("expected"));
        // Two checks are made: ours must match the table, and theirs must still differ from it.
        // The second makes an outdated `expected` entry fail instead of staying unnoticed.
        if (!expected.isUndefined()) {
            EXPECT_TRUE(ours.value(name) == expected)
                << name.toStdString() << "\n  ours: " << text(ours.value(name)).toStdString();
            EXPECT_FALSE(theirs.value(name) == expected)
                << name.toStdString()
                << ": the JavaScript client now agrees; drop \"expected\" from the table";
            // Skips the direct comparison below, which could not hold when only one side equals
            // `expected`.
            continue;
        }
        EXPECT_TRUE(ours.value(name) == theirs.value(name))
            << name.toStdString() << "\n  ours:   " << text(ours.value(name)).toStdString()
            << "\n  theirs: " << text(theirs.value(name)).toStdString();
    }
}
