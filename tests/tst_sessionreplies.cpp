// The readers of the control session's replies: position, system information,
// remaining time, and the ticket that opens a session.
#include "browser/browserreplies.h"
#include "session/sessionreplies.h"
#include "testmain.h"
#include "viewtesting.h"

#include <QRandomGenerator>

#include <cstdio>

namespace {

// The position handed to every `readPositionReply` call. Wherever a row reads fewer than three
// numbers, the missing values show up as 1, 2 and 3; for example, "+" yields (1, 2, 3).
const CoordinateTriple kPrevious = triple(1, 2, 3);

// Folds status, count of values read and position into one string, so one comparison checks all
// three fields.
QByteArray summary(const PositionReply &r)
{
    // Indexed by the status value itself, so this order must follow the enumeration: Arrived 0,
    // Moving 1, Invalid 2.
    static const char *const status[] = {"arrived", "moving", "invalid"};
    return QByteArray(status[r.status]) + " " + QByteArray::number(r.valuesRead) + " (" +
           show(r.position) + ")";
}

} // namespace

class TestSessionReplies : public QObject
{
    Q_OBJECT

private slots:
    void position_data();
    void position();
    void positionMatchesScanfOnRandomReplies();
    void systemInfo_data();
    void systemInfo();
    void remainingTime_data();
    void remainingTime();
    void ticket_data();
    void ticket();
};

// The rows trace the reply rule. Byte 0 picks the status ('+' arrived, '*' moving, anything else
// invalid), bytes 1 to 3 are skipped, and up to three numbers are read from byte 4 on. An invalid
// reply reads nothing.
void TestSessionReplies::position_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("arrived") << QByteArray("+OK 125000 300000 15000\n")
                             << QByteArray("arrived 3 (125000, 300000, 15000)");
    QTest::newRow("moving") << QByteArray("*MV 1.5 -2.25 3e2")
                            << QByteArray("moving 3 (1.5, -2.25, 300)");
    QTest::newRow("bytes 2 to 4 are not read")
        << QByteArray("+999 7 8 9") << QByteArray("arrived 3 (7, 8, 9)");
    // From byte 4 the text is "45 6 7", so "+12345 6 7" gives x = 45 and not 12345.
    QTest::newRow("numbers right after the status")
        << QByteArray("+12345 6 7") << QByteArray("arrived 3 (45, 6, 7)");
    QTest::newRow("refusal") << QByteArray("-NO_AUTHORIZATION 1 2 3")
                             << QByteArray("invalid 0 (1, 2, 3)");
    QTest::newRow("empty") << QByteArray() << QByteArray("invalid 0 (1, 2, 3)");
    // A status byte alone leaves no fifth byte, so the status is set but nothing is read.
    QTest::newRow("single plus") << QByteArray("+") << QByteArray("arrived 0 (1, 2, 3)");
    QTest::newRow("four bytes") << QByteArray("*abc") << QByteArray("moving 0 (1, 2, 3)");
    // Reading stops at the first piece that is not a number; y and z keep the previous 2 and 3.
    QTest::newRow("x then text") << QByteArray("+OK 125000 text 5")
                                 << QByteArray("arrived 1 (125000, 2, 3)");
    QTest::newRow("two numbers") << QByteArray("+OK 10 20") << QByteArray("arrived 2 (10, 20, 3)");
    // "1,5" gives 1, and then ",5" fails to convert, so one value is read.
    QTest::newRow("comma is no decimal point")
        << QByteArray("+OK 1,5 2 3") << QByteArray("arrived 1 (1, 2, 3)");
    // The explicit length keeps the zero byte inside the array; the reader stops there as a C
    // string would, so 20 and 30 are never read.
    QTest::newRow("zero byte ends the text")
        << QByteArray("+OK 10\0 20 30", 13) << QByteArray("arrived 1 (10, 2, 3)");
    // The zero byte at index 1 ends the text before byte 4, so nothing is read, though '+' still
    // sets arrived.
    QTest::newRow("zero byte in the status bytes")
        << QByteArray("+\0K 10 20 30", 12) << QByteArray("arrived 0 (1, 2, 3)");
    // Line feeds count as white space between numbers, as they do for `scanf`.
    QTest::newRow("line feeds between numbers")
        << QByteArray("+OK\n1\n2\n3\n") << QByteArray("arrived 3 (1, 2, 3)");
}

void TestSessionReplies::position()
{
    QFETCH(QByteArray, reply);
    QFETCH(QByteArray, expected);
    QCOMPARE(summary(readPositionReply(reply, kPrevious)), expected);
}

void TestSessionReplies::positionMatchesScanfOnRandomReplies()
{
    // The reader against sscanf("%f %f %f") from the fifth byte, on replies
    // built from number-like pieces.
    static const char *const pieces[] = {"+",   "*",   "-",  " ",    "\n",  "1",  "25",
                                         ".",   "e",   "-3", "x",    "1e5", "\t", "0x1",
                                         "inf", "nan", ".5", "7.25", "ab",  "+2", "E-2"};
    // A fixed seed, so every run checks the same 20000 replies.
    QRandomGenerator random(4103);
    for (int i = 0; i < 20000; ++i) {
        QByteArray reply;
        // Zero to thirteen pieces, so empty and very short replies occur too.
        const int n = random.bounded(0, 14);
        for (int k = 0; k < n; ++k)
            reply += pieces[random.bounded(int(std::size(pieces)))];
        const PositionReply got = readPositionReply(reply, kPrevious);

        CoordinateTriple want = kPrevious;
        int read = 0;
        // The model of the reader: only a '+' or '*' reply longer than four bytes is scanned,
        // starting at byte 4.
        if ((reply.startsWith('+') || reply.startsWith('*')) && reply.size() > 4)
            read = std::sscanf(reply.constData() + 4, "%f %f %f", &want.x, &want.y, &want.z);
        // `sscanf` returns EOF, which is negative, when the text ends before the first conversion;
        // the reader reports that as 0 values.
        if (read < 0)
            read = 0;
        // An invalid status must come with no values read.
        QVERIFY2(got.status != PositionReply::Invalid || read == 0, reply.constData());
        // Percent-encoded so line feeds, tabs and other unprintable bytes show in the failure
        // message.
        QVERIFY2(got.valuesRead == read, reply.toPercentEncoding().constData());
        // Compared through `show`, so the values left unread must match the previous position in
        // both.
        QCOMPARE(show(got.position), show(want));
    }
}

// The first two numbers become the X and Y scale, and everything after the first line feed becomes
// the text. As `scanf` does, number reading skips line feeds. In "0.4\n0.3 more", y therefore
// becomes 0.3, while the text still starts after the first line feed.
void TestSessionReplies::systemInfo_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<float>("x");
    QTest::addColumn<float>("y");
    QTest::addColumn<QString>("text");
    QTest::newRow("scale and two lines")
        << QByteArray("0.65 0.65\nline one\nline two") << 0.65f << 0.65f << "line one\nline two";
    QTest::newRow("numbers only, no line feed") << QByteArray("0.65 0.70") << 0.65f << 0.70f << "";
    QTest::newRow("numbers then a line feed") << QByteArray("0.5 0.25\n") << 0.5f << 0.25f << "";
    // Numbers that cannot be read leave the 9 and 8 passed in as previous values.
    QTest::newRow("no numbers keep the previous")
        << QByteArray("none\ntext") << 9.0f << 8.0f << "text";
    QTest::newRow("one number") << QByteArray("0.4\nx") << 0.4f << 8.0f << "x";
    QTest::newRow("second number on the next line")
        << QByteArray("0.4\n0.3 more") << 0.4f << 0.3f << "0.3 more";
    QTest::newRow("empty") << QByteArray() << 9.0f << 8.0f << "";
    // A length of 9 keeps the zero byte; the text stops at it and keeps "ab".
    QTest::newRow("zero byte ends the text")
        << QByteArray("1 2\nab\0cd", 9) << 1.0f << 2.0f << "ab";
    // Byte 0xb5 is decoded as Latin-1, giving U+00B5, not as UTF-8.
    QTest::newRow("Latin-1 text") << QByteArray("1 1\nZ\xb5m") << 1.0f << 1.0f
                                  << QString::fromUtf8("Z\u00b5m");
}

void TestSessionReplies::systemInfo()
{
    QFETCH(QByteArray, reply);
    QFETCH(float, x);
    QFETCH(float, y);
    QFETCH(QString, text);
    const SystemInfoReply r = readSystemInfo(reply, 9, 8);
    QCOMPARE(r.micronsPerPixelX, x);
    QCOMPARE(r.micronsPerPixelY, y);
    QCOMPARE(r.text, text);
}

// The rows show the number read as C `strtol` with base 0 does. A "0x" prefix is hexadecimal (0x1e
// = 30), a leading 0 is octal (017 = 15), and text after the digits is ignored. Values beyond int
// are clamped to INT_MAX or INT_MIN, and `hasNumber` is false only when no digit is found.
void TestSessionReplies::remainingTime_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("hasNumber");
    QTest::addColumn<int>("seconds");
    QTest::newRow("plain") << QByteArray("90\n") << true << 90;
    QTest::newRow("leading blanks") << QByteArray("  45") << true << 45;
    QTest::newRow("negative") << QByteArray("-5") << true << -5;
    QTest::newRow("hexadecimal") << QByteArray("0x1e") << true << 30;
    QTest::newRow("octal") << QByteArray("017") << true << 15;
    QTest::newRow("text after") << QByteArray("6001 seconds") << true << 6001;
    QTest::newRow("no number") << QByteArray("*") << false << 0;
    QTest::newRow("empty") << QByteArray() << false << 0;
    QTest::newRow("beyond int") << QByteArray("99999999999") << true << INT_MAX;
    QTest::newRow("below int") << QByteArray("-99999999999999999999999") << true << INT_MIN;
}

void TestSessionReplies::remainingTime()
{
    QFETCH(QByteArray, reply);
    QFETCH(bool, hasNumber);
    QFETCH(int, seconds);
    const RemainingTimeReply r = readRemainingTime(reply);
    QCOMPARE(r.hasNumber, hasNumber);
    QCOMPARE(r.seconds, seconds);
}

// A refusal must be the whole reply, up to its end or a zero byte; a trailing line feed makes it
// unreadable. A grant is "+OK", optional blanks, then a hexadecimal ticket. "1f" is 31, and
// "ffffffff" needs all 32 unsigned bits.
void TestSessionReplies::ticket_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<int>("kind");
    QTest::addColumn<uint>("ticket");
    QTest::newRow("refused login")
        << QByteArray("-NO_AUTHORIZATION") << int(TicketReply::NoAuthorization) << 0u;
    QTest::newRow("not scheduled")
        << QByteArray("-UNSCHEDULED") << int(TicketReply::Unscheduled) << 0u;
    QTest::newRow("refusal with a line feed is no refusal")
        << QByteArray("-NO_AUTHORIZATION\n") << int(TicketReply::Unreadable) << 0u;
    // "-UNSCHEDULED" is 12 bytes, so the length 14 keeps the zero byte and the 'x' after it; the
    // text ends at the zero byte.
    QTest::newRow("refusal then a zero byte")
        << QByteArray("-UNSCHEDULED\0x", 14) << int(TicketReply::Unscheduled) << 0u;
    QTest::newRow("grant 1f") << QByteArray("+OK1f") << int(TicketReply::Granted) << 31u;
    QTest::newRow("grant with a blank")
        << QByteArray("+OK 1f\n") << int(TicketReply::Granted) << 31u;
    QTest::newRow("grant of 32 bits")
        << QByteArray("+OK ffffffff") << int(TicketReply::Granted) << 0xffffffffu;
    QTest::newRow("grant without a ticket")
        << QByteArray("+OK") << int(TicketReply::Unreadable) << 0u;
    QTest::newRow("grant with text for a ticket")
        << QByteArray("+OK zz") << int(TicketReply::Unreadable) << 0u;
    QTest::newRow("anything else")
        << QByteArray("Internal error") << int(TicketReply::Unreadable) << 0u;
    QTest::newRow("empty") << QByteArray() << int(TicketReply::Unreadable) << 0u;
}

void TestSessionReplies::ticket()
{
    QFETCH(QByteArray, reply);
    QFETCH(int, kind);
    QFETCH(uint, ticket);
    const TicketReply r = readTicket(reply);
    QCOMPARE(int(r.kind), kind);
    // Cast to `uint` so 0xffffffff compares as an unsigned 32-bit value.
    QCOMPARE(uint(r.ticket), ticket);
}

TAVRO_TEST_MAIN(TestSessionReplies)
#include "tst_sessionreplies.moc"
