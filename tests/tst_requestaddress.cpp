/*
 * Table-driven checks of the request address helpers: percentEncode on single values,
 * RequestAddress built step by step from a host and a path, and removeDotSegments on paths.
 * build() splits each step string into a kind, a name and the rest and calls the matching builder
 * method, so each data row describes a whole chain of calls, and both toString() and the QString
 * conversion must give the expected address. The rows expect letters, digits and -._~ to pass
 * while the other tested characters become UTF-8 bytes in upper-case hex, and the first parameter
 * to join with ? and later ones with &, unless the path already ends in ? or &.
 */
#include "net/requestaddress.h"
#include "testmain.h"

#include <climits>

// Each private slot is a QtTest case; each _data slot fills the rows its namesake reads.
class TestRequestAddress : public QObject
{
    Q_OBJECT

private slots:
    void percentEncode_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("encoded");
        // A null string encodes to an empty result, which QCOMPARE takes as equal to the null
        // expected value.
        QTest::newRow("empty") << QString() << QString();
        QTest::newRow("letters, digits and -._~ pass")
            << QStringLiteral("AZaz09-._~") << QStringLiteral("AZaz09-._~");
        QTest::newRow("blank") << QStringLiteral("a b") << QStringLiteral("a%20b");
        QTest::newRow("ampersand") << QStringLiteral("R&D") << QStringLiteral("R%26D");
        QTest::newRow("equals") << QStringLiteral("a=b") << QStringLiteral("a%3Db");
        QTest::newRow("slash") << QStringLiteral("a/b") << QStringLiteral("a%2Fb");
        QTest::newRow("question mark") << QStringLiteral("a?b") << QStringLiteral("a%3Fb");
        // A plus sign is encoded too, so it cannot be taken for an encoded blank.
        QTest::newRow("plus") << QStringLiteral("a+b") << QStringLiteral("a%2Bb");
        // The percent sign itself becomes %25, so text that already looks encoded is encoded again
        // rather than passed through.
        QTest::newRow("percent") << QStringLiteral("100%") << QStringLiteral("100%25");
        QTest::newRow("hash") << QStringLiteral("#1") << QStringLiteral("%231");
        // Non-ASCII characters are encoded byte by byte from UTF-8, with upper-case hex digits.
        QTest::newRow("e acute as UTF-8")
            << QStringLiteral("caf\u00e9") << QStringLiteral("caf%C3%A9");
        QTest::newRow("three-byte character")
            << QStringLiteral("\u65e5") << QStringLiteral("%E6%97%A5");
        // Built with fromUtf8 from four bytes, the string holds a surrogate pair; the result is
        // the four UTF-8 bytes, not the two UTF-16 units.
        QTest::newRow("character outside the BMP")
            << QString::fromUtf8("\xf0\x9f\x94\xac") << QStringLiteral("%F0%9F%94%AC");
        // Line feed, tab and DEL (7F) are encoded, not dropped.
        QTest::newRow("control characters")
            << QStringLiteral("a\nb\tc\u007f") << QStringLiteral("a%0Ab%09c%7F");
        QTest::newRow("quotes and brackets")
            << QStringLiteral("\"<'>[]{}") << QStringLiteral("%22%3C%27%3E%5B%5D%7B%7D");
    }

    void percentEncode()
    {
        QFETCH(QString, value);
        QFETCH(QString, encoded);
        QCOMPARE(::percentEncode(value), encoded);
    }

    // Steps: "v name value" (encoded value), "r name text" (as it is),
    // "n name number", "a text" (appended as it is).
    void build_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QString>("address");

        QTest::newRow("plain path") << QStringLiteral("/small_slides/a%20b.jpg") << QStringList()
                                    << QStringLiteral("http://h:8080/small_slides/a%20b.jpg");
        // Traced: r f cwt adds ?f=cwt, v s Scope 1 adds &s=Scope%201, n t 5 adds &t=5.
        QTest::newRow("first parameter gets ?, later ones &")
            << QStringLiteral("/cgi-bin/rcgate") << QStringList{"r f cwt", "v s Scope 1", "n t 5"}
            << QStringLiteral("http://h:8080/cgi-bin/rcgate?f=cwt&s=Scope%201&t=5");
        // A path ending in & takes the first parameter with no separator of its own; the next row
        // expects the same for a path ending in ?.
        QTest::newRow("prefix ending in &")
            << QStringLiteral("/cgi-bin/rcgate?l=jo&s=Scope%201&")
            << QStringList{"r f m", "n x 120000", "n y -3", "n z 0"}
            << QStringLiteral(
                   "http://h:8080/cgi-bin/rcgate?l=jo&s=Scope%201&f=m&x=120000&y=-3&z=0");
        QTest::newRow("prefix ending in ?")
            << QStringLiteral("/cgi-bin/rcgate?") << QStringList{"r f i"}
            << QStringLiteral("http://h:8080/cgi-bin/rcgate?f=i");
        QTest::newRow("prefix with a parameter")
            << QStringLiteral("/cgi-bin/rcgate?f=i") << QStringList{"n a 1"}
            << QStringLiteral("http://h:8080/cgi-bin/rcgate?f=i&a=1");
        // A raw value is copied unencoded, so 7f&rndsd=3f stays two parameters, while the v value
        // beside it is encoded.
        QTest::newRow("first token stays two parameters")
            << QStringLiteral("/cgi-bin/rcgate")
            << QStringList{"r f checkauth", "v l jo bé", "r auth 7f&rndsd=3f"}
            << QStringLiteral("http://h:8080/cgi-bin/rcgate?f=checkauth&l=jo%20b%C3%A9"
                              "&auth=7f&rndsd=3f");
        // In the step v j the rest after the name is empty, giving j= with nothing after it.
        QTest::newRow("values that look like separators")
            << QStringLiteral("/cgi-bin/rcgate") << QStringList{"v s a&b=c?d/e", "v j "}
            << QStringLiteral("http://h:8080/cgi-bin/rcgate?s=a%26b%3Dc%3Fd%2Fe&j=");
        // The extremes of a 32-bit int, written in decimal.
        QTest::newRow("numbers as they are")
            << QStringLiteral("/cgi-bin/rcgate")
            << QStringList{"n a 0", "n b -1", "n c 2147483647", "n d -2147483648"}
            << QStringLiteral("http://h:8080/cgi-bin/rcgate?a=0&b=-1&c=2147483647&d=-2147483648");
        // The a step appends everything after its first blank; with an empty path the appended
        // text supplies both the path and the leading l=jo&.
        QTest::newRow("appended prefix, then parameters")
            << QStringLiteral("") << QStringList{"a /cgi-bin/rcgate?l=jo&", "r f w", "r auth 1a2b"}
            << QStringLiteral("http://h:8080/cgi-bin/rcgate?l=jo&f=w&auth=1a2b");
    }

    void build()
    {
        QFETCH(QString, path);
        QFETCH(QStringList, steps);
        QFETCH(QString, address);

        RequestAddress built(QStringLiteral("h:8080"), path);
        for (const QString &step : steps) {
            // Fields are split on single blanks; rest runs from the third field to the end, so a
            // value may hold blanks, as in Scope 1.
            const QString kind = step.section(' ', 0, 0);
            const QByteArray name = step.section(' ', 1, 1).toLatin1();
            const QString rest = step.section(' ', 2);
            // For n, toLong picks the long overload; it gives 0 for text that is no number.
            if (kind == QLatin1String("v"))
                built.value(name.constData(), rest);
            else if (kind == QLatin1String("r"))
                built.raw(name.constData(), rest);
            else if (kind == QLatin1String("n"))
                built.raw(name.constData(), rest.toLong());
            else
                built.append(step.section(' ', 1));
        }
        QCOMPARE(built.toString(), address);
        // The QString conversion must give the same text as toString().
        QCOMPARE(QString(built), address);
    }

    void removeDotSegments_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QByteArray>("resolved");
        QTest::newRow("no dot segments") << QByteArray("/a/b.jpg") << QByteArray("/a/b.jpg");
        QTest::newRow("empty") << QByteArray() << QByteArray();
        QTest::newRow(". then ..") << QByteArray("/a/./b/../c") << QByteArray("/a/c");
        // The .. removes the empty segment between the two slashes, not b: /a/b//../c becomes
        // /a/b/c.
        QTest::newRow(".. after an empty segment")
            << QByteArray("/a/b//../c") << QByteArray("/a/b/c");
        // Here the .. removes b and keeps the empty segment, giving /a//c.
        QTest::newRow("empty segment before ..") << QByteArray("/a//b/../c") << QByteArray("/a//c");
        QTest::newRow("two levels up") << QByteArray("/a/b/c/./../../g") << QByteArray("/a/g");
        QTest::newRow("relative path") << QByteArray("mid/content=5/../6") << QByteArray("mid/6");
        // .. segments above the root stop at the root rather than failing.
        QTest::newRow("above the root") << QByteArray("/a/../../../g") << QByteArray("/g");
        QTest::newRow("/.") << QByteArray("/.") << QByteArray("/");
        QTest::newRow("/..") << QByteArray("/..") << QByteArray("/");
        QTest::newRow("/../..") << QByteArray("/../..") << QByteArray("/");
        // A trailing . or .. leaves the path ending in a slash.
        QTest::newRow("trailing .") << QByteArray("/a/.") << QByteArray("/a/");
        QTest::newRow("trailing ..") << QByteArray("/a/b/..") << QByteArray("/a/");
        QTest::newRow("dots inside a name")
            << QByteArray("/..a/b../.../c.d") << QByteArray("/..a/b../.../c.d");
        // %2F is not decoded, so ..%2F..%2Fx stays one ordinary segment.
        QTest::newRow("encoded slashes are no separators")
            << QByteArray("/whole_slides/..%2F..%2Fx") << QByteArray("/whole_slides/..%2F..%2Fx");
    }

    void removeDotSegments()
    {
        QFETCH(QByteArray, path);
        QFETCH(QByteArray, resolved);
        QCOMPARE(::removeDotSegments(path), resolved);
    }

    // The long overload takes every integer type without a cast.
    void integerArguments()
    {
        const int i = -7;
        // Above the range of a 32-bit int, yet expected as 4000000000.
        const unsigned u = 4000000000u;
        const long l = LONG_MIN;
        const QString address = RequestAddress(QStringLiteral("h"), QStringLiteral("/p"))
                                    .raw("i", i)
                                    .raw("u", u)
                                    .raw("l", l);
        // LONG_MIN depends on the width of long, so the expected text is made with
        // QString::number.
        QCOMPARE(address, QStringLiteral("http://h/p?i=-7&u=4000000000&l=") + QString::number(l));
    }
};

TAVRO_TEST_MAIN(TestRequestAddress)
#include "tst_requestaddress.moc"
