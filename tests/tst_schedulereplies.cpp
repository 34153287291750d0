/*
 * Checks the readers that turn raw schedule, timed-reservation and seed replies into structs, and
 * the formatting of one schedule row into three display cells. Each data-driven test pairs reply
 * bytes with an expected result, and the local summary helpers flatten a parsed struct into one
 * string so a failing row shows the whole parse at once. initTestCase pins the time zone to UTC
 * before any cell test runs, because the cells are formatted in local time and the expected texts
 * are UTC ones. The last test feeds thousands of short random replies to every reader and checks
 * only the invariants that must hold for any input.
 */
#include "browser/schedulereplies.h"
#include "testmain.h"

#include <QDateTime>
#include <QRandomGenerator>

#include <climits>
#include <ctime>
#include <limits>

class TestScheduleReplies : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void schedule_data();
    void schedule();
    void scheduleLength_data();
    void scheduleLength();
    void cells_data();
    void cells();
    void cellsFollowTheLocalClock();
    void reservation_data();
    void reservation();
    void longRefusalIsCut();
    void seed_data();
    void seed();
    void randomRepliesNeverBreakTheReaders();
};

namespace {

// "rows: start/duration start/duration ..." or "refused, rows"
QString summary(const Schedule &s)
{
    // A refused schedule shows only its row count and drops any entries, so "-\n" summarises as
    // "refused, 1".
    if (s.refused)
        return QStringLiteral("refused, %1").arg(s.rows);
    QStringList out;
    for (const ScheduleEntry &e : s.entries)
        out << QStringLiteral("%1/%2").arg(e.start).arg(e.duration);
    return QStringLiteral("%1: ").arg(s.rows) + out.join(' ');
}

// "kind wait length" for a grant with times, else the kind and any text
QString summary(const TimedReservation &r)
{
    // Indexed directly by r.kind, so the order of these names must match the order of
    // TimedReservation's kind values.
    static const char *const kinds[] = {"granted", "overlap", "not authorized", "refused"};
    QString out = QString::fromLatin1(kinds[r.kind]);
    if (r.hasTimes)
        out += QStringLiteral(" %1 %2").arg(r.wait).arg(r.length);
    // Only refusals show their text, in brackets, so an empty refusal text still shows as "refused
    // []" and can be told apart from a grant.
    if (r.kind == TimedReservation::Refused)
        out += QStringLiteral(" [") + r.text + ']';
    return out;
}

} // namespace

void TestScheduleReplies::initTestCase()
{
    // The cells show local time; the fixed texts below are those of UTC.
    qputenv("TZ", "UTC");
    // tzset makes the C library reread TZ; without it, local-time conversions could keep the zone
    // that was read earlier.
    tzset();
}

void TestScheduleReplies::schedule_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("records");

    // The leading zero in "0600" is read as decimal 600, not as octal.
    QTest::newRow("two equal lines")
        << QByteArray("1056618000 0600\n1056621600 1800\n") << "2: 1056618000/600 1056621600/1800";
    QTest::newRow("empty") << QByteArray() << "0: ";
    QTest::newRow("no line feed") << QByteArray("1056618000 600") << "0: ";
    // A record counts only once its line feed has arrived; bytes after the last line feed are
    // ignored, and rows equals the number of line feeds.
    QTest::newRow("second record lacks its line feed")
        << QByteArray("1056618000 600\n1056621600 90") << "1: 1056618000/600";
    // A first record with no duration gets 600.
    QTest::newRow("first record holds a start only")
        << QByteArray("1056618000\n") << "1: 1056618000/600";
    // A later start-only line reuses the duration of the record before it, here 90.
    QTest::newRow("start only keeps the duration before")
        << QByteArray("1056618000 90\n1056621600   \n") << "2: 1056618000/90 1056621600/90";
    QTest::newRow("durations 59, 90 and 3600")
        << QByteArray("1000   59\n2000   90\n3000 3600\n") << "3: 1000/59 2000/90 3000/3600";
    QTest::newRow("minus and line feed") << QByteArray("-\n") << "refused, 1";
    QTest::newRow("refusal word") << QByteArray("-NO_SUCH_SCOPE\n\n") << "refused, 2";
    // This row and the next fix where the reader cuts records; the expected values do not follow
    // the visible line split, so changing how bytes are split would show here first.
    QTest::newRow("lines of unequal length are cut by size")
        << QByteArray("1 2\n1000 3000\n") << "2: 1/2 0/3000";
    QTest::newRow("a record ends where its bytes end")
        << QByteArray("1 22222\n3 4\n") << "2: 1/2222 2/3";
    // An unreadable line repeats the previous record's start and duration unchanged.
    QTest::newRow("unreadable record keeps both values")
        << QByteArray("1000 60\nxxxxxxx\n") << "2: 1000/60 1000/60";
    // With no previous record, an unreadable first line falls back to start 0 and duration 600.
    QTest::newRow("unreadable first record") << QByteArray("abc\n") << "1: 0/600";
    QTest::newRow("carriage returns")
        << QByteArray("1000 60\r\n2000 90\r\n") << "2: 1000/60 2000/90";
    // Leading blanks, tabs and a '+' sign are skipped; a '-' sign is kept, so the duration is -90.
    QTest::newRow("blanks, tabs and signs") << QByteArray("  +1000\t-90\n") << "1: 1000/-90";
    // An oversized duration saturates at INT_MAX (2147483647) instead of wrapping.
    QTest::newRow("duration beyond an int")
        << QByteArray("1000 99999999999\n") << "1: 1000/2147483647";
    // An oversized negative start saturates at the smallest qint64.
    QTest::newRow("start beyond a long")
        << QByteArray(" -99999999999999999999999 5\n")
        << QStringLiteral("1: %1/5").arg(std::numeric_limits<qint64>::min());
    // Each bare line feed is a row of its own, filled with the defaults 0/600.
    QTest::newRow("line feeds only") << QByteArray("\n\n\n") << "3: 0/600 0/600 0/600";
    // The explicit size 9 keeps the embedded zero byte in the array; reading stops at it, so " 60"
    // is never seen and the duration stays at 600.
    QTest::newRow("zero byte ends the number") << QByteArray("1000\0 60\n", 9) << "1: 1000/600";
}

void TestScheduleReplies::schedule()
{
    QFETCH(QByteArray, reply);
    QFETCH(QString, records);
    QCOMPARE(summary(readSchedule(reply)), records);
}

void TestScheduleReplies::scheduleLength_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("read");

    const QByteArray line = "1056618000 600\n";
    // 10,000 lines is still read in full; one more line makes the reply too long.
    QTest::newRow("10,000 lines") << line.repeated(10000) << "10000 rows, 10000 records";
    QTest::newRow("10,000 line feeds") << QByteArray(10000, '\n') << "10000 rows, 10000 records";
    QTest::newRow("10,001 lines") << line.repeated(10001) << "too long";
    QTest::newRow("10,001 line feeds") << QByteArray(10001, '\n') << "too long";
    // The length limit is checked before the leading '-' is honoured, so this reply is not marked
    // refused.
    QTest::newRow("a refusal of 10,001 lines") << "-" + QByteArray(10001, '\n') << "too long";
    QTest::newRow("1 MB of line feeds") << QByteArray(1 << 20, '\n') << "too long";
}

// A schedule of more lines than any real one is reported as too long, without
// a record read.
void TestScheduleReplies::scheduleLength()
{
    QFETCH(QByteArray, reply);
    QFETCH(QString, read);
    const Schedule s = readSchedule(reply);
    // rows always equals the number of line feeds, including in replies that are too long.
    QCOMPARE(s.rows, int(reply.count('\n')));
    QCOMPARE(s.tooLong ? QStringLiteral("too long")
                       : QStringLiteral("%1 rows, %2 records").arg(s.rows).arg(s.entries.size()),
             read);
    // A reply that is too long carries no records and no refusal.
    QVERIFY(!s.tooLong || (s.entries.isEmpty() && !s.refused));
}

void TestScheduleReplies::cells_data()
{
    QTest::addColumn<qint64>("start");
    QTest::addColumn<int>("duration");
    QTest::addColumn<QStringList>("cells");

    // Durations show as minutes:seconds, so 600 s gives "10:00", and the third cell is start plus
    // duration.
    QTest::newRow("ten minutes") << qint64(1056618000) << 600
                                 << QStringList{"Thu Jun 26 09:00:00 2003", "10:00",
                                                "Thu Jun 26 09:10:00 2003"};
    QTest::newRow("59 s") << qint64(1056618000) << 59
                          << QStringList{"Thu Jun 26 09:00:00 2003", "0:59",
                                         "Thu Jun 26 09:00:59 2003"};
    QTest::newRow("90 s") << qint64(1056618000) << 90
                          << QStringList{"Thu Jun 26 09:00:00 2003", "1:30",
                                         "Thu Jun 26 09:01:30 2003"};
    QTest::newRow("3600 s") << qint64(1056618000) << 3600
                            << QStringList{"Thu Jun 26 09:00:00 2003", "60:00",
                                           "Thu Jun 26 10:00:00 2003"};
    QTest::newRow("over midnight, one-digit day")
        << qint64(1057445400) << 1800
        << QStringList{"Sat Jul 5 22:50:00 2003", "30:00", "Sat Jul 5 23:20:00 2003"};
    // Second 0 is still a real date and is formatted normally.
    QTest::newRow("second 0") << qint64(0) << 0
                              << QStringList{"Thu Jan 1 00:00:00 1970", "0:00",
                                             "Thu Jan 1 00:00:00 1970"};
    // Minutes and seconds are each taken with their sign, so -90 gives -1 and -30, and the end
    // lies 90 s before the start.
    QTest::newRow("negative duration, as printf writes it")
        << qint64(1056618000) << -90
        << QStringList{"Thu Jun 26 09:00:00 2003", "-1:-30", "Thu Jun 26 08:58:30 2003"};
    // INT_MAX seconds is 35791394 minutes and 7 seconds; added to second 0, the end falls in
    // January 2038.
    QTest::newRow("largest duration")
        << qint64(0) << INT_MAX
        << QStringList{"Thu Jan 1 00:00:00 1970", "35791394:07", "Tue Jan 19 03:14:07 2038"};
    // A start that no date can represent gives empty date cells, while the duration cell is still
    // filled.
    QTest::newRow("start beyond any date")
        << std::numeric_limits<qint64>::max() << 60 << QStringList{"", "1:00", ""};
}

void TestScheduleReplies::cells()
{
    QFETCH(qint64, start);
    QFETCH(int, duration);
    // The braces build a ScheduleEntry from start and duration; QTEST compares the result with the
    // "cells" column.
    QTEST(scheduleCells({start, duration}), "cells");
}

void TestScheduleReplies::cellsFollowTheLocalClock()
{
    // The zone is switched for this single call only.
    qputenv("TZ", "EST5EDT");
    tzset();
    const QStringList cells = scheduleCells({1056618000, 600});
    // UTC is restored before the comparison, because a failing QCOMPARE returns at once and would
    // otherwise leave later tests in the wrong zone.
    qputenv("TZ", "UTC");
    tzset();
    // The same instant as 09:00 UTC, four hours earlier under daylight time.
    QCOMPARE(cells, (QStringList{"Thu Jun 26 05:00:00 2003", "10:00", "Thu Jun 26 05:10:00 2003"}));
}

void TestScheduleReplies::reservation_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("result");

    // A grant's first number is the wait and its second the length.
    QTest::newRow("grant") << QByteArray("+GRANTED 60 600\n") << "granted 60 600";
    // A negative wait is kept, meaning the start has already passed.
    QTest::newRow("grant, start passed") << QByteArray("+GRANTED -30 600") << "granted -30 600";
    // The first word may be of any length; only the two numbers after it are read.
    QTest::newRow("long first word")
        << QByteArray("+" + QByteArray(500, 'w') + " 5 60") << "granted 5 60";
    // Without both numbers, the grant carries no times.
    QTest::newRow("grant with one number") << QByteArray("+OK 60") << "granted";
    QTest::newRow("plus alone") << QByteArray("+") << "granted";
    // A first byte other than '+' still grants here; only a leading '-' gives a refusal kind.
    QTest::newRow("another first byte still grants") << QByteArray("OK 60 600") << "granted 60 600";
    // Both numbers saturate at the 32-bit int limits, one at each end.
    QTest::newRow("numbers beyond 32 bits")
        << QByteArray("+OK 99999999999 -99999999999") << "granted 2147483647 -2147483648";
    // "-C" and "-N" pick the overlap and not-authorized kinds by their second byte; any later text
    // is ignored.
    QTest::newRow("overlap") << QByteArray("-C") << "overlap";
    QTest::newRow("overlap word") << QByteArray("-CONFLICT 60 600\n") << "overlap";
    QTest::newRow("user refused") << QByteArray("-N") << "not authorized";
    QTest::newRow("user refused word") << QByteArray("-NO_AUTHORIZATION\n") << "not authorized";
    // Empty and whitespace-only replies are refusals with empty text.
    QTest::newRow("empty") << QByteArray() << "refused []";
    QTest::newRow("white space only") << QByteArray(" \r\n") << "refused []";
    // Refusal text is the first line, including its '-'.
    QTest::newRow("minus alone") << QByteArray("-") << "refused [-]";
    QTest::newRow("other refusal, first line")
        << QByteArray("-PAST_TIME\nsecond line") << "refused [-PAST_TIME]";
    // Only the upper-case letters select a kind.
    QTest::newRow("lower-case c is another refusal") << QByteArray("-c") << "refused [-c]";
    // The text is kept as it came, with no markup stripped or escaped.
    QTest::newRow("markup stays text") << QByteArray("-<b>busy</b>") << "refused [-<b>busy</b>]";
    // A zero byte first makes the reply read as empty.
    QTest::newRow("zero byte first") << QByteArray("\0-C", 3) << "refused []";
    // The zero byte ends the reply, so no times are read after "+OK".
    QTest::newRow("zero byte ends the grant") << QByteArray("+OK\0 60 600", 11) << "granted";
}

void TestScheduleReplies::reservation()
{
    QFETCH(QByteArray, reply);
    QFETCH(QString, result);
    QCOMPARE(summary(readTimedReservation(reply)), result);
}

void TestScheduleReplies::longRefusalIsCut()
{
    // A 5000-byte refusal is cut to 200 characters: the '-' plus 199 of the rest.
    const TimedReservation r = readTimedReservation("-" + QByteArray(5000, 'x'));
    QCOMPARE(r.kind, TimedReservation::Refused);
    QCOMPARE(r.text, "-" + QString(199, 'x'));
}

void TestScheduleReplies::seed_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("granted");
    QTest::addColumn<uint>("number");

    // The seed is read as hex starting at the fifth byte, right after "+OK ".
    QTest::newRow("seed from the fifth byte") << QByteArray("+OK 1f2e\n") << true << 0x1f2eu;
    // Byte four, the '1' after "OK", is skipped even though it is a digit; only "1f" is read.
    QTest::newRow("fifth byte, not the fourth") << QByteArray("+OK11f") << true << 0x1fu;
    // A reply that ends before the fifth byte still grants, with seed 0.
    QTest::newRow("too short") << QByteArray("+OK") << true << 0u;
    QTest::newRow("refused") << QByteArray("-NO_AUTHORIZATION") << false << 0u;
}

void TestScheduleReplies::seed()
{
    QFETCH(QByteArray, reply);
    const HexGrant g = readScheduleSeed(reply);
    QTEST(g.granted, "granted");
    // The cast matches the uint type of the "number" column.
    QTEST(uint(g.number), "number");
}

void TestScheduleReplies::randomRepliesNeverBreakTheReaders()
{
    // Replies made of the bytes that matter to the formats, in every order:
    // the readers end, stay inside the reply and keep their limits.
    static const char alphabet[] = "\n\r \t+-CN0123456789xO";
    // The fixed seed makes every failing reply reproducible.
    QRandomGenerator random(20261215);
    for (int round = 0; round < 20000; ++round) {
        QByteArray reply;
        // Replies are 0 to 63 bytes long.
        const int n = int(random.bounded(64));
        for (int i = 0; i < n; ++i)
            reply += alphabet[random.bounded(int(sizeof alphabet) - 1)];
        const QByteArray copy(reply.constData(), reply.size()); // exactly n bytes

        const Schedule s = readSchedule(copy);
        QCOMPARE(s.rows, int(reply.count('\n')));
        // A refused schedule holds no entries; any other holds one entry per row.
        QCOMPARE(s.entries.size(), s.refused ? 0 : s.rows);
        // A refusal needs a leading '-' and at least one line feed, since a record counts only
        // once its line feed has arrived.
        QCOMPARE(s.refused, s.rows > 0 && reply.startsWith('-'));
        for (const ScheduleEntry &e : s.entries)
            QCOMPARE(scheduleCells(e).size(), 3);

        const TimedReservation r = readTimedReservation(copy);
        // However the reply looks, the reservation text is never over 200 characters.
        QVERIFY(r.text.size() <= 200);
        // A leading '+' must always give a grant.
        if (reply.startsWith('+'))
            QCOMPARE(r.kind, TimedReservation::Granted);
    }
}

TAVRO_TEST_MAIN(TestScheduleReplies)
#include "tst_schedulereplies.moc"
