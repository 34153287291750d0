#include <QElapsedTimer>
#include <QImage>
#include <QRandomGenerator>
#include <QSignalSpy>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <memory>

#include "browser/schedulereplies.h"
#include "net/auth.h"
#include "net/clock.h"
#include "net/myhttp.h"
#include "net/requestaddress.h"
#include "simcontrol.h"
#include "simdata.h"
#include "simhttpserver.h"
#include "simstage.h"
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

// The fixture with control times running now: demo on Scope A (600 s, one
// minute gone) and the login with blanks on Booked (100 s, begun just now).
SimData::Data sessionFixture()
{
    SimData::Data d = fixture();
    d.accounts[0].reservations << SimData::Reservation{QStringLiteral("Scope A"), -60, 600};
    d.accounts[1].reservations << SimData::Reservation{QStringLiteral("Booked"), 0, 100};
    return d;
}

QByteArray ticketTarget(const QString &login, const QString &scope)
{
    return target(QStringLiteral("ticket"), {{"s", scope}, {"l", login}});
}

// A control request as the control window sends it: the request prefix with
// login and microscope, then the code and its parameters as they are.
QByteArray controlTarget(const QString &login, const QString &scope, const QByteArray &request)
{
    return "/cgi-bin/rcgate?l=" + percentEncode(login).toLatin1() +
           "&s=" + percentEncode(scope).toLatin1() + '&' + request;
}

// A control session of one login on one microscope, driven as the control
// window drives it: a ticket, then a fresh token for every request that needs
// one.
struct Session
{
    Session(VeloraSim &sim, const QString &login, const QString &password, const QString &scope)
        : sim(sim), login(login), scope(scope)
    {
        const QByteArray ticket = sim.reply(ticketTarget(login, scope)).body;
        granted = ticket.startsWith("+OK ");
        if (granted) {
            unsigned seed = 0;
            granted = std::sscanf(ticket.constData() + 3, "%x", &seed) == 1;
            auth.setKey(password);
            auth.setSeed(seed);
        }
    }

    SimReply send(const QByteArray &request)
    {
        return sim.reply(controlTarget(login, scope, request));
    }
    QByteArray withToken(const QByteArray &request)
    {
        return send(request + "&auth=" + auth.nextToken().toLatin1()).body;
    }

    // Sends a request answered by position replies and follows it with
    // position queries until one starts with '+' (at most 50); all replies.
    QList<QByteArray> follow(const QByteArray &request)
    {
        QList<QByteArray> replies{withToken(request)};
        while (replies.last().startsWith('*') && replies.size() < 50)
            replies << withToken("f=w");
        return replies;
    }

    SimStage::Position where() { return positionOf(withToken("f=w")); }

    static SimStage::Position positionOf(const QByteArray &reply)
    {
        SimStage::Position p;
        if (reply.size() < 5 ||
            std::sscanf(reply.constData() + 4, "%lf %lf %lf", &p.x, &p.y, &p.z) != 3)
            p.x = p.y = p.z = std::nan("");
        return p;
    }

    QImage frame(const QByteArray &request)
    {
        const SimReply r = send(request);
        QImage image;
        if (r.status == 200 && r.contentType == "image/jpeg")
            image.loadFromData(r.body, "JPEG");
        return image;
    }

    VeloraSim &sim;
    QString login;
    QString scope;
    Auth auth;
    bool granted = false;
};

QByteArray moveRequest(double x, double y, double z)
{
    char text[128];
    std::snprintf(text, sizeof text, "f=m&x=%.0f&y=%.0f&z=%.0f", x, y, z);
    return text;
}

QByteArray stackMoveRequest(double x, double y, double z)
{
    char text[160];
    std::snprintf(text, sizeof text, "f=m&b=y&x=%f&y=%f&z=%f", x, y, z);
    return text;
}

// Mean squared difference of neighbouring grey values: high for a sharp
// picture, low for a blurred one.
double gradientEnergy(const QImage &image)
{
    const QImage grey = image.convertToFormat(QImage::Format_Grayscale8);
    double sum = 0;
    for (int y = 0; y + 1 < grey.height(); ++y) {
        const uchar *row = grey.constScanLine(y);
        const uchar *below = grey.constScanLine(y + 1);
        for (int x = 0; x + 1 < grey.width(); ++x) {
            const double dx = double(row[x + 1]) - row[x];
            const double dy = double(below[x]) - row[x];
            sum += dx * dx + dy * dy;
        }
    }
    return sum / (double(grey.width() - 1) * (grey.height() - 1));
}

double meanDifference(const QImage &a, const QImage &b)
{
    const QImage p = a.convertToFormat(QImage::Format_Grayscale8);
    const QImage q = b.convertToFormat(QImage::Format_Grayscale8);
    double sum = 0;
    for (int y = 0; y < p.height(); ++y) {
        for (int x = 0; x < p.width(); ++x)
            sum += std::abs(int(p.constScanLine(y)[x]) - int(q.constScanLine(y)[x]));
    }
    return sum / (double(p.width()) * p.height());
}

// "+OK" or "*MV", then x, y and z with six decimals.
bool isPositionReply(const QByteArray &reply)
{
    if (reply.size() < 6 || (reply.at(0) != '+' && reply.at(0) != '*') || !reply.endsWith('\n'))
        return false;
    const SimStage::Position p = Session::positionOf(reply);
    if (std::isnan(p.x))
        return false;
    char text[160];
    std::snprintf(text, sizeof text, "%s %f %f %f\n", reply.at(0) == '+' ? "+OK" : "*MV", p.x, p.y,
                  p.z);
    return reply == text;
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

    // The demonstration as the built-in data offers it: demo takes control
    // time on Scope A at once, gets a session ticket and drives the stage.
    void bundledDemoSession()
    {
        SimData::Data d;
        QVERIFY(SimData::parse(SimData::bundled(), &d, nullptr));
        VeloraSim sim(d);
        QCOMPARE(sim.reply(ticketTarget("demo", "Scope A")).body, QByteArray("-UNSCHEDULED"));
        Auth auth;
        takeSeed(auth, QStringLiteral("velora"), sticket(sim, "demo", QStringLiteral("Scope A")));
        QVERIFY(schdnow(sim, "demo", QStringLiteral("Scope A"), auth.nextToken())
                    .startsWith("+GRANTED "));
        Session demo(sim, "demo", "velora", "Scope A");
        QVERIFY(demo.granted);
        QCOMPARE(demo.send("f=t").body, QByteArray("1800\n"));
        const SimStage::Position start = demo.where();
        QVERIFY(!std::isnan(start.x));
        QCOMPARE(demo.follow("f=r").last().at(0), '+');
        QVERIFY(!demo.frame("f=p&ps=1").isNull());
    }

    // f=ticket: granted only while the login holds control time on the
    // microscope; the refusals are the whole reply, without a line end.
    void ticketReplies_data()
    {
        QTest::addColumn<QString>("login");
        QTest::addColumn<QString>("scope");
        QTest::addColumn<qint64>("later");
        QTest::addColumn<QByteArray>("reply");
        QTest::newRow("control time now") << "demo"
                                          << "Scope A" << qint64(0) << QByteArray("+OK ");
        QTest::newRow("login with blanks, & and +") << "ann & bob+co smith"
                                                    << "Booked" << qint64(0) << QByteArray("+OK ");
        QTest::newRow("unknown login") << "nobody"
                                       << "Scope A" << qint64(0) << QByteArray("-NO_AUTHORIZATION");
        QTest::newRow("login in another case")
            << "Demo"
            << "Scope A" << qint64(0) << QByteArray("-NO_AUTHORIZATION");
        QTest::newRow("no control time") << "other"
                                         << "Scope A" << qint64(0) << QByteArray("-UNSCHEDULED");
        QTest::newRow("control time on another microscope")
            << "demo"
            << "Booked" << qint64(0) << QByteArray("-UNSCHEDULED");
        QTest::newRow("unknown microscope")
            << "demo"
            << "No Scope" << qint64(0) << QByteArray("-UNSCHEDULED");
        QTest::newRow("last second") << "demo"
                                     << "Scope A" << qint64(539) << QByteArray("+OK ");
        QTest::newRow("control time over")
            << "demo"
            << "Scope A" << qint64(540) << QByteArray("-UNSCHEDULED");
    }

    void ticketReplies()
    {
        QFETCH(QString, login);
        QFETCH(QString, scope);
        QFETCH(qint64, later);
        QFETCH(QByteArray, reply);
        VeloraSim sim(sessionFixture());
        Clock::setNowForTesting(T0 + later);
        const SimReply r = sim.reply(ticketTarget(login, scope));
        QCOMPARE(r.status, 200);
        if (!reply.startsWith('+')) {
            QCOMPARE(r.body, reply);
            return;
        }
        QVERIFY2(r.body.startsWith(reply) && r.body.endsWith('\n'), r.body.constData());
        const QByteArray hex = r.body.mid(4, r.body.size() - 5);
        QVERIFY(!hex.isEmpty() && hex.size() <= 8);
        for (char c : hex)
            QVERIFY2(std::isxdigit(uchar(c)) && !std::isupper(uchar(c)), r.body.constData());
    }

    // Every request that moves or reads the stage needs a fresh token of the
    // session: the same token twice, a token of another password, of an older
    // ticket or of another login's session is refused, and nothing moves.
    void sessionTokens()
    {
        VeloraSim sim(sessionFixture());
        const QByteArray refused("-NO_AUTHORIZATION\n");
        Session demo(sim, "demo", "velora", "Scope A");
        QVERIFY(demo.granted);

        const QString token = demo.auth.nextToken();
        const QByteArray query = "f=w&auth=" + token.toLatin1();
        QVERIFY(isPositionReply(demo.send(query).body));
        QCOMPARE(demo.send(query).body, refused);
        const QByteArray move =
            moveRequest(200000, 200000, 1200) + "&auth=" + demo.auth.nextToken().toLatin1();
        QCOMPARE(demo.send(move).body.at(0), '*');
        QCOMPARE(demo.send(move).body, refused);
        // The client's random numbers repeat within a few hundred tokens, so
        // a token used before the last one is taken again.
        QVERIFY(isPositionReply(demo.send(query).body));
        // A long session with the client's own generator is never refused.
        Auth::seedRandom(86399);
        for (int i = 0; i < 3000; ++i)
            QVERIFY2(isPositionReply(demo.withToken("f=w")), qPrintable(QString::number(i)));

        // No token, or none of this session.
        QCOMPARE(demo.send("f=w").body, refused);
        for (const char *junk : {"", "zz", "123456789", "-1", "%00", "0"})
            QCOMPARE(demo.send(QByteArray("f=w&auth=") + junk).body, refused);
        Session wrongKey(sim, "demo", "wrong1", "Scope A");
        QVERIFY(wrongKey.granted); // the ticket is given; its tokens fail
        QCOMPARE(wrongKey.withToken("f=w"), refused);

        // A new ticket makes the old seed's tokens worthless.
        Session again(sim, "demo", "velora", "Scope A");
        QVERIFY(again.granted);
        QCOMPARE(demo.withToken("f=w"), refused);
        QVERIFY(isPositionReply(again.withToken("f=w")));

        // Another login's token does not pass for demo's session, nor does a
        // session without a ticket.
        Session ann(sim, "ann & bob+co smith", QString::fromUtf8("p&ss w\u00f6rd"), "Booked");
        QVERIFY(ann.granted);
        Session stolen(sim, "demo", "velora", "Booked"); // no control time there
        QVERIFY(!stolen.granted);
        stolen.auth.setKey(QString::fromUtf8("p&ss w\u00f6rd"));
        stolen.auth.setSeed(ann.auth.seed());
        QCOMPARE(stolen.withToken("f=w"), refused);
        QVERIFY(isPositionReply(ann.withToken("f=w")));

        // A position query costs nothing, a move is refused and does not move.
        const SimStage::Position before = again.where();
        QCOMPARE(again.send(moveRequest(1, 2, 3) + "&auth=0").body, refused);
        const SimStage::Position after = again.where();
        QCOMPARE(after.x, before.x);
        QCOMPARE(after.z, before.z);

        // The control time over: the token is good, the microscope refuses.
        Clock::setNowForTesting(T0 + 540);
        QCOMPARE(again.withToken("f=w"), QByteArray("-UNSCHEDULED\n"));
        QCOMPARE(again.withToken(moveRequest(1, 2, 3)), QByteArray("-UNSCHEDULED\n"));
    }

    // The stage starts in the middle of the tissue, near the focus, and a move
    // takes its steps: '*' replies on the way, then '+' at the target.
    void moveTravelsInSteps_data()
    {
        QTest::addColumn<double>("dx");
        QTest::addColumn<double>("dy");
        QTest::addColumn<double>("dz");
        QTest::addColumn<int>("steps");
        QTest::newRow("nowhere") << 0.0 << 0.0 << 0.0 << 3;
        QTest::newRow("1 mm right") << 10000.0 << 0.0 << 0.0 << 4;
        QTest::newRow("12 mm right") << 120000.0 << 0.0 << 0.0 << 6;
        QTest::newRow("12 mm left and up") << -120000.0 << -50000.0 << 0.0 << 6;
        QTest::newRow("150 um down") << 0.0 << 0.0 << -1500.0 << 5;
        QTest::newRow("across the slide") << 550000.0 << 300000.0 << 0.0 << 10;
    }

    void moveTravelsInSteps()
    {
        QFETCH(double, dx);
        QFETCH(double, dy);
        QFETCH(double, dz);
        QFETCH(int, steps);
        VeloraSim sim(sessionFixture());
        Session demo(sim, "demo", "velora", "Scope A");
        QVERIFY(demo.granted);

        // Where the stage starts: on the slide's tissue, a little above focus.
        const SimStage::Position start = demo.where();
        const SimStage::Travel travel = sim.control().stage("Scope A")->limits();
        QVERIFY(start.x > travel.left && start.x < travel.right);
        QVERIFY(start.y > travel.top && start.y < travel.bottom);
        const double focus = SimStage::focusAt(start.x, start.y);
        QVERIFY(start.z > focus && start.z < focus + 100);

        // From a known place, so that every row stays on the slide.
        const QList<QByteArray> toOrigin = demo.follow(moveRequest(150000, 150000, 2000));
        QCOMPARE(toOrigin.last(), QByteArray("+OK 150000.000000 150000.000000 2000.000000\n"));
        const SimStage::Position to{150000 + dx, 150000 + dy, 2000 + dz};
        QCOMPARE(SimStage::moveSteps({150000, 150000, 2000}, to), steps);

        const QList<QByteArray> replies = demo.follow(moveRequest(to.x, to.y, to.z));
        QCOMPARE(replies.size(), steps);
        double travelled = 0;
        for (int i = 0; i < replies.size(); ++i) {
            QVERIFY2(isPositionReply(replies.at(i)), replies.at(i).constData());
            QCOMPARE(replies.at(i).at(0), i + 1 < steps ? '*' : '+');
            // Each step goes on along the straight road, never past the end.
            const SimStage::Position p = Session::positionOf(replies.at(i));
            const double along = std::hypot(p.x - 150000, p.y - 150000) + std::abs(p.z - 2000);
            QVERIFY(along >= travelled);
            QVERIFY(along <= std::hypot(dx, dy) + std::abs(dz) + 1e-6);
            travelled = along;
        }
        QCOMPARE(Session::positionOf(replies.last()).x, to.x);
        QCOMPARE(Session::positionOf(replies.last()).y, to.y);
        QCOMPARE(Session::positionOf(replies.last()).z, to.z);
        // Arrived: a query answers '+' where the stage stands.
        QCOMPARE(demo.withToken("f=w"), replies.last());
    }

    // A new move in the middle of one starts from where the stage is; targets
    // beyond the stage's travel stop at its limits; moves that are not
    // numbers are refused without moving.
    void moveLimits()
    {
        VeloraSim sim(sessionFixture());
        Session demo(sim, "demo", "velora", "Scope A");
        const SimStage::Travel travel = sim.control().stage("Scope A")->limits();

        const QByteArray first = demo.withToken(moveRequest(700000, 400000, 2000));
        QCOMPARE(first.at(0), '*');
        const SimStage::Position midway = Session::positionOf(demo.withToken("f=w"));
        const QList<QByteArray> back = demo.follow(moveRequest(100000, 100000, 1000));
        QCOMPARE(back.size(), SimStage::moveSteps(midway, {100000, 100000, 1000}));
        QCOMPARE(back.last(), QByteArray("+OK 100000.000000 100000.000000 1000.000000\n"));

        // The reply has six decimals.
        auto at = [](double value, double limit) { return std::abs(value - limit) < 1e-5; };
        QList<QByteArray> far = demo.follow("f=m&x=-99999999999&y=99999999999&z=-5");
        QVERIFY(at(Session::positionOf(far.last()).x, travel.left));
        QVERIFY(at(Session::positionOf(far.last()).y, travel.bottom));
        QCOMPARE(Session::positionOf(far.last()).z, 0.0);
        far = demo.follow("f=m&x=1e300&y=-1e300&z=1e9");
        QVERIFY(at(Session::positionOf(far.last()).x, travel.right));
        QVERIFY(at(Session::positionOf(far.last()).y, travel.top));
        QCOMPARE(Session::positionOf(far.last()).z, 30000.0);

        const QByteArray stands = demo.withToken("f=w");
        for (const char *junk :
             {"f=m", "f=m&x=1&y=2", "f=m&x=abc&y=2&z=3", "f=m&x=1&y=2&z=nan", "f=m&x=inf&y=2&z=3",
              "f=m&x=1&y=2&z=", "f=m&x=1&y=2&z=1111111111111111111111111111111111111111111"}) {
            QCOMPARE(demo.withToken(junk), QByteArray("-BAD_REQUEST\n"));
            QCOMPARE(demo.withToken("f=w"), stands);
        }
    }

    // "Quick" lands near the focus in 3 steps, "Accurate" on it exactly in 8,
    // hunting through it on the way; neither moves x or y.
    void autofocus()
    {
        VeloraSim sim(sessionFixture());
        Session demo(sim, "demo", "velora", "Scope A");
        for (const SimStage::Position &place :
             {SimStage::Position{300000, 250000, 2500}, SimStage::Position{50000, 400000, 300}}) {
            demo.follow(moveRequest(place.x, place.y, place.z));
            const double focus = SimStage::focusAt(place.x, place.y);
            QVERIFY(focus > 0 && focus < 30000);

            const QList<QByteArray> quick = demo.follow("f=a");
            QCOMPARE(quick.size(), SimStage::kQuickSteps);
            const SimStage::Position q = Session::positionOf(quick.last());
            QCOMPARE(quick.last().at(0), '+');
            QCOMPARE(q.x, place.x);
            QCOMPARE(q.y, place.y);
            QVERIFY2(q.z - focus > 1 && q.z - focus <= SimStage::kQuickErrorMax + 1e-6,
                     quick.last().constData());

            const QList<QByteArray> accurate = demo.follow("f=r");
            QCOMPARE(accurate.size(), SimStage::kAccurateSteps);
            bool above = false;
            bool below = false;
            for (const QByteArray &r : accurate) {
                QVERIFY(isPositionReply(r));
                const SimStage::Position p = Session::positionOf(r);
                QCOMPARE(p.x, place.x);
                QCOMPARE(p.y, place.y);
                above = above || p.z > focus + 1;
                below = below || p.z < focus - 1;
            }
            QVERIFY(above && below);
            QVERIFY(std::abs(Session::positionOf(accurate.last()).z - focus) < 1e-5);
            QVERIFY(std::abs(SimStage::quickFocusAt(place.x, place.y) - q.z) < 1e-5);
        }
        // The focus plane stays well inside the focus drive's travel.
        for (double x = -20000; x <= 780000; x += 20000) {
            for (double y = -20000; y <= 520000; y += 20000) {
                const double f = SimStage::focusAt(x, y);
                QVERIFY(f > 700 && f < 1700);
            }
        }
    }

    // The focus stack's z move puts the stage there at once and says "+OK".
    void stackMove()
    {
        VeloraSim sim(sessionFixture());
        Session demo(sim, "demo", "velora", "Scope A");
        QCOMPARE(demo.withToken(stackMoveRequest(500, 700, 160)), QByteArray("+OK\n"));
        QCOMPARE(demo.withToken("f=w"), QByteArray("+OK 500.000000 700.000000 160.000000\n"));
        QCOMPARE(demo.withToken("f=m&b=y&x=500.000000&y=700.000000&z=abc"),
                 QByteArray("-BAD_REQUEST\n"));
        QCOMPARE(demo.send(stackMoveRequest(1, 2, 3) + "&auth=1").body,
                 QByteArray("-NO_AUTHORIZATION\n"));
        QCOMPARE(demo.withToken("f=w"), QByteArray("+OK 500.000000 700.000000 160.000000\n"));
    }

    // Video frames of the four formats and the 168 x 140 inset, as JPEG;
    // anything else is not found.
    void frameSizes_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QSize>("size");
        QTest::newRow("ps=1") << QByteArray("f=p&ps=1") << QSize(640, 480);
        QTest::newRow("ps=2") << QByteArray("f=p&ps=2") << QSize(800, 600);
        QTest::newRow("ps=3") << QByteArray("f=p&ps=3") << QSize(1024, 768);
        QTest::newRow("ps=4") << QByteArray("f=p&ps=4") << QSize(1280, 960);
        QTest::newRow("inset") << QByteArray("f=p&ps=1&x=10&y=20&inset=1") << QSize(168, 140);
        QTest::newRow("inset of ps=4")
            << QByteArray("f=p&ps=4&x=1000&y=800&inset=1") << QSize(168, 140);
        QTest::newRow("inset beyond the frame")
            << QByteArray("f=p&ps=1&x=-5000&y=99999&inset=1") << QSize(168, 140);
        QTest::newRow("x and y without inset")
            << QByteArray("f=p&ps=2&x=10&y=20") << QSize(800, 600);
        QTest::newRow("no format") << QByteArray("f=p") << QSize();
        QTest::newRow("format 0") << QByteArray("f=p&ps=0") << QSize();
        QTest::newRow("format 5") << QByteArray("f=p&ps=5") << QSize();
        QTest::newRow("format -1") << QByteArray("f=p&ps=-1") << QSize();
        QTest::newRow("format 1.5") << QByteArray("f=p&ps=1.5") << QSize();
        QTest::newRow("format text") << QByteArray("f=p&ps=abc") << QSize();
        QTest::newRow("huge format") << QByteArray("f=p&ps=99999999999999999999") << QSize();
        QTest::newRow("inset without x") << QByteArray("f=p&ps=1&y=20&inset=1") << QSize();
        QTest::newRow("inset with text") << QByteArray("f=p&ps=1&x=a&y=20&inset=1") << QSize();
    }

    void frameSizes()
    {
        QFETCH(QByteArray, request);
        QFETCH(QSize, size);
        VeloraSim sim(sessionFixture());
        Session anyone(sim, "nobody", "x", "Scope A"); // frames need no ticket
        const SimReply r = anyone.send(request);
        if (!size.isValid()) {
            QCOMPARE(r.status, 404);
            return;
        }
        QCOMPARE(r.status, 200);
        QCOMPARE(r.contentType, QByteArray("image/jpeg"));
        QImage image;
        QVERIFY(image.loadFromData(r.body, "JPEG"));
        QCOMPARE(image.size(), size);
    }

    // The camera sees the stage's place: a move changes the picture, and the
    // same place gives the same picture again; an inset is the part of the
    // frame at its corner (held inside the frame); unknown microscopes have
    // no camera.
    void framesFollowTheStage()
    {
        VeloraSim sim(sessionFixture());
        Session demo(sim, "demo", "velora", "Scope A");
        const SimStage::Position start = demo.where();
        const QByteArray first = demo.send("f=p&ps=1").body;
        const QImage before = demo.frame("f=p&ps=1");
        QVERIFY(!before.isNull());

        demo.follow(moveRequest(start.x + 1950, start.y, start.z));
        const QImage moved = demo.frame("f=p&ps=1");
        QVERIFY(meanDifference(before, moved) > 5);
        // 195 micrometres to the right: the picture moves 300 pixels left.
        const QImage shifted = moved.copy(0, 0, 300, 480);
        QVERIFY(meanDifference(before.copy(300, 0, 300, 480), shifted) < 4);

        demo.follow(moveRequest(start.x, start.y, start.z));
        QCOMPARE(demo.send("f=p&ps=1").body, first);

        const QImage inset = demo.frame("f=p&ps=1&x=200&y=100&inset=1");
        QVERIFY(meanDifference(before.copy(200, 100, 168, 140), inset) < 4);
        QCOMPARE(demo.send("f=p&ps=1&x=5000&y=-7&inset=1").body,
                 demo.send("f=p&ps=1&x=472&y=0&inset=1").body);
        // A larger format sees more at the same scale: the centre is the same.
        const QImage large = demo.frame("f=p&ps=4");
        QVERIFY(meanDifference(before, large.copy(320, 240, 640, 480)) < 4);

        Session unknown(sim, "demo", "velora", "No Scope");
        QCOMPARE(unknown.send("f=p&ps=1").status, 404);
    }

    // Sharp at the focus, the more blurred the further away; a focus stack
    // passes through the focus.
    void focusSharpness()
    {
        VeloraSim sim(sessionFixture());
        Session demo(sim, "demo", "velora", "Scope A");
        const SimStage::Position start = demo.where();
        const double focus = SimStage::focusAt(start.x, start.y);
        auto energyAt = [&](double z, const QByteArray &request) {
            demo.withToken(stackMoveRequest(start.x, start.y, z));
            return gradientEnergy(demo.frame(request));
        };
        const double sharp = energyAt(focus, "f=p&ps=2");
        const double near = energyAt(focus + 100, "f=p&ps=2");
        const double below = energyAt(focus - 300, "f=p&ps=2");
        const double far = energyAt(focus + 3000, "f=p&ps=2");
        QVERIFY2(sharp > 100, qPrintable(QString::number(sharp)));
        QVERIFY(sharp > 1.5 * near);
        QVERIFY(near > 1.5 * below);
        QVERIFY(below > far);

        // Insets every 13 micrometres around the focus, as a stack takes them.
        QList<double> stack;
        for (int k = -4; k <= 4; ++k)
            stack << energyAt(focus + 130 * k, "f=p&ps=1&x=236&y=170&inset=1");
        for (int k = 0; k < 4; ++k) {
            QVERIFY(stack.at(k) < stack.at(k + 1));
            QVERIFY(stack.at(8 - k) < stack.at(7 - k));
        }
    }

    // f=d: the scale, then text; f=t: the seconds left of the user's own
    // control time there.
    void systemInformationAndTimeLeft()
    {
        VeloraSim sim(sessionFixture());
        Session demo(sim, "demo", "velora", "Scope A");
        const QByteArray info = demo.send("f=d").body;
        QVERIFY2(info.startsWith("0.650000 0.650000\n"), info.constData());
        float mx = 0;
        float my = 0;
        QCOMPARE(std::sscanf(info.constData(), "%f %f\n", &mx, &my), 2);
        QCOMPARE(mx, 0.65f);
        QCOMPARE(my, 0.65f);
        QVERIFY(info.contains("Scope A"));
        QVERIFY(info.contains("two\nlines\n"));
        QVERIFY(info.contains("s1"));
        QVERIFY(info.endsWith('\n'));
        Session unknown(sim, "demo", "velora", "No Scope");
        QCOMPARE(unknown.send("f=d").body, QByteArray("-NO_SUCH_SCOPE\n"));

        QCOMPARE(demo.send("f=t").body, QByteArray("540\n"));
        Clock::setNowForTesting(T0 + 100);
        QCOMPARE(demo.send("f=t").body, QByteArray("440\n"));
        Clock::setNowForTesting(T0 + 539);
        QCOMPARE(demo.send("f=t").body, QByteArray("1\n"));
        Clock::setNowForTesting(T0 + 540);
        QCOMPARE(demo.send("f=t").body, QByteArray("0\n"));
        Clock::setNowForTesting(T0);
        Session other(sim, "other", "x", "Scope A");
        QCOMPARE(other.send("f=t").body, QByteArray("0\n"));
        QCOMPARE(unknown.send("f=t").body, QByteArray("0\n"));
        Session ann(sim, "ann & bob+co smith", "", "Booked");
        QCOMPARE(ann.send("f=t").body, QByteArray("100\n"));
    }

    // f=cj: a job with its decoded name, density and corners; refused jobs
    // are not kept.
    void createJob()
    {
        VeloraSim sim(sessionFixture());
        Session demo(sim, "demo", "velora", "Scope A");
        const QByteArray corners =
            "&ld=4&tlx=100000.0000&tly=200000.0000&brx=125000.0000&bry=210000.0000";
        const QString name = QString::fromUtf8("run 1 & \u00e9t\u00e9+");
        QCOMPARE(demo.withToken("f=cj" + corners + "&n=" + percentEncode(name).toLatin1()),
                 QByteArray("+OK\n"));
        QCOMPARE(sim.control().jobs().size(), 1);
        const SimJob job = sim.control().jobs().first();
        QCOMPARE(job.name, name);
        QCOMPARE(job.density, 4);
        QCOMPARE(job.left, 100000.0);
        QCOMPARE(job.top, 200000.0);
        QCOMPARE(job.right, 125000.0);
        QCOMPARE(job.bottom, 210000.0);
        QCOMPARE(job.login, QString("demo"));
        QCOMPARE(job.scope, QString("Scope A"));
        QCOMPARE(job.created, T0);

        // As the control window sends it: the token right after the code.
        const QByteArray request =
            "f=cj&auth=" + demo.auth.nextToken().toLatin1() + corners + "&n=second";
        QCOMPARE(demo.send(request).body, QByteArray("+OK\n"));
        QCOMPARE(demo.send(request).body, QByteArray("-NO_AUTHORIZATION\n"));
        QCOMPARE(sim.control().jobs().size(), 2);
        QCOMPARE(sim.control().jobs().last().name, QString("second"));

        const QList<QByteArray> bad = {
            "&ld=0&tlx=0&tly=0&brx=10000&bry=10000&n=a",
            "&ld=11&tlx=0&tly=0&brx=10000&bry=10000&n=a",
            "&ld=x&tlx=0&tly=0&brx=10000&bry=10000&n=a",
            "&tlx=0&tly=0&brx=10000&bry=10000&n=a",
            "&ld=1&tlx=20000&tly=0&brx=10000&bry=10000&n=a",
            "&ld=1&tlx=0&tly=20000&brx=10000&bry=10000&n=a",
            "&ld=1&tlx=0&tly=0&brx=10000&bry=10000&n=%20%20",
            "&ld=1&tlx=0&tly=0&brx=10000&bry=10000",
            "&ld=1&tlx=0&tly=0&brx=99999999&bry=10000&n=a",
            "&ld=1&tlx=nan&tly=0&brx=10000&bry=10000&n=a",
            "&ld=1&tlx=0&tly=0&brx=10000&bry=10000&n=" + QByteArray(201, 'a'),
        };
        for (const QByteArray &params : bad)
            QCOMPARE(demo.withToken("f=cj" + params), QByteArray("-BAD_JOB\n"));
        QCOMPARE(demo.send("f=cj" + corners + "&n=x").body, QByteArray("-NO_AUTHORIZATION\n"));
        QCOMPARE(sim.control().jobs().size(), 2);
    }

    // Junk in every request of a control session is answered, never crashes:
    // a table of odd cases, then random bytes.
    void junkAnswered()
    {
        VeloraSim sim(sessionFixture());
        Session demo(sim, "demo", "velora", "Scope A");
        QRandomGenerator rng(7);
        const QList<QByteArray> codes = {"ticket", "w", "m", "a", "r", "p", "d", "t", "cj"};
        const QList<QByteArray> names = {"x",   "y",   "z",   "b", "ps",   "inset", "ld", "tlx",
                                         "tly", "brx", "bry", "n", "auth", "l",     "s"};
        const char alphabet[] = "0123456789.-+eE%&=?xyz nanINF\x01\xff";
        for (int i = 0; i < 400; ++i) {
            QByteArray query = "f=" + codes.at(int(rng.bounded(codes.size())));
            const int count = int(rng.bounded(6));
            for (int k = 0; k < count; ++k) {
                query += '&' + names.at(int(rng.bounded(names.size()))) + '=';
                const int length = int(rng.bounded(12));
                for (int c = 0; c < length; ++c)
                    query += alphabet[rng.bounded(int(sizeof alphabet - 1))];
            }
            if (rng.bounded(2))
                query += "&auth=" + demo.auth.nextToken().toLatin1();
            const SimReply r = demo.send(query);
            QVERIFY2(r.status == 200 || r.status == 404, query.constData());
            QVERIFY2(!r.body.isEmpty(), query.constData());
        }
        // Junk tickets have replaced the session; a new one drives the stage.
        Session again(sim, "demo", "velora", "Scope A");
        QCOMPARE(again.follow(moveRequest(200000, 200000, 1200)).last(),
                 QByteArray("+OK 200000.000000 200000.000000 1200.000000\n"));
    }

    // Over HTTP with the client's request object: the ticket's exact bytes,
    // a move whose steps take their time while the server goes on serving
    // other requests, a client that gives up while a step is pending, and the
    // job's line in the log.
    void sessionOverHttp()
    {
        VeloraSim sim(sessionFixture());
        SimHttpServer server(&sim);
        QList<QByteArray> log;
        server.setLogger([&log](const QByteArray &line) { log << line; });
        const quint16 port = server.listenLocal(0);
        QVERIFY(port != 0);
        const QString base = QStringLiteral("http://127.0.0.1:%1").arg(port);
        auto fetch = [&base](MyHTTP &http, const QByteArray &target) {
            QSignalSpy done(&http, SIGNAL(done()));
            http.setUrl(base + QString::fromLatin1(target));
            http.get();
            const bool ended = done.wait(10000);
            return ended && http.succeeded() ? QByteArray(http.data(), http.length())
                                             : QByteArray("failed");
        };

        MyHTTP http;
        QCOMPARE(fetch(http, ticketTarget("nobody", "Scope A")), QByteArray("-NO_AUTHORIZATION"));
        QCOMPARE(fetch(http, ticketTarget("other", "Scope A")), QByteArray("-UNSCHEDULED"));
        const QByteArray ticket = fetch(http, ticketTarget("demo", "Scope A"));
        QVERIFY(ticket.startsWith("+OK "));
        unsigned seed = 0;
        QCOMPARE(std::sscanf(ticket.constData() + 3, "%x", &seed), 1);
        Auth auth;
        auth.setKey("velora");
        auth.setSeed(seed);
        auto controlled = [&](const QByteArray &request) {
            return controlTarget("demo", "Scope A", request) +
                   "&auth=" + auth.nextToken().toLatin1();
        };

        // Steps of 40 ms: every '*' reply and the final '+' wait that long,
        // and meanwhile other requests are answered.
        sim.control().setStepDelay(40);
        const SimStage::Position from = Session::positionOf(fetch(http, controlled("f=w")));
        const SimStage::Position to{from.x + 10000, from.y, from.z};
        MyHTTP other;
        QSignalSpy otherDone(&other, SIGNAL(done()));
        QSignalSpy moveDone(&http, SIGNAL(done()));
        http.setUrl(base + QString::fromLatin1(controlled(moveRequest(to.x, to.y, to.z))));
        http.get();
        other.setUrl(base + QString::fromLatin1(controlTarget("demo", "Scope A", "f=d")));
        other.get();
        QVERIFY(otherDone.wait(10000));
        QCOMPARE(moveDone.size(), 0);
        QVERIFY(moveDone.wait(10000));
        QList<QByteArray> replies{QByteArray(http.data(), http.length())};
        QElapsedTimer clock;
        clock.start();
        while (replies.last().startsWith('*') && replies.size() < 20)
            replies << fetch(http, controlled("f=w"));
        const qint64 elapsed = clock.elapsed();
        QCOMPARE(replies.size(), SimStage::moveSteps(from, to));
        QCOMPARE(Session::positionOf(replies.last()).x, to.x);
        QVERIFY2(elapsed >= 40 * (replies.size() - 1) - 5, qPrintable(QString::number(elapsed)));
        // Once there, a query is answered at once.
        QVERIFY(log.last().endsWith(" after 40 ms"));
        fetch(http, controlled("f=w"));
        QVERIFY(!log.last().contains(" after "));

        // A client that gives up while a step is pending: the server drops the
        // answer and goes on.
        sim.control().setStepDelay(150);
        http.setUrl(base + QString::fromLatin1(controlled(moveRequest(from.x, from.y, from.z))));
        http.get();
        QTest::qWait(20);
        QCOMPARE(fetch(http, controlTarget("demo", "Scope A", "f=t")), QByteArray("540\n"));
        QTest::qWait(200);
        sim.control().setStepDelay(0);
        QVERIFY(isPositionReply(fetch(http, controlled("f=w"))));

        QImage frame;
        QVERIFY(
            frame.loadFromData(fetch(http, controlTarget("demo", "Scope A", "f=p&ps=3")), "JPEG"));
        QCOMPARE(frame.size(), QSize(1024, 768));

        QCOMPARE(fetch(http, controlled("f=cj&ld=2&tlx=0.0000&tly=0.0000&brx=20000.0000&"
                                        "bry=10000.0000&n=night%0Arun")),
                 QByteArray("+OK\n"));
        QCOMPARE(sim.control().jobs().last().name, QString("night\nrun"));
        QVERIFY2(log.last().endsWith("  job \"night?run\" by demo on Scope A: density 2, "
                                     "(0.0000, 0.0000) to (20000.0000, 10000.0000)"),
                 log.last().constData());
    }
};

TAVRO_TEST_MAIN(TestVeloraSim)
#include "tst_velorasim.moc"
