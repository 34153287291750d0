#include <QImage>
#include <QSignalSpy>

#include <cstdio>
#include <memory>

#include "browser/schedulereplies.h"
#include "net/auth.h"
#include "net/clock.h"
#include "net/myhttp.h"
#include "net/requestaddress.h"
#include "simdata.h"
#include "simhttpserver.h"
#include "testmain.h"
#include "velorasim.h"

namespace {

constexpr qint64 T0 = 1700000000;

// Two microscopes, one of them not reservable at once, and three accounts; a
// login with blanks, '&' and '+' and a password with an accented letter.
SimData::Data fixture()
{
    SimData::Data d;
    d.banner = QStringLiteral("Test banner");
    d.accounts = {
        {QStringLiteral("demo"), QStringLiteral("velora"), {}},
        {QStringLiteral("ann & bob+co smith"), QStringLiteral("p&ss w\u00f6rd"), {}},
        {QStringLiteral("other"), QStringLiteral("x"), {}},
    };
    d.scopes = {
        {QStringLiteral("Scope A"),
         QStringLiteral("two\nlines"),
         true,
         {QStringLiteral("s1"), QStringLiteral("s2")}},
        {QStringLiteral("Booked"), QStringLiteral("d"), false, {QStringLiteral("s3")}},
    };
    return d;
}

QByteArray target(const QString &code, const QList<QPair<QString, QString>> &values,
                  const QString &token = QString())
{
    QString t = QStringLiteral("/cgi-bin/rcgate?f=") + code;
    for (const auto &v : values)
        t += QLatin1Char('&') + v.first + QLatin1Char('=') + percentEncode(v.second);
    if (!token.isNull())
        t += QStringLiteral("&auth=") + token;
    return t.toLatin1();
}

QByteArray sticket(VeloraSim &sim, const QString &login, const QString &scope)
{
    return sim.reply(target(QStringLiteral("sticket"), {{"s", scope}, {"l", login}})).body;
}

QByteArray schdnow(VeloraSim &sim, const QString &login, const QString &scope, const QString &token)
{
    return sim.reply(target(QStringLiteral("schdnow"), {{"s", scope}, {"l", login}}, token)).body;
}

QByteArray cwt(VeloraSim &sim, const QString &login, const QString &scope)
{
    return sim.reply(target(QStringLiteral("cwt"), {{"l", login}, {"s", scope}})).body;
}

QByteArray getschd(VeloraSim &sim, const QString &scope)
{
    return sim.reply(target(QStringLiteral("getschd"), {{"s", scope}})).body;
}

QByteArray schdt(VeloraSim &sim, const QString &login, const QString &scope, const QString &date,
                 const QString &window, const QString &token)
{
    return sim
        .reply(target(QStringLiteral("schdt"),
                      {{"s", scope}, {"date", date}, {"win", window}, {"l", login}}, token))
        .body;
}

// Sets up an Auth as the client does after f=sticket: the seed is read with
// "%x" from the reply's fifth byte.
void takeSeed(Auth &auth, const QString &password, const QByteArray &reply)
{
    auth.setKey(password);
    unsigned seed = 0;
    QCOMPARE(reply.left(1), QByteArray("+"));
    QCOMPARE(std::sscanf(reply.constData() + 4, "%x", &seed), 1);
    auth.setSeed(seed);
}

QByteArray granted(qint64 seconds, qint64 next)
{
    return "+GRANTED " + QByteArray::number(seconds) + ' ' + QByteArray::number(next) + '\n';
}

} // namespace

class TestVeloraSim : public QObject
{
    Q_OBJECT

private slots:
    void init() { Clock::setNowForTesting(T0); }
    void cleanup() { Clock::setNowForTesting(-1); }

    void bundledDataLoads()
    {
        SimData::Data d;
        QString error;
        QVERIFY2(SimData::parse(SimData::bundled(), &d, &error), qPrintable(error));
        bool demo = false;
        for (const SimData::Account &a : d.accounts)
            demo = demo || (a.login == "demo" && a.password == "velora");
        QVERIFY(demo);
        QVERIFY(d.accounts.size() >= 2);
        bool blankName = false;
        bool multiLine = false;
        for (const SimData::Scope &s : d.scopes) {
            blankName = blankName || s.name.contains(QLatin1Char(' '));
            multiLine = multiLine || s.description.count(QLatin1Char('\n')) >= 1;
        }
        QVERIFY(blankName);
        QVERIFY(multiLine);
    }

    void badDataRefused_data()
    {
        QTest::addColumn<QByteArray>("json");
        const QByteArray accounts = R"("accounts": [{"login": "a", "password": "b"}])";
        auto with = [&accounts](const QByteArray &scopes) {
            return "{" + accounts + R"(, "scopes": [)" + scopes + "]}";
        };
        QTest::newRow("not json") << QByteArray("{\"scopes\": [");
        QTest::newRow("no slides") << with(R"({"name": "S", "slides": []})");
        QTest::newRow("slide with blank") << with(R"({"name": "S", "slides": ["a b"]})");
        QTest::newRow("slide starting with punctuation")
            << with(R"({"name": "S", "slides": ["_a"]})");
        QTest::newRow("caret in description")
            << with(R"({"name": "S", "description": "a^b", "slides": ["a"]})");
        QTest::newRow("line end in name") << with(R"({"name": "S\nT", "slides": ["a"]})");
        QTest::newRow("scope twice")
            << with(R"({"name": "S", "slides": ["a"]}, {"name": "S", "slides": ["b"]})");
        QTest::newRow("marker in banner")
            << QByteArray(R"({"banner": "costs $5", "scopes": [], "accounts": []})");
        QTest::newRow("login twice") << QByteArray(
            R"({"scopes": [], "accounts": [{"login": "a", "password": "b"}, {"login": "a", "password": "c"}]})");
        QTest::newRow("reservation of unknown scope") << QByteArray(
            R"({"scopes": [], "accounts": [{"login": "a", "password": "b", "reservations": [{"scope": "X", "start": 1, "length": 5}]}]})");
    }

    void badDataRefused()
    {
        QFETCH(QByteArray, json);
        SimData::Data d;
        QString error;
        QVERIFY(!SimData::parse(json, &d, &error));
        QVERIFY(!error.isEmpty());
    }

    void queryDecoding_data()
    {
        QTest::addColumn<QByteArray>("query");
        QTest::addColumn<QString>("l");
        QTest::newRow("blank and ampersand") << QByteArray("l=a%20b%26c&s=x") << "a b&c";
        QTest::newRow("plus stays a plus") << QByteArray("l=a+b") << "a+b";
        QTest::newRow("utf-8") << QByteArray("l=%C3%A9t%C3%A9")
                               << QString::fromUtf8("\u00e9t\u00e9");
        QTest::newRow("first of two") << QByteArray("l=one&l=two") << "one";
        QTest::newRow("missing") << QByteArray("s=x") << QString();
    }

    void queryDecoding()
    {
        QFETCH(QByteArray, query);
        QFETCH(QString, l);
        QCOMPARE(SimQuery::parse(query).value(QStringLiteral("l")), l);
    }

    // The first token through real HTTP, with the login percent-encoded as the
    // client sends it; the log names the request and never the password.
    void checkAuthOverHttp_data()
    {
        QTest::addColumn<QString>("login");
        QTest::addColumn<QString>("password");
        QTest::addColumn<char>("first");
        QTest::newRow("right password") << "demo"
                                        << "velora" << '+';
        QTest::newRow("wrong password") << "demo"
                                        << "wrong1" << '-';
        QTest::newRow("unknown login") << "nobody"
                                       << "velora" << '-';
        QTest::newRow("login with blanks, & and +")
            << "ann & bob+co smith" << QString::fromUtf8("p&ss w\u00f6rd") << '+';
        QTest::newRow("that login's password on demo")
            << "demo" << QString::fromUtf8("p&ss w\u00f6rd") << '-';
    }

    void checkAuthOverHttp()
    {
        QFETCH(QString, login);
        QFETCH(QString, password);
        QFETCH(char, first);

        VeloraSim sim(fixture());
        SimHttpServer server(&sim);
        QList<QByteArray> log;
        server.setLogger([&log](const QByteArray &line) { log << line; });
        const quint16 port = server.listenLocal(0);
        QVERIFY(port != 0);
        const QString host = QStringLiteral("127.0.0.1:%1").arg(port);

        Auth auth;
        auth.setKey(password);
        // A random number whose bytes every rotation changes, so that a wrong
        // key is bound to give another token.
        Auth::seedRandom(12345);
        MyHTTP http;
        QSignalSpy done(&http, SIGNAL(done()));
        http.setUrl(RequestAddress(host, QStringLiteral("/cgi-bin/rcgate"))
                        .raw("f", QStringLiteral("checkauth"))
                        .value("l", login)
                        .raw("auth", auth.firstToken()));
        http.get();
        QVERIFY(done.wait(5000));
        QVERIFY(http.succeeded());
        QVERIFY(http.length() > 0);
        QCOMPARE(http.data()[0], first);
        if (first == '-')
            QCOMPARE(QByteArray(http.data(), http.length()), QByteArray("-NO_AUTHORIZATION\n"));

        QCOMPARE(log.size(), 1);
        const QByteArray expected =
            "GET /cgi-bin/rcgate?f=checkauth&l=" + percentEncode(login).toLatin1() + "&auth=";
        QVERIFY2(log.first().contains(expected), log.first().constData());
        QVERIFY(log.first().endsWith("-> 200 " + QByteArray::number(http.length()) + " bytes"));
        QVERIFY(!log.first().contains(password.toUtf8()));
        QVERIFY(!log.first().contains(percentEncode(password).toLatin1()));
    }

    // The microscope list read by the documented layout: banner up to the first
    // marker (less its line end), then marker, name line, description up to
    // '^', one slide per line and a closing '^' line.
    void scopeListLayout()
    {
        SimData::Data d;
        QVERIFY(SimData::parse(SimData::bundled(), &d, nullptr));
        VeloraSim sim(d);
        const SimReply r = sim.reply("/cgi-bin/rcgate?f=i");
        QCOMPARE(r.status, 200);
        const QByteArray body = r.body;

        int p = 0;
        const int firstMarker =
            int(std::min(body.indexOf('$') < 0 ? body.size() : body.indexOf('$'),
                         body.indexOf('#') < 0 ? body.size() : body.indexOf('#')));
        QCOMPARE(QString::fromLatin1(body.left(firstMarker - 1)), d.banner);
        QCOMPARE(body.at(firstMarker - 1), '\n');
        p = firstMarker;
        for (const SimData::Scope &s : d.scopes) {
            QVERIFY(p < body.size());
            QCOMPARE(body.at(p), s.reservable ? '$' : '#');
            const int nameEnd = body.indexOf('\n', p);
            QCOMPARE(QString::fromLatin1(body.mid(p + 1, nameEnd - p - 1)), s.name);
            const int caret = body.indexOf('^', nameEnd);
            QCOMPARE(QString::fromLatin1(body.mid(nameEnd + 1, caret - nameEnd - 1)),
                     s.description);
            QCOMPARE(body.at(caret + 1), '\n');
            p = caret + 2;
            QStringList slides;
            while (p < body.size() && body.at(p) != '^') {
                const int end = body.indexOf('\n', p);
                slides << QString::fromLatin1(body.mid(p, end - p));
                p = end + 1;
            }
            QCOMPARE(slides, s.slides);
            QCOMPARE(body.mid(p, 2), QByteArray("^\n"));
            p += 2;
        }
        QCOMPARE(p, body.size());
        QVERIFY(body.contains("\n$Scope A\n"));

        // Without a banner the reply begins with its first marker.
        SimData::Data bare = fixture();
        bare.banner.clear();
        VeloraSim bareSim(bare);
        QVERIFY(bareSim.reply("/cgi-bin/rcgate?f=i")
                    .body.startsWith("$Scope A\ntwo\nlines^\ns1\ns2\n^\n#Booked\n"));
    }

    // f=sticket, then f=schdnow with the client's next token; the same token
    // again, a token of another password and hexadecimal nonsense are refused.
    void scheduleNowTokens()
    {
        VeloraSim sim(fixture());
        const QString login = QStringLiteral("ann & bob+co smith");
        const QString password = QString::fromUtf8("p&ss w\u00f6rd");

        QCOMPARE(sticket(sim, QStringLiteral("nobody"), QStringLiteral("Scope A")),
                 QByteArray("-NO_AUTHORIZATION\n"));
        QCOMPARE(sticket(sim, login, QStringLiteral("No Scope")),
                 QByteArray("-NO_AUTHORIZATION\n"));

        // No seed handed out yet: no token can be right.
        Auth early;
        early.setKey(password);
        QCOMPARE(schdnow(sim, login, QStringLiteral("Scope A"), early.nextToken()),
                 QByteArray("-NO_AUTHORIZATION\n"));

        const QByteArray ticket = sticket(sim, login, QStringLiteral("Scope A"));
        QVERIFY(ticket.startsWith("+OK "));
        Auth auth;
        takeSeed(auth, password, ticket);

        Auth wrongKey;
        takeSeed(wrongKey, QStringLiteral("velora"), ticket);
        QCOMPARE(schdnow(sim, login, QStringLiteral("Scope A"), wrongKey.nextToken()),
                 QByteArray("-NO_AUTHORIZATION\n"));
        for (const char *nonsense : {"", "zz", "123456789", "-1"})
            QCOMPARE(schdnow(sim, login, QStringLiteral("Scope A"), QString::fromLatin1(nonsense)),
                     QByteArray("-NO_AUTHORIZATION\n"));

        const QString token = auth.nextToken();
        QCOMPARE(schdnow(sim, login, QStringLiteral("Scope A"), token), granted(1800, -1));
        QCOMPARE(schdnow(sim, login, QStringLiteral("Scope A"), token),
                 QByteArray("-NO_AUTHORIZATION\n"));
        // A fresh token while the user holds the microscope: the time left.
        Clock::setNowForTesting(T0 + 100);
        QCOMPARE(schdnow(sim, login, QStringLiteral("Scope A"), auth.nextToken()),
                 granted(1700, -1));

        // A token is good for the seed it was made with only.
        const QString stale = auth.nextToken();
        takeSeed(auth, password, sticket(sim, login, QStringLiteral("Scope A")));
        QCOMPARE(schdnow(sim, login, QStringLiteral("Scope A"), stale),
                 QByteArray("-NO_AUTHORIZATION\n"));

        // Someone else holds Scope A now; Booked takes no immediate reservations.
        Auth demo;
        takeSeed(demo, QStringLiteral("velora"), sticket(sim, "demo", QStringLiteral("Scope A")));
        QCOMPARE(schdnow(sim, "demo", QStringLiteral("Scope A"), demo.nextToken()),
                 QByteArray("-RESERVED\n"));
        QCOMPARE(schdnow(sim, "demo", QStringLiteral("Booked"), demo.nextToken()),
                 QByteArray("-NOT_RESERVABLE\n"));
    }

    // The next reservation of the microscope, by anyone, decides: under five
    // minutes away refuses, else the grant runs up to it (at most 1800 s).
    void fiveMinuteRule_data()
    {
        QTest::addColumn<QString>("holder");
        QTest::addColumn<qint64>("start");
        QTest::addColumn<QByteArray>("reply");
        QTest::newRow("no reservation") << QString() << qint64(0) << granted(1800, -1);
        QTest::newRow("299 s ahead") << "other" << qint64(299) << QByteArray("-RESERVED\n");
        QTest::newRow("300 s ahead") << "other" << qint64(300) << granted(300, T0 + 300);
        QTest::newRow("1000 s ahead") << "other" << qint64(1000) << granted(1000, T0 + 1000);
        QTest::newRow("5000 s ahead") << "other" << qint64(5000) << granted(1800, T0 + 5000);
        QTest::newRow("own, 200 s ahead") << "demo" << qint64(200) << QByteArray("-RESERVED\n");
        QTest::newRow("ended before now") << "other" << qint64(-1000) << granted(1800, -1);
    }

    void fiveMinuteRule()
    {
        QFETCH(QString, holder);
        QFETCH(qint64, start);
        QFETCH(QByteArray, reply);
        SimData::Data d = fixture();
        for (SimData::Account &a : d.accounts) {
            if (a.login == holder)
                a.reservations << SimData::Reservation{QStringLiteral("Scope A"), start, 600};
        }
        VeloraSim sim(d);
        Auth auth;
        takeSeed(auth, QStringLiteral("velora"), sticket(sim, "demo", QStringLiteral("Scope A")));
        QCOMPARE(schdnow(sim, "demo", QStringLiteral("Scope A"), auth.nextToken()), reply);
    }

    void controlWindowTime()
    {
        SimData::Data d = fixture();
        d.accounts[0].reservations << SimData::Reservation{QStringLiteral("Booked"), 600, 900};
        d.accounts[0].reservations << SimData::Reservation{QStringLiteral("Booked"), 3000, 60};
        VeloraSim sim(d);

        // From the data file, relative to the server's start.
        QCOMPARE(cwt(sim, "demo", QStringLiteral("Booked")), QByteArray("600 900\n"));
        QCOMPARE(cwt(sim, "other", QStringLiteral("Booked")), QByteArray("*\n"));
        QCOMPARE(cwt(sim, "nobody", QStringLiteral("Booked")), QByteArray("*\n"));
        Clock::setNowForTesting(T0 + 700);
        QCOMPARE(cwt(sim, "demo", QStringLiteral("Booked")), QByteArray("-100 900\n"));
        Clock::setNowForTesting(T0 + 1500); // ended: the next one
        QCOMPARE(cwt(sim, "demo", QStringLiteral("Booked")), QByteArray("1500 60\n"));
        Clock::setNowForTesting(T0 + 3060);
        QCOMPARE(cwt(sim, "demo", QStringLiteral("Booked")), QByteArray("*\n"));

        // Before and after an immediate reservation.
        QCOMPARE(cwt(sim, "demo", QStringLiteral("Scope A")), QByteArray("*\n"));
        Auth auth;
        takeSeed(auth, QStringLiteral("velora"), sticket(sim, "demo", QStringLiteral("Scope A")));
        QCOMPARE(schdnow(sim, "demo", QStringLiteral("Scope A"), auth.nextToken()),
                 granted(1800, -1));
        QCOMPARE(cwt(sim, "demo", QStringLiteral("Scope A")), QByteArray("0 1800\n"));
        Clock::setNowForTesting(T0 + 3160);
        QCOMPARE(cwt(sim, "demo", QStringLiteral("Scope A")), QByteArray("-100 1800\n"));
        Clock::setNowForTesting(T0 + 3060 + 1800);
        QCOMPARE(cwt(sim, "demo", QStringLiteral("Scope A")), QByteArray("*\n"));
    }

    // The schedule lists the microscope's reservations that have not ended,
    // by anyone, earliest first, in lines of one length that the client's
    // reader cuts apart.
    void scheduleLines()
    {
        SimData::Data d = fixture();
        d.accounts[0].reservations << SimData::Reservation{QStringLiteral("Scope A"), 3000, 60};
        d.accounts[0].reservations << SimData::Reservation{QStringLiteral("Booked"), 100, 50};
        d.accounts[2].reservations << SimData::Reservation{QStringLiteral("Scope A"), 600, 900};
        d.accounts[2].reservations << SimData::Reservation{QStringLiteral("Scope A"), -1000, 600};
        VeloraSim sim(d);

        const QByteArray body = getschd(sim, QStringLiteral("Scope A"));
        QCOMPARE(body, QByteArray("1700000600 900\n1700003000  60\n"));
        const Schedule read = readSchedule(body);
        QCOMPARE(read.rows, 2);
        QCOMPARE(read.entries[0].start, T0 + 600);
        QCOMPARE(read.entries[0].duration, 900);
        QCOMPARE(read.entries[1].start, T0 + 3000);
        QCOMPARE(read.entries[1].duration, 60);
        QCOMPARE(getschd(sim, QStringLiteral("Booked")), QByteArray("1700000100 50\n"));
        QCOMPARE(getschd(sim, QStringLiteral("No Scope")), QByteArray("-NO_SUCH_SCOPE\n"));

        // A reservation under way stays until its end.
        Clock::setNowForTesting(T0 + 1499);
        QVERIFY(getschd(sim, QStringLiteral("Scope A")).startsWith("1700000600 900\n"));
        Clock::setNowForTesting(T0 + 1500);
        QCOMPARE(getschd(sim, QStringLiteral("Scope A")), QByteArray("1700003000 60\n"));
        Clock::setNowForTesting(T0 + 4000);
        QCOMPARE(getschd(sim, QStringLiteral("Scope A")), QByteArray());
    }

    // f=schdt takes a following token made with the account's password and
    // the seed of its last f=sticket, once; a grant is then a reservation like
    // any other, in f=cwt and in the schedule.
    void timedReservationTokens()
    {
        VeloraSim sim(fixture());
        const QString login = QStringLiteral("ann & bob+co smith");
        const QString password = QString::fromUtf8("p&ss w\u00f6rd");
        const QString scope = QStringLiteral("Booked");
        const QString start = QString::number(T0 + 60);
        auto reserve = [&](const QString &token, const QString &who = QString()) {
            return schdt(sim, who.isNull() ? login : who, scope, start, "600", token);
        };

        Auth early;
        early.setKey(password);
        QCOMPARE(reserve(early.nextToken()), QByteArray("-NO_AUTHORIZATION\n"));

        const QByteArray ticket = sticket(sim, login, scope);
        Auth auth;
        takeSeed(auth, password, ticket);
        Auth wrongKey;
        takeSeed(wrongKey, QStringLiteral("velora"), ticket);
        QCOMPARE(reserve(wrongKey.nextToken()), QByteArray("-NO_AUTHORIZATION\n"));
        for (const char *nonsense : {"", "zz", "123456789", "-1"})
            QCOMPARE(reserve(QString::fromLatin1(nonsense)), QByteArray("-NO_AUTHORIZATION\n"));
        QCOMPARE(reserve(auth.nextToken(), QStringLiteral("nobody")),
                 QByteArray("-NO_AUTHORIZATION\n"));

        const QString token = auth.nextToken();
        QCOMPARE(reserve(token), QByteArray("+GRANTED 60 600\n"));
        QCOMPARE(reserve(token), QByteArray("-NO_AUTHORIZATION\n"));
        // A token is good for the seed it was made with only.
        const QString stale = auth.nextToken();
        takeSeed(auth, password, sticket(sim, login, scope));
        QCOMPARE(reserve(stale), QByteArray("-NO_AUTHORIZATION\n"));

        QCOMPARE(cwt(sim, login, scope), QByteArray("60 600\n"));
        QCOMPARE(getschd(sim, scope), QByteArray("1700000060 600\n"));
        Clock::setNowForTesting(T0 + 60);
        QCOMPARE(cwt(sim, login, scope), QByteArray("0 600\n"));
    }

    // Which times are granted: another reservation of the microscope, by
    // anyone, refuses an overlapping one with "-C..."; ends may touch.
    void timedReservationRules_data()
    {
        QTest::addColumn<QString>("scope");
        QTest::addColumn<QString>("date");
        QTest::addColumn<QString>("window");
        QTest::addColumn<QByteArray>("reply");
        const QString a = QStringLiteral("Scope A");
        auto at = [](qint64 offset) { return QString::number(T0 + offset); };
        // "other" holds Scope A from T0 + 1000 to T0 + 1600.
        QTest::newRow("ending at its start")
            << a << at(400) << "600" << QByteArray("+GRANTED 400 600\n");
        QTest::newRow("over its start") << a << at(500) << "600" << QByteArray("-CONFLICT\n");
        QTest::newRow("inside it") << a << at(1100) << "60" << QByteArray("-CONFLICT\n");
        QTest::newRow("over its end") << a << at(1500) << "600" << QByteArray("-CONFLICT\n");
        QTest::newRow("around it") << a << at(900) << "900" << QByteArray("-CONFLICT\n");
        QTest::newRow("starting at its end")
            << a << at(1600) << "60" << QByteArray("+GRANTED 1600 60\n");
        QTest::newRow("another microscope")
            << QStringLiteral("Booked") << at(1000) << "600" << QByteArray("+GRANTED 1000 600\n");
        QTest::newRow("begun, not ended")
            << a << at(-30) << "60" << QByteArray("+GRANTED -30 60\n");
        QTest::newRow("already ended") << a << at(-60) << "60" << QByteArray("-PAST_TIME\n");
        QTest::newRow("an hour") << a << at(5000) << "3600" << QByteArray("+GRANTED 5000 3600\n");
        QTest::newRow("over an hour") << a << at(5000) << "3601" << QByteArray("-BAD_REQUEST\n");
        QTest::newRow("no length") << a << at(5000) << "0" << QByteArray("-BAD_REQUEST\n");
        QTest::newRow("unknown microscope")
            << QStringLiteral("No Scope") << at(5000) << "60" << QByteArray("-BAD_REQUEST\n");
        QTest::newRow("date not a number") << a << "soon"
                                           << "60" << QByteArray("-BAD_REQUEST\n");
        QTest::newRow("before 1970") << a << "-1"
                                     << "60" << QByteArray("-BAD_REQUEST\n");
        QTest::newRow("beyond any date") << a << "9223372036854775807"
                                         << "60" << QByteArray("-BAD_REQUEST\n");
    }

    void timedReservationRules()
    {
        QFETCH(QString, scope);
        QFETCH(QString, date);
        QFETCH(QString, window);
        QFETCH(QByteArray, reply);
        SimData::Data d = fixture();
        d.accounts[2].reservations << SimData::Reservation{QStringLiteral("Scope A"), 1000, 600};
        VeloraSim sim(d);
        Auth auth;
        takeSeed(auth, QStringLiteral("velora"), sticket(sim, "demo", QStringLiteral("Scope A")));
        QCOMPARE(schdt(sim, "demo", scope, date, window, auth.nextToken()), reply);
        // A refused time is not held; a granted one is, and refuses itself.
        const bool granted = reply.startsWith('+');
        QCOMPARE(schdt(sim, "demo", scope, date, window, auth.nextToken()).left(2),
                 granted ? QByteArray("-C") : reply.left(2));
    }

    void routing_data()
    {
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("start");
        QTest::newRow("unknown path") << QByteArray("/nothing/here") << 404 << QByteArray("<html>");
        QTest::newRow("root") << QByteArray("/") << 404 << QByteArray("<html>");
        QTest::newRow("unknown code")
            << QByteArray("/cgi-bin/rcgate?f=nosuch") << 200 << QByteArray("-UNKNOWN_REQUEST\n");
        QTest::newRow("no code") << QByteArray("/cgi-bin/rcgate") << 200 << QByteArray("-");
        QTest::newRow("unknown tally code")
            << QByteArray("/cgi-bin/rctally?f=i") << 200 << QByteArray("-");
        QTest::newRow("no slide name") << QByteArray("/whole_slides/") << 404 << QByteArray();
        QTest::newRow("unknown slide") << QByteArray("/whole_slides/s9") << 404 << QByteArray();
        QTest::newRow("unknown small slide")
            << QByteArray("/small_slides/s9") << 404 << QByteArray();
        QTest::newRow("unknown fiducials") << QByteArray("/fiducials/s9") << 404 << QByteArray();
        QTest::newRow("unknown marks")
            << QByteArray("/cgi-bin/rctally?f=sl&s=s9") << 404 << QByteArray();
        QTest::newRow("encoded slide name")
            << QByteArray("/fiducials/s%31") << 200 << QByteArray("60\n");
        QTest::newRow("path outside the slides")
            << QByteArray("/fiducials/..%2Fetc%2Fpasswd") << 404 << QByteArray();
    }

    void routing()
    {
        QFETCH(QByteArray, target);
        QFETCH(int, status);
        QFETCH(QByteArray, start);
        VeloraSim sim(fixture());
        const SimReply r = sim.reply(target);
        QCOMPARE(r.status, status);
        QVERIFY2(r.body.startsWith(start), r.body.constData());
    }

    // The slide files over HTTP: picture sizes, the fiducials file, marks that
    // lie on tissue and fiducial crosses where the file says; 404 for the rest.
    void slidesOverHttp()
    {
        VeloraSim sim(fixture());
        SimHttpServer server(&sim);
        server.setLogger(nullptr);
        const quint16 port = server.listenLocal(0);
        QVERIFY(port != 0);
        const QString host = QStringLiteral("127.0.0.1:%1").arg(port);
        auto fetch = [&host](const QString &path, bool *ok) {
            MyHTTP http;
            QSignalSpy done(&http, SIGNAL(done()));
            http.setUrl(QStringLiteral("http://") + host + path);
            http.get();
            *ok = done.wait(20000) && http.succeeded();
            return QByteArray(http.data(), http.length());
        };

        bool ok = false;
        QImage whole;
        QVERIFY(whole.loadFromData(fetch(QStringLiteral("/whole_slides/s1"), &ok), "JPEG"));
        QVERIFY(ok);
        QCOMPARE(whole.size(), QSize(3060, 2036));
        QImage small;
        QVERIFY(small.loadFromData(fetch(QStringLiteral("/small_slides/s1"), &ok), "JPEG"));
        QVERIFY(ok);
        QCOMPARE(small.size(), QSize(383, 255));

        const QByteArray fid = fetch(QStringLiteral("/fiducials/s1"), &ok);
        QVERIFY(ok);
        QCOMPARE(fid.count('\n'), 10);
        int f[8];
        float mm[2];
        QCOMPARE(std::sscanf(fid.constData(), "%i\n%i\n%i\n%i\n%i\n%i\n%i\n%i\n%f\n%f\n", &f[0],
                             &f[1], &f[2], &f[3], &f[4], &f[5], &f[6], &f[7], &mm[0], &mm[1]),
                 10);
        for (int i = 0; i < 4; ++i) {
            const QRgb centre = whole.pixel(f[2 * i], f[2 * i + 1]);
            QVERIFY2(qGray(centre) < 100, qPrintable(QString::number(i)));
        }
        // The fiducials span the picture at its own scale of 75.67 x 50.325 mm.
        QVERIFY(qAbs((f[2] - f[0]) / mm[0] - 3060 / 75.67) < 0.01);
        QVERIFY(qAbs((f[5] - f[1]) / mm[1] - 2036 / 50.325) < 0.01);

        const QByteArray marks = fetch(QStringLiteral("/cgi-bin/rctally?f=sl&s=s1"), &ok);
        QVERIFY(ok);
        const QList<QByteArray> lines = marks.split('\n');
        QVERIFY(lines.size() >= 3);
        QVERIFY(lines.last().isEmpty());
        for (int i = 0; i + 1 < lines.size(); ++i) {
            float x = 0;
            float y = 0;
            QCOMPARE(std::sscanf(lines.at(i).constData(), "%*s %f %f", &x, &y), 2);
            const int px = f[0] + int(x * 0.0001 * (f[2] - f[0]) / mm[0]);
            const int py = f[1] + int(y * 0.0001 * (f[5] - f[1]) / mm[1]);
            QVERIFY(whole.rect().contains(px, py));
            // Stained tissue is pink to purple; the glass around it is grey.
            const QColor c = whole.pixelColor(px, py);
            QVERIFY2(c.red() - c.green() > 25 && c.blue() - c.green() > 10,
                     lines.at(i).constData());
        }

        fetch(QStringLiteral("/whole_slides/nothing"), &ok);
        QVERIFY(!ok);
        fetch(QStringLiteral("/no/such/path"), &ok);
        QVERIFY(!ok);
    }
};

TAVRO_TEST_MAIN(TestVeloraSim)
#include "tst_velorasim.moc"
