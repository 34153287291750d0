/*
 * Checks the readers of the server's text replies: the scope list with its banner and entries, the
 * control-window times, a hexadecimal grant, the reserve-now reply and the success text built from
 * it. Each data slot fills a table of replies and expected results, and its test slot reads one
 * row at a time through QFETCH or QTEST. The scope-list tests go from hand-written replies to
 * truncated ones, hostile 64 KB replies and randomly built well-formed lists, with summary
 * flattening each list into strings that can be compared. Other tests cut bodies short inside
 * longer memory with fromRawData, or feed random mixes of format bytes to every reader and check
 * its bounds and limits.
 */
#include "browser/browserreplies.h"
#include "testmain.h"

#include <QDateTime>
#include <QRandomGenerator>

#include <cstring>

// QtTest runs each X_data slot before its slot X, and runs X once for each row that the data slot
// added.
class TestBrowserReplies : public QObject
{
    Q_OBJECT

private slots:
    void scopeList_data();
    void scopeList();
    void scopeListNeverReadsPastTheEnd();
    void scopeListWorkIsBounded_data();
    void scopeListWorkIsBounded();
    void wellFormedListsReadWhole();
    void controlWindow_data();
    void controlWindow();
    void hexGrant_data();
    void hexGrant();
    void reserveNow_data();
    void reserveNow();
    void successText();
    void numbersStopAtEndOfBody();
    void randomRepliesNeverBreakTheReaders();
};

// Entries are written as "name|description|slide,slide|$" for comparison.
static QStringList summary(const ScopeList &list)
{
    QStringList out;
    // Slides are joined with commas, and the last field is '$' for a reservable entry and '#'
    // otherwise, so a failing comparison shows which field differs.
    for (const ScopeInfo &s : list.scopes)
        out << s.name + '|' + s.description + '|' + s.slides.join(',') + '|' +
                   (s.reservable ? '$' : '#');
    return out;
}

void TestBrowserReplies::scopeList_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("banner");
    QTest::addColumn<QStringList>("entries");

    // "Welcome" is the banner. '$' begins a reservable entry named "Scope A" whose description
    // runs up to '^', with slides s1 and s2 one to a line until a lone '^' line. '#' begins an
    // entry that is not reservable.
    QTest::newRow("example") << QByteArray("Welcome\n$Scope A\nText A^\ns1\ns2\n^\n#Scope B\nText "
                                           "B^\ns3\n^\n")
                             << "Welcome"
                             << QStringList{"Scope A|Text A|s1,s2|$", "Scope B|Text B|s3|#"};
    QTest::newRow("marker first, empty banner")
        << QByteArray("$A\nd^\nx\n^\n") << "" << QStringList{"A|d|x|$"};
    QTest::newRow("multi-line description") << QByteArray("Hi\n#M\nline one\nline two\n^\ns\n^\n")
                                            << "Hi" << QStringList{"M|line one\nline two\n|s|#"};
    // The slide line " -- *s1 x" gives s1: blanks and punctuation before the first word are
    // skipped and the rest of the line is dropped, as " y" is after s2.
    QTest::newRow("leading punctuation before the first slide")
        << QByteArray("B\n$M\nd^ -- *s1 x\n  s2 y\n^\n") << "B" << QStringList{"M|d|s1,s2|$"};
    // The banner is everything before the first marker less its last byte, which here is the
    // trailing newline; with no marker there are no entries.
    QTest::newRow("no marker: all banner less its last byte")
        << QByteArray("Server down\n") << "Server down" << QStringList{};
    QTest::newRow("empty reply") << QByteArray() << "" << QStringList{};
    QTest::newRow("entry without slides keeps the next entry")
        << QByteArray("B\n$Empty\nnothing here^\n^\n#Next\ntext^\nn1\n^\n") << "B"
        << QStringList{"Empty|nothing here||$", "Next|text|n1|#"};
    // An entry cut off in its description is still kept, with the text read so far and no slides.
    QTest::newRow("truncated in the description")
        << QByteArray("B\n$A\nd^\na1\n^\n#Cut\npartial desc") << "B"
        << QStringList{"A|d|a1|$", "Cut|partial desc||#"};
    QTest::newRow("truncated in the name") << QByteArray("B\n#Na") << "B" << QStringList{"Na|||#"};
    QTest::newRow("truncated in the slides")
        << QByteArray("B\n$A\nd^\ns1\ns2") << "B" << QStringList{"A|d|s1,s2|$"};
    QTest::newRow("missing closing line: the next entry ends the slides")
        << QByteArray("B\n$A\nd^\ns1\n#Next\ntext^\nn1\n^\n") << "B"
        << QStringList{"A|d|s1|$", "Next|text|n1|#"};
    // Each empty line takes the word of the next line that has one, so two empty lines and "  s2
    // x" give s2 three times.
    QTest::newRow("empty lines run on into the next slide")
        << QByteArray("B\n$A\nd^\ns1\n\n\n  s2 x\n^\n") << "B" << QStringList{"A|d|s1,s2,s2,s2|$"};
    // Only '\n' ends a line, so '\r' stays at the end of the banner and of the name, while the
    // slide word stops before it.
    QTest::newRow("carriage return stays in the name")
        << QByteArray("B\r\n$A\r\nd^\r\ns1\r\n^\r\n") << "B\r" << QStringList{"A\r|d|s1|$"};
}

void TestBrowserReplies::scopeList()
{
    QFETCH(QByteArray, reply);
    QFETCH(QString, banner);
    QFETCH(QStringList, entries);
    const ScopeList list = readScopeList(reply);
    QCOMPARE(list.banner, banner);
    QCOMPARE(summary(list), entries);
}

void TestBrowserReplies::scopeListNeverReadsPastTheEnd()
{
    // Names and slide words are cut to 79 bytes, however long they are.
    const QByteArray longName(80, 'n');
    // 80 bytes is one past the limit and 5000 far past it; both come back as 79 bytes, and the
    // next slide still follows.
    const QByteArray longSlide(5000, 's');
    const ScopeList list = readScopeList("B\n$" + longName + "\nd^\n" + longSlide + "\nshort\n^\n");
    QCOMPARE(list.scopes.size(), 1);
    QCOMPARE(list.scopes[0].name, QString(79, 'n'));
    QCOMPARE(list.scopes[0].slides, (QStringList{QString(79, 's'), "short"}));

    // Every prefix of a reply reads without running past its end (the
    // sanitizers and valgrind catch a stray read).
    const QByteArray whole("Welcome\n$Scope A\nText A^\ns1\ns2\n^\n#Scope B\nText B^\ns3\n^\n");
    // n runs from 0 to the full size inclusive, so the empty reply and the whole one are read too;
    // the whole reply has only two markers.
    for (int n = 0; n <= whole.size(); ++n) {
        const QByteArray prefix(whole.constData(), n); // a copy of exactly n bytes
        const ScopeList part = readScopeList(prefix);
        QVERIFY(part.scopes.size() <= 2);
    }
}

// Repeats a line until the reply holds `bytes` bytes.
static QByteArray repeated(const QByteArray &line, int bytes)
{
    QByteArray out;
    // Only whole lines are added, so the result may fall short of bytes by less than one line;
    // with a 4-byte line and 65536 bytes it is exactly 16384 lines.
    while (out.size() + line.size() <= bytes)
        out += line;
    return out;
}

void TestBrowserReplies::scopeListWorkIsBounded_data()
{
    // Replies that break the list's rules in ways that made the reader
    // re-read the rest of the reply for every entry or every line. 64 KB each.
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<int>("entries"); // -1: whatever the reading gives
    // Checked only when entries is not -1.
    QTest::addColumn<int>("slides");

    const int size = 64 * 1024;
    // Every line a new entry, and the slide lists never closed: each entry
    // has one slide, ended by the next entry's line.
    QTest::newRow("marker lines") << repeated("$x^\n", size) << 5462 << 5461;
    // A marker inside every slide line, so that every line begins an entry
    // whose slides run to the end of the reply.
    QTest::newRow("marker in every slide line") << repeated("a$^\n", size) << -1 << -1;
    QTest::newRow("long slide lines with markers")
        << repeated("a$^" + QByteArray(200, 'w') + "\n", size) << -1 << -1;
    // Empty lines read the word of the next line that has one: one slide
    // each, as the format has it.
    QTest::newRow("empty lines before a slide")
        << QByteArray("B\n$A\nd^\ns\n" + QByteArray(size, '\n') + "w\n^\n") << 1 << size + 2;
    // Every four bytes hold both markers and a '^' but never a line end.
    QTest::newRow("no line ends") << repeated("$#^a", size) << -1 << -1;
}

void TestBrowserReplies::scopeListWorkIsBounded()
{
    QFETCH(QByteArray, reply);
    QFETCH(int, entries);
    QFETCH(int, slides);
    const ScopeList list = readScopeList(reply);
    // What the list holds, counting each slide as one more character: it
    // stays within a few times the reply, however the reply is made.
    qint64 held = list.banner.size();
    // The slide total is compared with the table only for rows that give exact counts.
    qint64 slidesRead = 0;
    for (const ScopeInfo &s : list.scopes) {
        held += s.name.size() + s.description.size();
        for (const QString &slide : s.slides)
            held += slide.size() + 1;
        slidesRead += s.slides.size();
    }
    // The bound is ten times the reply's bytes; on failure the message prints what was held.
    QVERIFY2(held <= 10 * qint64(reply.size()), QByteArray::number(held).constData());
    // Each entry needs a '$' or '#' byte of its own, so entries can never outnumber those bytes.
    QVERIFY(list.scopes.size() <= reply.count('$') + reply.count('#'));
    if (entries >= 0) {
        QCOMPARE(list.scopes.size(), entries);
        QCOMPARE(slidesRead, qint64(slides));
    }
}

void TestBrowserReplies::wellFormedListsReadWhole()
{
    // Lists made by the rules the server keeps, from a few entries to many
    // with tiny slides (the most work for each byte): every entry comes back
    // exactly as it was written.
    QRandomGenerator random(20261215);
    // strlen leaves out the terminating null, so only characters of the set are picked.
    auto pick = [&random](const char *set) { return set[random.bounded(int(std::strlen(set)))]; };
    // One character from first, then 0 to maxLength - 1 from rest: with 78 the text stays under
    // the 79-byte cut.
    auto text = [&](const char *first, const char *rest, int maxLength) {
        QByteArray out(1, pick(first));
        const int n = int(random.bounded(maxLength));
        for (int i = 0; i < n; ++i)
            out += pick(rest);
        return out;
    };
    const char *alnum = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    // Slide characters have no blank, marker, '^' or line end, so each slide is one whole word;
    // names may hold markers and '^' but no line end, and descriptions may hold line ends but no
    // '^'.
    const char *word = "abcXYZ019_.-+()";
    const char *line = "ab cd#$^!. 19\t";
    const char *desc = "ab cd#$!. 19\n\t<>";

    for (int round = 0; round < 300; ++round) {
        // Rounds 0, 50, 100, 150, 200 and 250 build 2000 entries, each named "n" with an empty
        // description and 30 one-character slides.
        const bool many = round % 50 == 0;
        const int entries = many ? 2000 : int(random.bounded(1, 8));
        // The banner's characters include no marker, so it ends at the first entry; its added '\n'
        // is the byte the reader drops.
        const QByteArray banner = text(alnum, "ab cd^!. 19\n", 40);
        QByteArray reply = banner + '\n';
        QStringList expected;
        for (int e = 0; e < entries; ++e) {
            const bool reservable = random.bounded(2);
            const QByteArray name = many ? QByteArray("n") : text(line, line, 78);
            const QByteArray description = many ? QByteArray() : text(desc, desc, 120);
            QByteArrayList slides;
            const int count = many ? 30 : int(random.bounded(1, 6));
            for (int i = 0; i < count; ++i)
                slides << (many ? QByteArray(1, pick(alnum)) : text(alnum, word, 78));
            reply += (reservable ? '$' : '#') + name + '\n' + description + '^';
            // Up to two dashes after the '^', which the reader must skip before the first slide.
            if (!many)
                reply += QByteArray(int(random.bounded(3)), '-');
            reply += '\n';
            // Slides after the first may be indented by two blanks, which the reader must skip.
            for (int i = 0; i < count; ++i)
                reply += (i > 0 && random.bounded(2) ? QByteArray("  ") : QByteArray()) +
                         slides[i] + '\n';
            reply += "^\n";
            // The expected entry is built from the same bytes, read as Latin-1, in summary's
            // format.
            expected << QString::fromLatin1(name + '|' + description + '|' + slides.join(',') +
                                            '|' + (reservable ? '$' : '#'));
        }
        const ScopeList list = readScopeList(reply);
        QCOMPARE(list.banner, QString::fromLatin1(banner));
        QCOMPARE(summary(list), expected);
    }
}

void TestBrowserReplies::controlWindow_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<int>("kind");
    QTest::addColumn<long>("offset");
    QTest::addColumn<long>("length");

    // An offset below zero is kept as it is.
    QTest::newRow("begun") << QByteArray("-60 600") << int(ControlWindowReply::Times) << -60L
                           << 600L;
    QTest::newRow("ahead, line end")
        << QByteArray("120 600\n") << int(ControlWindowReply::Times) << 120L << 600L;
    // Blanks and a line end before or between the numbers are skipped.
    QTest::newRow("leading blanks")
        << QByteArray("  0\n600") << int(ControlWindowReply::Times) << 0L << 600L;
    QTest::newRow("none") << QByteArray("*") << int(ControlWindowReply::NoReservation) << 0L << 0L;
    QTest::newRow("refusal") << QByteArray("-NO_AUTHORIZATION")
                             << int(ControlWindowReply::Unreadable) << 0L << 0L;
    // A single number is not enough; the offset column is ignored for rows that are not Times.
    QTest::newRow("one number") << QByteArray("120") << int(ControlWindowReply::Unreadable) << 120L
                                << 0L;
    QTest::newRow("error page") << QByteArray("<html>oops</html>")
                                << int(ControlWindowReply::Unreadable) << 0L << 0L;
    QTest::newRow("empty") << QByteArray() << int(ControlWindowReply::Unreadable) << 0L << 0L;
}

void TestBrowserReplies::controlWindow()
{
    QFETCH(QByteArray, reply);
    QFETCH(int, kind);
    const ControlWindowReply r = readControlWindow(reply);
    QCOMPARE(int(r.kind), kind);
    // Offset and length are fetched only for Times rows.
    if (kind == ControlWindowReply::Times) {
        QFETCH(long, offset);
        QFETCH(long, length);
        QCOMPARE(r.offset, offset);
        QCOMPARE(r.length, length);
    }
}

void TestBrowserReplies::hexGrant_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<int>("offset");
    QTest::addColumn<bool>("granted");
    QTest::addColumn<bool>("hasNumber");
    QTest::addColumn<uint>("number");

    QTest::newRow("sticket") << QByteArray("+OK 1f2e") << 4 << true << true << 0x1f2eu;
    // Offset 3 is the first byte after "OK", so the digits may follow it with no blank.
    QTest::newRow("ticket at the fourth byte") << QByteArray("+OK1f") << 3 << true << true << 31u;
    // The blank at offset 3 is skipped before the digits.
    QTest::newRow("blank before the digits") << QByteArray("+OK 1f") << 3 << true << true << 31u;
    QTest::newRow("0x prefix") << QByteArray("+OK 0xff") << 4 << true << true << 255u;
    QTest::newRow("largest") << QByteArray("+OK ffffffff") << 4 << true << true << 0xffffffffu;
    // A reply no longer than the offset is granted but has no number.
    QTest::newRow("too short") << QByteArray("+OK") << 4 << true << false << 0u;
    QTest::newRow("no digits") << QByteArray("+OK zz") << 4 << true << false << 0u;
    QTest::newRow("refused") << QByteArray("-NO_AUTHORIZATION") << 4 << false << false << 0u;
    QTest::newRow("empty") << QByteArray() << 4 << false << false << 0u;
}

void TestBrowserReplies::hexGrant()
{
    QFETCH(QByteArray, reply);
    QFETCH(int, offset);
    const HexGrant g = readHexGrant(reply, offset);
    QTEST(g.granted, "granted");
    QTEST(g.hasNumber, "hasNumber");
    QTEST(uint(g.number), "number");
}

void TestBrowserReplies::reserveNow_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("granted");
    QTest::addColumn<int>("seconds");
    QTest::addColumn<long>("nextStart");

    // The first word after '+' is skipped whatever it says; then come the seconds and the next
    // start.
    QTest::newRow("grant") << QByteArray("+GRANTED 1800 -1") << true << 1800 << -1L;
    QTest::newRow("grant with next")
        << QByteArray("+OK 75 1700000000\n") << true << 75 << 1700000000L;
    // A first word of 300 bytes is still skipped as a whole.
    QTest::newRow("long first word")
        << QByteArray("+" + QByteArray(300, 'w') + " 60 5") << true << 60 << 5L;
    // With no numbers the seconds default to 120 and the next start to 0.
    QTest::newRow("plus alone: defaults") << QByteArray("+") << true << 120 << 0L;
    QTest::newRow("seconds only") << QByteArray("+OK 90") << true << 90 << 0L;
    // A refusal keeps those same defaults.
    QTest::newRow("refused") << QByteArray("-TOO_SOON") << false << 120 << 0L;
    QTest::newRow("empty") << QByteArray() << false << 120 << 0L;
}

void TestBrowserReplies::reserveNow()
{
    QFETCH(QByteArray, reply);
    const ReserveNowReply r = readReserveNow(reply);
    QTEST(r.granted, "granted");
    QTEST(r.seconds, "seconds");
    QTEST(r.nextStart, "nextStart");
}

void TestBrowserReplies::successText()
{
    ReserveNowReply r;
    r.granted = true;
    r.seconds = 1800;
    r.nextStart = -1;
    QCOMPARE(reserveNowSuccessText(r),
             QString("Your cotrol time: 30 mins  0 secs\nNext reserved time: <none>\nFor more "
                     "control time, use the \"Scheduling...\" button."));
    // 75 seconds is 1 minute 15 seconds; a next start of 0 is shown as the epoch in local time
    // through Qt::TextDate.
    r.seconds = 75;
    r.nextStart = 0;
    QCOMPARE(reserveNowSuccessText(r),
             QString("Your cotrol time:  1 mins 15 secs\nNext reserved time: ") +
                 QDateTime::fromSecsSinceEpoch(0).toString(Qt::TextDate) +
                 "\nFor more control time, use the \"Scheduling...\" button.");
}

void TestBrowserReplies::numbersStopAtEndOfBody()
{
    // Each body ends inside the memory it is made from; the bytes after it are
    // not the reply's and must not be read as more digits.
    static const char times[] = "120 600";
    // Only "120" is in the body, so the " 600" after it in memory must not make a second number.
    QCOMPARE(int(readControlWindow(QByteArray::fromRawData(times, 3)).kind),
             int(ControlWindowReply::Unreadable));
    // The body "120 6" ends inside the second number, giving a length of 6 and not 600.
    const ControlWindowReply cut = readControlWindow(QByteArray::fromRawData(times, 5));
    QCOMPARE(int(cut.kind), int(ControlWindowReply::Times));
    QCOMPARE(cut.length, 6L);

    static const char grant[] = "+OK 1f2e";
    // The body "+OK 1f" ends before "2e", so the number is 0x1f.
    QCOMPARE(uint(readHexGrant(QByteArray::fromRawData(grant, 6), 4).number), 0x1fu);
    // The body "+OK" is no longer than the offset, so no digits are read.
    QVERIFY(!readHexGrant(QByteArray::fromRawData(grant, 4), 4).hasNumber);

    static const char reserved[] = "+OK 75 1700";
    // The body "+OK 75 1" gives a next start of 1, not 1700.
    const ReserveNowReply r = readReserveNow(QByteArray::fromRawData(reserved, 8));
    QCOMPARE(r.seconds, 75);
    QCOMPARE(r.nextStart, 1L);
    // The body "+OK 7" gives 7 seconds.
    QCOMPARE(readReserveNow(QByteArray::fromRawData(reserved, 5)).seconds, 7);
}

void TestBrowserReplies::randomRepliesNeverBreakTheReaders()
{
    // Replies made of the bytes that matter to the formats, in every order:
    // the readers end, stay inside the reply and keep their limits.
    static const char alphabet[] = "$#^\n\r \t+-*0123456789abcdefxXOK";
    QRandomGenerator random(20261214);
    for (int round = 0; round < 20000; ++round) {
        QByteArray reply;
        const int n = int(random.bounded(64));
        for (int i = 0; i < n; ++i)
            reply += alphabet[random.bounded(int(sizeof alphabet) - 1)];
        const ScopeList list = readScopeList(reply);
        QVERIFY(list.scopes.size() <= reply.count('$') + reply.count('#'));
        for (const ScopeInfo &s : list.scopes) {
            QVERIFY(s.name.size() <= 79);
            for (const QString &slide : s.slides)
                QVERIFY(slide.size() <= 79 && !slide.isEmpty());
        }
        // Only that these return matters here; their results are not checked.
        readControlWindow(reply);
        readHexGrant(reply, 4);
        const ReserveNowReply r = readReserveNow(reply);
        // Granted exactly when the reply begins with '+', even when no numbers follow.
        QCOMPARE(r.granted, reply.startsWith('+'));
    }
}

TAVRO_TEST_MAIN(TestBrowserReplies)
#include "tst_browserreplies.moc"
