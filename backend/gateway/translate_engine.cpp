/*
 * Turns a message into the reader's language by running the apertium program once per step and
 * passing each step's output to the next. A call to translate() detects the source, cuts both
 * codes to their base language, and asks route() for one or two modes from the fixed table. Which
 * modes count as installed is read from disk on each lookup, so no state is shared between calls.
 * Failures come back as replies with a status and a sentence.
 */
#include "backend/gateway/translate_engine.h"

#include <cld2/public/compact_lang_det.h>

#include <QDeadlineTimer>
#include <QDebug>
#include <QFileInfo>
#include <QJsonObject>
#include <QProcess>

namespace {

// Apertium's mode names for each direction to or from Spanish.
struct Pair {
    // Both codes are bare and lower case, the form translate() compares with; a code such as
    // "pt-br" would match no row.
    const char* from;
    const char* to;
    const char* mode;
};
// Spanish stands on one side of each row, which is what lets route() join two rows through it. The
// order of the rows is also the order targets() lists languages in.
constexpr Pair kPairs[] = {
    {"en", "es", "eng-spa"}, {"es", "en", "spa-eng"}, {"fr", "es", "fr-es"},   {"es", "fr", "es-fr"},
    {"pt", "es", "pt-es"},   {"es", "pt", "es-pt"},   {"it", "es", "ita-spa"}, {"es", "it", "spa-ita"},
    {"ca", "es", "cat-spa"}, {"es", "ca", "spa-cat"}, {"ro", "es", "ro-es"},   {"es", "ro", "es-ro"},
};

// A row counts only while its mode file is on disk, so a pair that is in the table but not
// installed gives an empty string, just like an unknown pair.
QString directMode(const QString& from, const QString& to) {
    for (const Pair& p : kPairs) {
        if (from == QLatin1String(p.from) && to == QLatin1String(p.to) &&
            QFileInfo::exists(QStringLiteral("/usr/share/apertium/modes/") + QLatin1String(p.mode) +
                              QStringLiteral(".mode")))
            return QLatin1String(p.mode);
    }
    return {};
}

GatewayReply fail(int status, const QString& sentence) {
    return GatewayReply::json(status, QJsonObject{{"error", sentence}});
}

}  // namespace

QString TranslateEngine::detect(const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    CLD2::Language top3[3];
    int percent3[3];
    double scores3[3];
    int textBytes = 0;
    bool reliable = false;
    int validPrefix = 0;
    // Best effort: chat messages are short, and a guess beats no answer.
    const CLD2::Language lang = CLD2::ExtDetectLanguageSummaryCheckUTF8(
        utf8.constData(), int(utf8.size()), true, nullptr, CLD2::kCLDFlagBestEffort, top3, percent3, scores3,
        nullptr, &textBytes, &reliable, &validPrefix);
    // CLD2 has two separate codes for an undecided result; both become the empty string that
    // translate() answers with 422.
    if (lang == CLD2::UNKNOWN_LANGUAGE || lang == CLD2::TG_UNKNOWN_LANGUAGE) return {};
    return QString::fromLatin1(CLD2::LanguageCode(lang)).toLower();
}

QStringList TranslateEngine::route(const QString& from, const QString& to) {
    if (const QString direct = directMode(from, to); !direct.isEmpty()) return {direct};
    const QString es = QStringLiteral("es");
    // With Spanish at either end, the direct lookup was the one possible route, so there is
    // nothing to join.
    if (from == es || to == es) return {};
    const QString in = directMode(from, es);
    const QString out = directMode(es, to);
    if (in.isEmpty() || out.isEmpty()) return {};
    // The order is the order of running: French to English gives {"fr-es", "spa-eng"} when both
    // are installed.
    return {in, out};
}

QStringList TranslateEngine::targets() {
    QStringList out{QStringLiteral("es")};
    for (const Pair& p : kPairs)
        if (QLatin1String(p.from) == QLatin1String("es") && !directMode(p.from, p.to).isEmpty())
            out << QLatin1String(p.to);
    return out;
}

GatewayReply TranslateEngine::translate(const QString& text, const QString& rawTarget) {
    // The size counts UTF-16 units, so an emoji outside the basic plane takes two of them.
    if (text.size() > kMaxChars)
        return fail(413, QStringLiteral("El texto es demasiado largo para traducirlo"));
    // A regional code is served by its base language: "pt-BR" becomes "pt". The detected code is
    // cut the same way, but the reply carries it whole.
    const QString target = rawTarget.section('-', 0, 0).toLower();
    const QString detected = detect(text);
    const QString source = detected.section('-', 0, 0);
    if (source.isEmpty()) return fail(422, QStringLiteral("No se ha reconocido el idioma del mensaje"));
    // Already in the target, also one no pair reaches: the text comes back as it is.
    if (source == target) return GatewayReply::json(200, QJsonObject{{"text", text}, {"source", detected}});
    // Checked before the route so that an unreachable target and an unreachable source get
    // different sentences.
    if (!targets().contains(target))
        return fail(422, QStringLiteral("Este servidor no sabe traducir a ese idioma"));
    const QStringList modes = route(source, target);
    if (modes.isEmpty())
        return fail(422, QStringLiteral("Este servidor no sabe traducir del idioma de este mensaje"));

    // One deadline covers both runs: if the first takes 15 of the 20 seconds, the second has 5
    // left.
    const QDeadlineTimer deadline(kTimeoutMs);
    QByteArray data = text.toUtf8();
    for (const QString& mode : modes) {
        // The text goes on stdin and the mode comes from the table above: nothing reaches a command line.
        QProcess engine;
        // Warnings on stderr stay out of the translation and can be logged on failure.
        engine.setProcessChannelMode(QProcess::SeparateChannels);
        // -u: no marks on unknown words, which the reader would take for typing.
        const QStringList args{QStringLiteral("-u"), QStringLiteral("-f"), QStringLiteral("txt"), mode};
        engine.start(QStringLiteral("apertium"), args);
        if (!engine.waitForStarted(int(deadline.remainingTime()))) {
            qWarning().noquote() << "translate: apertium did not start:" << engine.errorString();
            return fail(503, QStringLiteral("El traductor de este servidor no está disponible"));
        }
        engine.write(data);
        // Apertium reads until the end of its input; with the channel left open it would wait for
        // more until the deadline.
        engine.closeWriteChannel();
        if (!engine.waitForFinished(int(deadline.remainingTime()))) {
            engine.kill();
            // Gives the killed process a moment to be collected before the QProcess is destroyed.
            engine.waitForFinished(1000);
            return fail(504, QStringLiteral("La traducción ha tardado demasiado; prueba otra vez"));
        }
        // The exit code means something only after a normal exit, so a crash is tested first.
        if (engine.exitStatus() != QProcess::NormalExit || engine.exitCode() != 0) {
            qWarning().noquote() << "translate: apertium" << mode << "failed:" << engine.exitCode()
                                 << QString::fromUtf8(engine.readAllStandardError()).left(300);
            return fail(503, QStringLiteral("El traductor de este servidor no está disponible"));
        }
        // Becomes the input of the next mode, or the final text after the last one.
        data = engine.readAllStandardOutput();
    }
    // The engine leaves doubled blanks where it drops a word; the lines stay.
    QStringList lines = QString::fromUtf8(data).trimmed().split('\n');
    // Done line by line because simplified() turns line breaks into blanks too: "a  b\nc" becomes
    // "a b\nc", not "a b c".
    for (QString& line : lines) line = line.simplified();
    const QString translated = lines.join('\n');
    return GatewayReply::json(200, QJsonObject{{"text", translated}, {"source", detected}});
}
