/*
 * Checks the app's small helpers for error texts, times, sizes, file names, colours, initials,
 * layout and picture addresses, mostly with tables of inputs and expected results. The time cases
 * rely on a zone that is fixed while this file's globals are set up, and they pass the current
 * time in so that no result depends on the clock. The network cases use sockets on the local
 * machine. The picture cases change the process-wide backend address and put it back after each
 * test.
 */
#include "app/utils.h"

#include <gtest/gtest.h>

#include <QTcpServer>
#include <QTcpSocket>
#include <ctime>
#include <stdexcept>

#include "app/build_config.h"
#include "app/services/diag_http_client.h"
#include "app/services/diag_log.h"
#include "platform/async/errors.h"
#include "platform/backend/http_client.h"
#include "tests/support/test_support.h"

namespace {

// Local time is Madrid's, before anything reads the clock.
const bool kMadridTime = [] {
    // Runs while the globals are initialised, ahead of the tests; the returned value only gives
    // the constant something to hold. tzset() makes the C library take up the new TZ. With a fixed
    // zone the daylight-saving cases give the same results on any machine.
    qputenv("TZ", "Europe/Madrid");
    tzset();
    return true;
}();

// Built as local time, so the zone set above decides the offset: one hour ahead of UTC in January,
// two in July.
QDateTime madrid(int y, int mo, int d, int h, int mi, int s = 0) {
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s), Qt::LocalTime);
}

// Runs the task to its end and hands back whatever it threw, or null if it succeeded, so callers
// assert on the result before using it. The exception pointer keeps the original type, which
// errorText() needs to choose its answer.
std::exception_ptr failureOf(QCoro::Task<HttpResponse> task) {
    try {
        testing_support::run(std::move(task));
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// ---- Errors -------------------------------------------------------------------------------

const char kRetry[] = "No se pudo completar. Comprueba la conexión e inténtalo de nuevo.";
// Expected as soon as a text mentions row-level security, even when it also holds an offline
// marker such as SocketException.
const char kRefused[] = "No se pudo enviar. Puede que ya no puedas escribir en este chat.";
const char kOffline[] = "Sin conexión. Inténtalo de nuevo en un momento.";

// The rows fix the precedence. Markers for an expired session, a refusal or a lost connection win
// over the text after "message:". Without a marker that text is used, trimmed and ended at the
// first comma or closing brace, so "message: uno, dos, tres" gives "uno". Failing that, one
// leading "Exception: " is removed, and only one. Anything else comes back unchanged.
TEST(ErrorTextTest, TextForms) {
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"BackendError(status: 401, message: JWT expired, code: PGRST301)", kRetry},
        {"code PGRST301", kRetry},
        {"message: JWT expired", kRetry},  // earlier tests win over the backend message
        {"message: new row violates row-level security policy for table \"messages\", code: 42501", kRefused},
        {"row-level security ... SocketException", kRefused},
        {"SocketException: Connection refused", kOffline},
        {"ClientException: closed", kOffline},
        {"Failed host lookup: 'x'", kOffline},
        {"BackendError(message: TransportError: Host abc.supabase.co not found, code: network, status: 0)",
         kOffline},
        {"jwt EXPIRED", "jwt EXPIRED"},  // the markers are case-sensitive
        {"Error(message: duplicate key value violates unique constraint, code: 23505)",
         "duplicate key value violates unique constraint"},
        {"{message:   El chat no existe  }", "El chat no existe"},
        {"message: uno, dos, tres", "uno"},
        {"BackendError(message: El servidor no responde. Comprueba tu conexión., status: 0)",
         "El servidor no responde. Comprueba tu conexión."},
        {"Exception: No se pudo guardar.", "No se pudo guardar."},
        {"Exception: Exception: doble", "Exception: doble"},
        {"Algo falló sin más", "Algo falló sin más"},
        {"", ""},
    };
    for (const auto& c : cases) {
        // The table holds UTF-8 bytes with accented letters, hence fromUtf8() on both sides. The
        // input is streamed so that a failure names its row.
        EXPECT_EQ(errorText(QString::fromUtf8(c.text)), QString::fromUtf8(c.expected)) << c.text;
    }
}

// Here the type of the exception counts before its text. A UserError is shown word for word and a
// TransportError gives the offline sentence, while a standard exception's text goes through the
// same markers as a plain string. A thrown value that is no exception object, here 42, gets a
// general text, and a null pointer gives an empty one.
TEST(ErrorTextTest, Exceptions) {
    const struct {
        std::exception_ptr error;
        QString expected;
    } cases[] = {
        {std::make_exception_ptr(UserError(QStringLiteral("No se pudo guardar."))),
         QStringLiteral("No se pudo guardar.")},
        // A finished sentence is shown as it is, even when it happens to hold a marker.
        {std::make_exception_ptr(UserError(QStringLiteral("Error: message: x, y"))),
         QStringLiteral("Error: message: x, y")},
        {std::make_exception_ptr(
             TransportError(QNetworkReply::HostNotFoundError, QStringLiteral("Host x not found"))),
         QString::fromUtf8(kOffline)},
        {std::make_exception_ptr(std::runtime_error("status 403, code: 42501, message: new row violates "
                                                    "row-level security policy")),
         QString::fromUtf8(kRefused)},
        {std::make_exception_ptr(std::runtime_error("status 400, message: El nombre ya existe, code: P0001")),
         QStringLiteral("El nombre ya existe")},
        {std::make_exception_ptr(std::runtime_error("status 401, message: JWT expired")),
         QString::fromUtf8(kRetry)},
        {std::make_exception_ptr(42), QStringLiteral("error desconocido")},
        {nullptr, QString()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(errorText(c.error), c.expected) << errorMessage(c.error).toStdString();
    }
    // Goes through the overload that takes the exception itself and not a pointer to it.
    const TransportError refused(QNetworkReply::ConnectionRefusedError, QStringLiteral("refused"));
    EXPECT_EQ(errorText(refused), QString::fromUtf8(kOffline));
}

TEST(ErrorTextTest, RealNetworkFailures) {
    // Nothing listens on a port that was just released: the connection is refused.
    quint16 closedPort = 0;
    {
        // listen() without a port lets the system pick a free one, so the test does not collide
        // with other services. Leaving the scope closes the server again.
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
        closedPort = probe.serverPort();
    }
    QtHttpClient client;
    HttpRequest refused;
    refused.url = QUrl(QStringLiteral("http://127.0.0.1:%1/rest/v1/messages").arg(closedPort));
    const auto refusal = failureOf(client.send(refused));
    ASSERT_TRUE(refusal);
    EXPECT_EQ(errorText(refusal), QString::fromUtf8(kOffline));

    // A server that takes the request and never answers runs into the time limit.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    // Accepted connections stay open and unread. The sockets are children of the server, which
    // deletes them; the list only refers to them.
    QList<QTcpSocket*> held;
    QObject::connect(&silent, &QTcpServer::newConnection, [&] {
        while (auto* s = silent.nextPendingConnection()) held.append(s);
    });
    // Wraps and owns a real client and adds the time limit. 200 ms keeps the test short while
    // leaving a local connection time to be made.
    DiagHttpClient timed(std::make_unique<QtHttpClient>(), DiagLog::instance(),
                         std::chrono::milliseconds(200));
    HttpRequest unanswered;
    unanswered.url = QUrl(QStringLiteral("http://127.0.0.1:%1/rest/v1/messages").arg(silent.serverPort()));
    const auto timeout = failureOf(timed.send(unanswered));
    ASSERT_TRUE(timeout);
    // A server that was reached but stays silent gets its own sentence and not the offline one.
    EXPECT_EQ(errorText(timeout), QStringLiteral("El servidor no responde. Comprueba tu conexión."));
    timed.close();
}

// ---- Times and days -----------------------------------------------------------------------

TEST(TimeTextTest, ClockAndSameDay) {
    // The hour has no leading zero, the minutes always have two digits.
    EXPECT_EQ(formatClock(madrid(2024, 7, 1, 9, 5)), QStringLiteral("9:05"));
    EXPECT_EQ(formatClock(madrid(2024, 7, 1, 0, 0)), QStringLiteral("0:00"));
    EXPECT_EQ(formatClock(madrid(2024, 7, 1, 23, 59)), QStringLiteral("23:59"));
    // The calendar date decides, not the distance: nearly 24 hours apart is still the same day,
    // while one minute across midnight is not.
    EXPECT_TRUE(sameDay(madrid(2024, 7, 1, 0, 0), madrid(2024, 7, 1, 23, 59)));
    EXPECT_FALSE(sameDay(madrid(2024, 7, 1, 23, 59), madrid(2024, 7, 2, 0, 0)));
    // Day and month agree here, so this catches a comparison that forgets the year.
    EXPECT_FALSE(sameDay(madrid(2024, 7, 1, 10, 0), madrid(2023, 7, 1, 10, 0)));
    // Each side is read in the zone it carries: 23:30 UTC is already the 2nd in Madrid.
    const QDateTime utcLate(QDate(2024, 7, 1), QTime(23, 30), Qt::UTC);
    EXPECT_TRUE(sameDay(utcLate, madrid(2024, 7, 1, 8, 0)));
    // Converted, the moment is 01:30 on 2 July, because Madrid is two hours ahead of UTC in
    // summer.
    EXPECT_FALSE(sameDay(utcLate.toLocalTime(), madrid(2024, 7, 1, 8, 0)));
}

// Three forms: the clock for the same calendar day, the weekday while fewer than seven whole days
// have passed, then the date. From 3 July 12:01 to 10 July 12:00 is one minute short of seven
// days, so "mié"; from 12:00 it is exactly seven, so "03/07/24". A future time has a negative
// distance and therefore also gets its weekday. Across the spring change, 26 March 12:00 to 2
// April 12:00 is 167 hours, one short of seven days, and starting at 11:00 makes the full 168.
TEST(TimeTextTest, ListTime) {
    const struct {
        QDateTime t;
        QDateTime now;
        const char* expected;
    } cases[] = {
        {madrid(2024, 7, 10, 0, 1), madrid(2024, 7, 10, 12, 0), "0:01"},
        {madrid(2024, 7, 9, 13, 0), madrid(2024, 7, 10, 12, 0), "mar"},       // 23 hours ago, the day before
        {madrid(2024, 7, 3, 12, 1), madrid(2024, 7, 10, 12, 0), "mié"},       // six whole days
        {madrid(2024, 7, 3, 12, 0), madrid(2024, 7, 10, 12, 0), "03/07/24"},  // exactly seven
        {madrid(2023, 12, 25, 9, 0), madrid(2024, 7, 10, 12, 0), "25/12/23"},
        {madrid(2024, 7, 12, 9, 0), madrid(2024, 7, 10, 12, 0), "vie"},  // in the future
        // Whole days are elapsed time: across the spring change a week back at noon is 6 d 23 h.
        {madrid(2024, 3, 26, 12, 0), madrid(2024, 4, 2, 12, 0), "mar"},
        {madrid(2024, 3, 26, 11, 0), madrid(2024, 4, 2, 12, 0), "26/03/24"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatListTime(c.t, c.now), QString::fromUtf8(c.expected)) << c.t.toString().toStdString();
    }
}

// Unlike the list time, this goes by calendar days and not by elapsed hours. Seen from 10 July
// 12:00, 9 July 0:00 is "Ayer" at 36 hours, while 8 July 23:59 is "8 de julio" only one minute
// further back. The year is added when it differs from the current one, so 30 December 2024
// carries it on 1 January 2025. The clock-change rows would break a version that finds yesterday
// by subtracting 24 hours.
TEST(TimeTextTest, DayLabel) {
    const struct {
        QDateTime t;
        QDateTime now;
        const char* expected;
    } cases[] = {
        {madrid(2024, 7, 10, 0, 0), madrid(2024, 7, 10, 12, 0), "Hoy"},
        {madrid(2024, 7, 9, 0, 0), madrid(2024, 7, 10, 12, 0), "Ayer"},
        {madrid(2024, 7, 9, 23, 59), madrid(2024, 7, 10, 0, 0), "Ayer"},
        {madrid(2024, 7, 8, 23, 59), madrid(2024, 7, 10, 12, 0), "8 de julio"},
        {madrid(2024, 12, 31, 22, 0), madrid(2025, 1, 1, 10, 0), "Ayer"},
        {madrid(2024, 12, 30, 22, 0), madrid(2025, 1, 1, 10, 0), "30 de diciembre de 2024"},
        {madrid(2023, 3, 5, 10, 0), madrid(2024, 7, 10, 12, 0), "5 de marzo de 2023"},
        // Just after midnight following the spring change (31 March), yesterday is still the 31st
        // and the 30th is not "Ayer", although 24 hours back is the 30th at 23:30.
        {madrid(2024, 3, 31, 10, 0), madrid(2024, 4, 1, 0, 30), "Ayer"},
        {madrid(2024, 3, 30, 23, 45), madrid(2024, 4, 1, 0, 30), "30 de marzo"},
        // Late on the autumn change day (27 October), 24 hours back is still the 27th.
        {madrid(2024, 10, 26, 20, 0), madrid(2024, 10, 27, 23, 30), "Ayer"},
        {madrid(2024, 10, 27, 0, 30), madrid(2024, 10, 27, 23, 30), "Hoy"},
    };
    for (const auto& c : cases) {
        // Both times are printed, as several rows share the same expected text.
        EXPECT_EQ(dayLabel(c.t, c.now), QString::fromUtf8(c.expected))
            << c.t.toString().toStdString() << " / " << c.now.toString().toStdString();
    }
}

// Elapsed time comes first: below 120 seconds counts as online, which includes negative values
// from a clock ahead of ours, and 120 seconds is "2 min". Whole minutes are still shown at 59.
// Further back the calendar decides: a time earlier today is shown with its clock, any other day
// as day and short month without a year, so 2 January 2023 reads "2 ene" even in July 2024.
TEST(TimeTextTest, LastSeen) {
    const QDateTime now = madrid(2024, 7, 10, 15, 0);
    const struct {
        std::optional<QDateTime> t;
        QDateTime now;
        const char* expected;
    } cases[] = {
        {std::nullopt, now, "visto hace tiempo"},
        {now.addSecs(-119), now, "en línea"},
        {now.addSecs(-120), now, "visto hace 2 min"},
        {now.addSecs(-59 * 60), now, "visto hace 59 min"},
        {now.addSecs(600), now, "en línea"},  // a clock ahead of ours
        {madrid(2024, 7, 10, 12, 0), now, "visto hoy a las 12:00"},
        {madrid(2024, 7, 10, 0, 5), now, "visto hoy a las 0:05"},
        {madrid(2024, 7, 9, 21, 30), now, "visto el 9 jul"},
        {madrid(2023, 1, 2, 21, 30), now, "visto el 2 ene"},
        // 01:45 CET to 03:30 CEST is 45 minutes, not 105.
        {madrid(2024, 3, 31, 1, 45), madrid(2024, 3, 31, 3, 30), "visto hace 45 min"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lastSeenText(c.t, c.now), QString::fromUtf8(c.expected)) << c.expected;
    }
}

// ---- Sizes, file names and types ----------------------------------------------------------

TEST(FormatSizeTest, Units) {
    // The unit is chosen from the byte count before rounding, which explains the odd-looking
    // limits: 1048575 is still below one megabyte and rounds to "1024 KB", and 10485759 is still
    // below ten and rounds to "10,0 MB". Kilobytes are rounded to whole numbers, 1535 down to 1
    // and 1536 up to 2. Megabytes have one decimal, with a comma, below ten and none from there
    // on. There is no larger unit, so five gigabytes read "5120 MB". An unknown size gives no
    // text, unlike a size of zero.
    const struct {
        std::optional<qint64> bytes;
        const char* expected;
    } cases[] = {
        {std::nullopt, ""},    {0, "0 B"},
        {1023, "1023 B"},      {-5, "-5 B"},
        {1024, "1 KB"},        {1536, "2 KB"},
        {1535, "1 KB"},        {1048575, "1024 KB"},
        {1048576, "1,0 MB"},   {1572864, "1,5 MB"},
        {10485759, "10,0 MB"}, {10485760, "10 MB"},
        {12582912, "12 MB"},   {5368709120, "5120 MB"},
    };
    for (const auto& c : cases) {
        // The -1 only labels the row without a size in a failure message; it is never passed to
        // formatSize().
        EXPECT_EQ(formatSize(c.bytes), QString::fromUtf8(c.expected)) << c.bytes.value_or(-1);
    }
}

TEST(SafeFileNameTest, Rules) {
    // 100 characters long. Shortening keeps the last 80, so the extension survives: 76 letters and
    // ".pdf".
    const QString longName = QString(96, QLatin1Char('a')) + QStringLiteral(".pdf");
    // Also 100 characters. Its last 80 are "CON." and 76 times y, so a device name appears only
    // through the shortening, and the device check has to come after it. Putting an underscore in
    // front would make 81 characters; the expected result has it in place of the C instead.
    const QString longDevice =
        QString(20, QLatin1Char('x')) + QStringLiteral("CON.") + QString(76, QLatin1Char('y'));
    // Characters other than ASCII letters, digits, dot, hyphen and underscore become underscores,
    // one per UTF-16 unit. A device name is recognised in any case by the part before the first
    // dot, so "Lpt9.tar.gz" is changed and "CONSOLE.txt" is not. A dot at the end is replaced
    // before that check: "nul." becomes "nul_", which is no device name and needs no further
    // underscore.
    const struct {
        QString name;
        QString expected;
    } cases[] = {
        {QStringLiteral("Foto del día (1).jpg"), QStringLiteral("Foto_del_d_a__1_.jpg")},
        {QStringLiteral("informe-final_v2.PDF"), QStringLiteral("informe-final_v2.PDF")},
        {QString::fromUtf8("😀.png"), QStringLiteral("__.png")},  // two UTF-16 code units
        {QStringLiteral("../../etc/passwd"), QStringLiteral(".._.._etc_passwd")},
        {QStringLiteral("a\\b:c*?.txt"), QStringLiteral("a_b_c__.txt")},
        {longName, QString(76, QLatin1Char('a')) + QStringLiteral(".pdf")},
        // Names Windows cannot create
        {QStringLiteral("CON"), QStringLiteral("_CON")},
        {QStringLiteral("con.txt"), QStringLiteral("_con.txt")},
        {QStringLiteral("Lpt9.tar.gz"), QStringLiteral("_Lpt9.tar.gz")},
        {QStringLiteral("aux"), QStringLiteral("_aux")},
        {QStringLiteral("COM1.log"), QStringLiteral("_COM1.log")},
        {QStringLiteral("CONSOLE.txt"), QStringLiteral("CONSOLE.txt")},
        {QStringLiteral("nul."), QStringLiteral("nul_")},
        {QStringLiteral("informe."), QStringLiteral("informe_")},
        {QStringLiteral("."), QStringLiteral("_")},
        {QStringLiteral(".."), QStringLiteral("__")},
        {QStringLiteral("a b "), QStringLiteral("a_b_")},
        {QStringLiteral(""), QStringLiteral("_")},
        {longDevice, QStringLiteral("_ON.") + QString(76, QLatin1Char('y'))},
    };
    for (const auto& c : cases) {
        const QString out = safeFileName(c.name);
        EXPECT_EQ(out, c.expected) << c.name.toStdString();
        // The limit also holds for results that received an extra underscore.
        EXPECT_LE(out.size(), 80);
    }
}

TEST(FileTypeTest, ExtensionsAndMimeTypes) {
    // The extension is the lower-cased text after the last dot, so "archivo.TAR.GZ" gives "gz" and
    // ".bashrc" gives "bashrc". A name without a dot, or with nothing after it, has no extension.
    // Missing and unknown extensions alike get the general binary type.
    const struct {
        const char* name;
        const char* extension;
        const char* mime;
        // Not derived from the MIME type: "a.heic" has an image type and still is false here. Code
        // that asks isImageName() must not expect it to agree with mimeFor().
        bool image;
        bool video;
    } cases[] = {
        {"archivo.TAR.GZ", "gz", "application/octet-stream", false, false},
        {"x.JPG", "jpg", "image/jpeg", true, false},
        {"x.jpeg", "jpeg", "image/jpeg", true, false},
        {"README", "", "application/octet-stream", false, false},
        {"nombre.", "", "application/octet-stream", false, false},
        {"a.heic", "heic", "image/heic", false, false},
        {"a.webp", "webp", "image/webp", true, false},
        {"clip.MOV", "mov", "video/quicktime", false, true},
        {"c.3gp", "3gp", "video/3gpp", false, true},
        {"c.mkv", "mkv", "video/x-matroska", false, true},
        {"n.m4a", "m4a", "audio/mp4", false, false},
        {"t.docx", "docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document", false,
         false},
        {"t.pptx", "pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation", false,
         false},
        {"app.apk", "apk", "application/vnd.android.package-archive", false, false},
        {".bashrc", "bashrc", "application/octet-stream", false, false},
    };
    for (const auto& c : cases) {
        // Adds the file name to the message of each of the four checks below.
        SCOPED_TRACE(c.name);
        const QString name = QString::fromUtf8(c.name);
        EXPECT_EQ(extensionOf(name), QString::fromUtf8(c.extension));
        EXPECT_EQ(mimeFor(name), QString::fromUtf8(c.mime));
        EXPECT_EQ(isImageName(name), c.image);
        EXPECT_EQ(isVideoName(name), c.video);
    }
}

// ---- Colours and initials -----------------------------------------------------------------

// The same hash written with 64-bit arithmetic and a modulo.
quint64 referenceHash(const QString& text) {
    // The modulus is 2 to the power of 31. Since h stays below it, h * 31 plus one UTF-16 unit
    // stays below 2 to the power of 36 and cannot overflow 64 bits.
    quint64 h = 0;
    for (const QChar c : text) h = (h * 31 + c.unicode()) % 2147483648ull;
    return h;
}

TEST(ColorTest, StableColoursFromTexts) {
    // An empty text hashes to 0 and so takes the first colour of each list.
    EXPECT_EQ(colorFor(QString()).rgba(), 0xFFA60000u);
    EXPECT_EQ(colorFor(QStringLiteral("a")).rgba(), 0xFF4D4D4Du);  // 97 mod 7 = 6
    EXPECT_EQ(nameColorFor(QString(), true).rgba(), 0xFFF56E6Eu);
    EXPECT_EQ(nameColorFor(QString(), false).rgba(), 0xFFA60000u);
    EXPECT_EQ(nameColorFor(QStringLiteral("a"), true).rgba(), 0xFFB9A5F5u);  // 97 mod 6 = 1
    EXPECT_EQ(nameColorFor(QStringLiteral("a"), false).rgba(), 0xFF5E40BEu);

    // Seven avatar colours but only six name colours, so the same text can land on different
    // positions in the two lists. The order matters as much as the values: the hash picks by
    // position, and moving an entry would give existing names another colour.
    const QRgb avatar[] = {0xFFA60000, 0xFF5E40BE, 0xFF0066CC, 0xFF3D7317,
                           0xFF9E4A06, 0xFF1F6F6F, 0xFF4D4D4D};
    const QRgb dark[] = {0xFFF56E6E, 0xFFB9A5F5, 0xFF73BCF7, 0xFF95D58E, 0xFFF4B678, 0xFF7DD3D3};
    // Long ids overflow 31 bits many times over.
    for (const QString& text :
         {QStringLiteral("3f1c2a9e-7b4d-4c1a-9e2f-8d7c6b5a4f3e"), QString(500, QChar(0xFFFF)),
          QStringLiteral("ñandú"), QStringLiteral("zzzzzzzzzzzzzzzz")}) {
        // The expected position comes from the independent hash above, so a slip in the app's own
        // arithmetic cannot hide in both sides of the comparison.
        const quint64 h = referenceHash(text);
        EXPECT_EQ(colorFor(text).rgba(), avatar[h % 7]) << text.left(20).toStdString();
        EXPECT_EQ(nameColorFor(text, true).rgba(), dark[h % 6]) << text.left(20).toStdString();
    }
}

// Takes the first character of the first two words in upper case; a third word is ignored, one
// word gives one letter, and a name without words gives "?". Tabs and no-break spaces separate
// words like plain spaces. A character here is what the reader sees: taking the first QChar would
// lose the accent mark that follows the "e" and would cut a character outside the basic plane in
// half.
TEST(InitialsTest, FirstCharacters) {
    const struct {
        QString name;
        QString expected;
    } cases[] = {
        {QStringLiteral("  ana   maría  lópez "), QStringLiteral("AM")},
        {QString(), QStringLiteral("?")},
        {QStringLiteral(" \t "), QStringLiteral("?")},
        {QStringLiteral("ñu"), QStringLiteral("Ñ")},
        {QStringLiteral("ana\tbeto"), QStringLiteral("AB")},
        {QStringLiteral("ana\u00A0beto"), QStringLiteral("AB")},
        {QStringLiteral("e\u0301mile zola"), QStringLiteral("E\u0301Z")},  // a letter with its accent mark
        {QString::fromUtf8("𝒜lba"), QString::fromUtf8("𝒜")},               // outside the basic plane
    };
    for (const auto& c : cases) {
        EXPECT_EQ(initialsOf(c.name), c.expected) << c.name.toStdString();
    }
}

// ---- Layout -------------------------------------------------------------------------------

TEST(LayoutTest, WidthRules) {
    // The form is kept to 640 pixels and the rest is split between both sides: (1000 - 640) / 2 =
    // 180.
    EXPECT_EQ(formPadding(1000), QMargins(180, 16, 180, 16));
    EXPECT_EQ(formPadding(672), QMargins(16, 16, 16, 16));
    // (673 - 640) / 2 is 16.5, which is cut to 16 as margins are whole numbers.
    EXPECT_EQ(formPadding(673), QMargins(16, 16, 16, 16));
    // Too narrow for the full form, so the side margins stay at their minimum of 16.
    EXPECT_EQ(formPadding(400), QMargins(16, 16, 16, 16));
    EXPECT_EQ(formPadding(2000), QMargins(680, 16, 680, 16));
    // The width is held between 200 and 300. 400 gives 248, which is 62 %; the same share of 1000
    // would be 620 and of 300 only 186, so those two end at the limits.
    EXPECT_DOUBLE_EQ(chatPhotoWidth(1000), 300.0);
    EXPECT_DOUBLE_EQ(chatPhotoWidth(300), 200.0);
    EXPECT_DOUBLE_EQ(chatPhotoWidth(400), 248.0);
    // Limits are given only when the first value is absent and the second present. For 200 they
    // are 110 and 260, which is 0.55 and 1.3 times that value.
    const auto limits = photoBoxLimits(std::nullopt, 200.0);
    ASSERT_TRUE(limits.has_value());
    EXPECT_DOUBLE_EQ(limits->first, 110.0);
    EXPECT_DOUBLE_EQ(limits->second, 260.0);
    EXPECT_FALSE(photoBoxLimits(150.0, 200.0).has_value());
    EXPECT_FALSE(photoBoxLimits(std::nullopt, std::nullopt).has_value());
}

// ---- Remote pictures ----------------------------------------------------------------------

class TrustedImageUrlTest : public ::testing::Test {
protected:
    void SetUp() override { setTrustedBackendUrl(QStringLiteral("https://abc.supabase.co")); }
    // The address is shared by the whole process, and the last test in this file expects to find
    // the build's value there.
    void TearDown() override { setTrustedBackendUrl(QString::fromUtf8(buildconfig::kSupabaseUrl)); }
};

TEST_F(TrustedImageUrlTest, OnlyPublicObjectsOfTheBackend) {
    // An address passes only with https, the backend's exact host in any letter case, the standard
    // port whether written out or not, and a path below the public folder. The host rows add text
    // before or after the right name, which a partial comparison would accept. "publicx" shows
    // that the slash belongs to the prefix. The rows with ".." or its encoded form begin with the
    // right path and then climb out of it, so a test of the beginning alone is not enough.
    const struct {
        const char* address;
        bool trusted;
    } cases[] = {
        {"https://abc.supabase.co/storage/v1/object/public/avatars/u1.png", true},
        {"https://ABC.supabase.co/storage/v1/object/public/avatars/u1.png", true},
        {"https://abc.supabase.co:443/storage/v1/object/public/a.png", true},
        {"http://abc.supabase.co/storage/v1/object/public/a.png", false},
        {"ftp://abc.supabase.co/storage/v1/object/public/a.png", false},
        {"https://evil.example/storage/v1/object/public/a.png", false},
        {"https://abc.supabase.co.evil.example/storage/v1/object/public/a.png", false},
        {"https://xabc.supabase.co/storage/v1/object/public/a.png", false},
        {"https://abc.supabase.co:8443/storage/v1/object/public/a.png", false},
        {"https://abc.supabase.co/storage/v1/object/sign/a.png?token=t", false},
        {"https://abc.supabase.co/storage/v1/object/publicx/a.png", false},
        {"https://abc.supabase.co/rest/v1/profiles", false},
        {"https://abc.supabase.co/storage/v1/object/public/../../../rest/v1/profiles", false},
        {"https://abc.supabase.co/storage/v1/object/public/%2e%2e/%2e%2e/sign/a.png", false},
        {"no es una dirección", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trustedImageUrl(QString::fromUtf8(c.address)), c.trusted) << c.address;
    }
}

TEST_F(TrustedImageUrlTest, NeedsAConfiguredBackend) {
    const QString address = QStringLiteral("https://abc.supabase.co/storage/v1/object/public/a.png");
    // Accepted first, so that the refusals below can only come from the changed backend setting.
    EXPECT_TRUE(trustedImageUrl(address));
    setTrustedBackendUrl(QString());
    EXPECT_FALSE(trustedImageUrl(address));
    setTrustedBackendUrl(QStringLiteral("no es una dirección"));
    EXPECT_FALSE(trustedImageUrl(address));
    setTrustedBackendUrl(QStringLiteral("http://abc.supabase.co"));  // the backend's scheme does not matter
    EXPECT_TRUE(trustedImageUrl(address));
}

TEST(TrustedBackendUrlTest, DefaultsToTheBuildConfiguration) {
    // Reads the setting without changing it, so it depends on the fixture above having put the
    // value back when both run in one process.
    EXPECT_EQ(trustedBackendUrl(), QString::fromUtf8(buildconfig::kSupabaseUrl));
}

}  // namespace
