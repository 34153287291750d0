/*
 * Checks the readers of slide replies against fixed rows and against C `sscanf` on random bodies.
 * `readFiducials` reads eight integer coordinates and two sizes, and reports through a pointer how
 * many values it converted. `readSlideMarks` reads one record per line, carrying unread values
 * over from the record before. `truncateToPixel` turns a double into a bounded int. Several tests
 * build bodies with `QByteArray::fromRawData`, so the byte after a body is not a terminator, and
 * the readers must stop at the body's size.
 */
#include "testmain.h"
#include "views/slidereaders.h"

#include <cmath>
#include <cstdio>
#include <limits>

// Lets `FiducialValues` be a QTest data column.
Q_DECLARE_METATYPE(FiducialValues)

namespace {

// Reads the eight ints as four x, y pairs, so the list must hold at least eight entries. In the
// rows, the default size is what the reader's result shows when fewer than ten values convert,
// even when `previous` had another size.
FiducialValues values(std::initializer_list<int> ints, float widthMm = 75.67f,
                      float heightMm = 50.325f)
{
    FiducialValues v;
    const std::vector<int> n(ints);
    for (int i = 0; i < 4; ++i)
        v.fiducial[i] = QPoint(n[size_t(2 * i)], n[size_t(2 * i + 1)]);
    v.widthMm = widthMm;
    v.heightMm = heightMm;
    return v;
}

QByteArray show(const FiducialValues &v)
{
    QByteArray out;
    for (const QPoint &p : v.fiducial)
        out += QByteArray::number(p.x()) + ',' + QByteArray::number(p.y()) + ' ';
    // Nine significant digits tell any two floats apart, so sizes compare exactly.
    return out + QByteArray::number(v.widthMm, 'g', 9) + 'x' +
           QByteArray::number(v.heightMm, 'g', 9);
}

using Marks = QList<QPointF>;

Marks positions(const QList<CoordinateTriple> &list)
{
    Marks out;
    for (const CoordinateTriple &c : list) {
        // A point far outside any mark is put before each record whose z is not 0, so a written z
        // shows up as an extra point.
        if (c.z != 0)
            out << QPointF(-1e9, -1e9); // z is never touched
        out << QPointF(c.x, c.y);
    }
    return out;
}

// Lines of blanks and tabs, `bytes` bytes in all.
QByteArray repeatedBlank(int bytes)
{
    QByteArray out;
    // Appends four-byte groups only while they fit, so the size is `bytes` rounded down to a
    // multiple of 4, with one line per group.
    while (out.size() + 4 <= bytes)
        out += " \t \n";
    return out;
}

} // namespace

class TestSlideReaders : public QObject
{
    Q_OBJECT

private slots:
    void fiducials_data();
    void fiducials();
    void fiducialsStopAtEndOfBody();
    void marks_data();
    void marks();
    void marksStopAtEndOfBody();
    void marksSkipLongWords();
    void marksAcrossLongRuns_data();
    void marksAcrossLongRuns();
    void marksAgreeWithScanf();
    void truncation_data();
    void truncation();
};

// The reader converts up to ten values in order: eight integers, read as `strtol` with base 0
// does, then width and height as floats. It stops at the first failure and reports the count.
// Examples: "0310" is octal 200, "0X0b54" is 2900, "-010" is -8, "7e1" is 70 and ".4e2" is 40.
// Points not converted keep their previous values.
void TestSlideReaders::fiducials_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<FiducialValues>("previous");
    QTest::addColumn<FiducialValues>("expected");
    QTest::addColumn<int>("converted");

    const FiducialValues zero;
    const FiducialValues earlier = values({1, 2, 3, 4, 5, 6, 7, 8}, 11.0f, 12.0f);

    QTest::newRow("ten lines") << QByteArray("100\n200\n2900\n200\n100\n1800\n2900\n1800\n70\n40\n")
                               << zero
                               << values({100, 200, 2900, 200, 100, 1800, 2900, 1800}, 70, 40)
                               << 10;
    QTest::newRow("any white space")
        << QByteArray("  100 200\t2900\r\n200 100   1800\n\n2900 1800 70.5 40.25") << zero
        << values({100, 200, 2900, 200, 100, 1800, 2900, 1800}, 70.5f, 40.25f) << 10;
    QTest::newRow("hex, octal, signs")
        << QByteArray("0x64\n0310\n0X0b54\n-010\n+7\n0\n-0x1\n1800\n7e1\n.4e2\n") << zero
        << values({100, 200, 2900, -8, 7, 0, -1, 1800}, 70, 40) << 10;
    QTest::newRow("eight integers: default size")
        << QByteArray("100\n200\n2900\n200\n100\n1800\n2900\n1800\n") << earlier
        << values({100, 200, 2900, 200, 100, 1800, 2900, 1800}) << 8;
    QTest::newRow("nine values: default size")
        << QByteArray("100\n200\n2900\n200\n100\n1800\n2900\n1800\n70\n") << earlier
        << values({100, 200, 2900, 200, 100, 1800, 2900, 1800}) << 9;
    // "abc" fails as the fourth value, so only three convert, and the remaining points come from
    // `earlier`.
    QTest::newRow("stops at the first failure")
        << QByteArray("100\n200\n2900\nabc\n100\n1800\n2900\n1800\n70\n40\n") << earlier
        << values({100, 200, 2900, 4, 5, 6, 7, 8}) << 3;
    QTest::newRow("empty body keeps everything but the size")
        << QByteArray() << earlier << values({1, 2, 3, 4, 5, 6, 7, 8}) << 0;
    QTest::newRow("white space only") << QByteArray(" \n\n  ") << zero << zero << 0;
    QTest::newRow("text reply") << QByteArray("-nofile\n") << earlier
                                << values({1, 2, 3, 4, 5, 6, 7, 8}) << 0;
}

void TestSlideReaders::fiducials()
{
    QFETCH(QByteArray, body);
    QFETCH(FiducialValues, previous);
    QFETCH(FiducialValues, expected);
    QFETCH(int, converted);
    // Starts at -99, so a reader that never writes the count fails the comparison.
    int n = -99;
    const FiducialValues got = readFiducials(body, previous, &n);
    QCOMPARE(show(got), show(expected));
    QCOMPARE(n, converted);
}

void TestSlideReaders::fiducialsStopAtEndOfBody()
{
    // The body ends in the middle of "40"; the bytes after it are not the
    // body's and must not be read.
    static const char memory[] = "1 2 3 4 5 6 7 8 70 40 99";
    // The bytes right after the body are "0 99", so reading past its end would give a height of
    // 40.
    const QByteArray body =
        QByteArray::fromRawData(memory, int(sizeof("1 2 3 4 5 6 7 8 70 4") - 1));
    int n = 0;
    const FiducialValues got = readFiducials(body, FiducialValues(), &n);
    QCOMPARE(n, 10);
    QCOMPARE(got.widthMm, 70.0f);
    QCOMPARE(got.heightMm, 4.0f);
}

// Each line is read like `sscanf` "%*s %f %f": one word is skipped, then x and y are read, and
// white space, line feeds included, is crossed. Values not read keep those of the previous record,
// which starts at 0, 0. There is one record per line start.
void TestSlideReaders::marks_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<Marks>("expected");

    QTest::newRow("two marks") << QByteArray("a 350000 200000\nb 0 0\n")
                               << Marks{{350000, 200000}, {0, 0}};
    QTest::newRow("one number keeps y of the line before")
        << QByteArray("a 350000 200000\nb 125000\n") << Marks{{350000, 200000}, {125000, 200000}};
    QTest::newRow("no numbers keep both")
        << QByteArray("a 10 20\nb x 7\nc\n") << Marks{{10, 20}, {10, 20}, {10, 20}};
    QTest::newRow("zero before the first line") << QByteArray("a\nb 5\n") << Marks{{0, 0}, {5, 0}};
    QTest::newRow("empty body") << QByteArray() << Marks{};
    QTest::newRow("single line feed") << QByteArray("\n") << Marks{{0, 0}};
    // The empty line's reading skips its line feed, takes "b" as its word and reads 3 and 4.
    QTest::newRow("empty line reads the next one")
        << QByteArray("a 1 2\n\nb 3 4\n") << Marks{{1, 2}, {3, 4}, {3, 4}};
    QTest::newRow("empty last line repeats the line before")
        << QByteArray("a 1 2\n\n") << Marks{{1, 2}, {1, 2}};
    QTest::newRow("many empty lines")
        << QByteArray("\n\n\na 7 8\n") << Marks{{7, 8}, {7, 8}, {7, 8}, {7, 8}};
    QTest::newRow("last line without line feed")
        << QByteArray("a 1 2\nb 3.5 -4.25") << Marks{{1, 2}, {3.5, -4.25}};
    // The first line reads 125000 and crosses into "5" for y. The second line skips "5" as its
    // word, reads 6 as x, finds nothing for y and keeps 5.
    QTest::newRow("missing number read from the next line")
        << QByteArray("a 125000\n5 6\n") << Marks{{125000, 5}, {6, 5}};
    QTest::newRow("white space and exponents")
        << QByteArray("  a\t1e5   2.5e4\r\nb\t-0.5 +3\n") << Marks{{100000, 25000}, {-0.5, 3}};
    // "abc" stops the number 12 and then fails as y, so y stays 0.
    QTest::newRow("number with trailing text") << QByteArray("a 12abc 7\n") << Marks{{12, 0}};
}

void TestSlideReaders::marks()
{
    QFETCH(QByteArray, body);
    QFETCH(Marks, expected);
    QCOMPARE(positions(readSlideMarks(body)), expected);
}

void TestSlideReaders::marksStopAtEndOfBody()
{
    // The body ends after "b 3"; " 4" lies beyond it.
    static const char memory[] = "a 1 2\nb 3 4\n";
    const QByteArray body = QByteArray::fromRawData(memory, int(sizeof("a 1 2\nb 3") - 1));
    QCOMPARE(positions(readSlideMarks(body)), (Marks{{1, 2}, {3, 2}}));

    // A body cut inside a number converts only what lies inside it.
    static const char cut[] = "a 1 234567";
    // Six bytes end at "23", so "4567" is never read.
    QCOMPARE(positions(readSlideMarks(QByteArray::fromRawData(cut, 6))), (Marks{{1, 23}}));
}

void TestSlideReaders::marksSkipLongWords()
{
    // Words of 100000 and 200000 bytes must be skipped whole.
    const QByteArray word(100000, 'w');
    const QByteArray body = word + " 11 22\n" + word + word + "\t33 44\n";
    QCOMPARE(positions(readSlideMarks(body)), (Marks{{11, 22}, {33, 44}}));
}

void TestSlideReaders::marksAcrossLongRuns_data()
{
    // Runs of empty lines that every line in them reads across, each 256 KB:
    // the reading of one such line used to begin the crossing again.
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("lines");
    QTest::addColumn<QPointF>("first");
    QTest::addColumn<QPointF>("rest");

    const int run = 256 * 1024;
    const QByteArray feeds(run, '\n');
    // The first line and all the empty ones find the word b and no number.
    QTest::newRow("line feeds between two words")
        << QByteArray("a" + feeds + "b") << run + 1 << QPointF(0, 0) << QPointF(0, 0);
    // Every empty line reads the numbers of the last line.
    QTest::newRow("line feeds before the last mark")
        << QByteArray("a 1 2\n" + feeds + "b 3 4") << run + 2 << QPointF(1, 2) << QPointF(3, 4);
    // `repeatedBlank(run)` holds run / 4 lines; the line feed after "b 3 4" ends the body and
    // starts no record.
    QTest::newRow("blank lines") << QByteArray("a 1 2\n" + repeatedBlank(run) + "b 3 4\n")
                                 << run / 4 + 2 << QPointF(1, 2) << QPointF(3, 4);
    // The word after the run is long as well.
    QTest::newRow("line feeds before a long word") << QByteArray("a" + feeds + QByteArray(run, 'w'))
                                                   << run + 1 << QPointF(0, 0) << QPointF(0, 0);
    // The line feeds come after the last number of a line.
    QTest::newRow("line feeds after a number")
        << QByteArray("a 5" + feeds + "7 8") << run + 1 << QPointF(5, 7) << QPointF(8, 7);
}

void TestSlideReaders::marksAcrossLongRuns()
{
    QFETCH(QByteArray, body);
    QFETCH(int, lines);
    QFETCH(QPointF, first);
    QFETCH(QPointF, rest);
    const Marks got = positions(readSlideMarks(body));
    QCOMPARE(got.size(), lines);
    QCOMPARE(got.first(), first);
    // Every record after the first must equal `rest`.
    QCOMPARE(Marks(got.begin() + 1, got.end()), Marks(lines - 1, rest));
}

// The reading of a terminated body line by line with sscanf itself, the way
// the reader is meant to behave (safe here: the copy is terminated and the
// word is skipped, not stored).
QList<CoordinateTriple> scanfMarks(const QByteArray &body)
{
    // A copy made from data and size is terminated, so `sscanf` stops at the body's end.
    const QByteArray text(body.constData(), body.size());
    QList<CoordinateTriple> out;
    // One record carried across lines, so values a line does not read keep the earlier ones.
    CoordinateTriple record;
    qsizetype pos = 0;
    while (pos < text.size()) {
        std::sscanf(text.constData() + pos, "%*s %f %f", &record.x, &record.y);
        out << record;
        // The next line begins after the next line feed; a body without a final line feed ends
        // with its last line.
        const qsizetype feed = text.indexOf('\n', pos);
        pos = feed < 0 ? text.size() : feed + 1;
    }
    return out;
}

void TestSlideReaders::marksAgreeWithScanf()
{
    // Bodies made of words, numbers in many spellings, broken numbers, blank
    // and empty lines.
    static const char *const pieces[] = {"a", "mark_7", "12",  "-3.5", "+4e2", "1e", ".",
                                         "-", "0x1A",   "nan", "inf",  "7.",   ".5", "x9",
                                         " ", "\t",     "\n",  "\n",   "\r\n", "  ", "\n\n"};
    // A fixed linear congruential generator, so every run builds the same 2000 bodies; each call
    // returns bits 16 to 30 of the state.
    quint32 state = 12345;
    auto next = [&state] {
        state = state * 1103515245u + 12345u;
        return (state >> 16) & 0x7fff;
    };
    for (int round = 0; round < 2000; ++round) {
        QByteArray body;
        const int n = int(next() % 24);
        for (int i = 0; i < n; ++i) {
            body += pieces[next() % (sizeof(pieces) / sizeof(pieces[0]))];
            if (next() % 3)
                body += ' ';
        }
        const QList<CoordinateTriple> expected = scanfMarks(body);
        const QList<CoordinateTriple> got = readSlideMarks(body);
        QVERIFY2(got.size() == expected.size(), body.toPercentEncoding().constData());
        for (qsizetype i = 0; i < got.size(); ++i) {
            // NaN is unequal to itself, so two NaNs, as "nan" pieces produce, count as the same
            // value.
            const bool same =
                (got[i].x == expected[i].x ||
                 (std::isnan(got[i].x) && std::isnan(expected[i].x))) &&
                (got[i].y == expected[i].y || (std::isnan(got[i].y) && std::isnan(expected[i].y)));
            QVERIFY2(same, body.toPercentEncoding().constData());
        }
    }
}

// Truncation toward zero; NaN gives 0, and magnitudes are clamped to 2^30, with infinities
// included.
void TestSlideReaders::truncation_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<int>("expected");
    QTest::newRow("positive") << 3.99 << 3;
    QTest::newRow("negative toward zero") << -9.99 << -9;
    QTest::newRow("no number") << std::nan("") << 0;
    QTest::newRow("huge") << 1e300 << (1 << 30);
    QTest::newRow("minus infinity") << -std::numeric_limits<double>::infinity() << -(1 << 30);
    // 1073741823 is 2^30 - 1, the largest whole value below the bound.
    QTest::newRow("just inside") << 1073741823.5 << 1073741823;
}

void TestSlideReaders::truncation()
{
    QFETCH(double, value);
    QFETCH(int, expected);
    QCOMPARE(truncateToPixel(value), expected);
}

TAVRO_TEST_MAIN(TestSlideReaders)
#include "tst_slidereaders.moc"
