/*
 * SessionFixture starts a TestServer whose /cgi-bin/rcgate handler answers by the request's code
 * from the editable replies table, and it serves fixed slide pictures, fiducials and an empty
 * tally. begin() builds and shows a Session pointed at that server using info(). The query helpers
 * read the server's request log and count only requests that carry the jdoe session prefix. jpeg()
 * caches encoded one-colour pictures, shared by all fixtures.
 */
#include "sessiontesting.h"

#include "views/videowindow.h"
#include "viewtesting.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QUrlQuery>

namespace {

// Start of every control request target from the jdoe login; the microscope name follows s=.
const QByteArray kPrefix = "/cgi-bin/rcgate?l=jdoe&s=";

QByteArray fiducialsFile()
{
    // The four fiducials of the whole-slide picture and the slide's size.
    return "200\n150\n2860\n150\n200\n1886\n2860\n1886\n66.1\n43.7\n";
}

} // namespace

SessionFixture::SessionFixture()
{
    replies.insert("d", TestServer::Reply::text("0.65 0.65\nObjective 10x\n"));
    replies.insert("p", TestServer::Reply::jpeg(jpeg(QSize(640, 480))));
    replies.insert("p&inset=1", TestServer::Reply::jpeg(jpeg(QSize(168, 140), Qt::darkRed)));
    replies.insert("t", TestServer::Reply::text("600\n"));
    replies.insert("w", TestServer::Reply::text("+OK 125000.000000 300000.000000 12000.000000\n"));
    replies.insert("m", TestServer::Reply::text("+OK 125000.000000 300000.000000 12000.000000\n"));
    replies.insert("a", TestServer::Reply::text("+OK 125000.000000 300000.000000 12000.000000\n"));
    replies.insert("r", TestServer::Reply::text("+OK 125000.000000 300000.000000 12000.000000\n"));
    replies.insert("m&b=y", TestServer::Reply::text("+OK\n"));
    replies.insert("cj", TestServer::Reply::text("+OK\n"));

    // The table is looked up on each request, so a test's changes to replies take effect from the
    // next request.
    server.setHandler("/cgi-bin/rcgate", [this](const TestServer::Request &request) {
        const auto it = replies.constFind(codeOf(request.target));
        if (it == replies.constEnd())
            return TestServer::Reply::text("not found", 404);
        return it.value();
    });
    server.setReply("/small_slides/slide1", TestServer::Reply::jpeg(jpeg(QSize(383, 255))));
    server.setReply("/whole_slides/slide1", TestServer::Reply::jpeg(jpeg(QSize(3060, 2036))));
    server.setReply("/fiducials/slide1", fiducialsFile());
    server.setReply("/cgi-bin/rctally", QByteArray());
}

SessionFixture::~SessionFixture()
{
    if (session) {
        // The video window is the session's but not owned by it.
        delete session->sessionVideoWindow();
        // The video window is reached through the session, so it must be deleted before the
        // session is reset.
        session.reset();
    }
}

SessionInfo SessionFixture::info(const QString &scopeName, const QStringList &slides) const
{
    SessionInfo si;
    si.host = server.host();
    si.scope.name = scopeName;
    si.scope.slides = slides;
    si.login = QStringLiteral("jdoe");
    si.password = QStringLiteral("secret");
    si.ticket = 0x1f;
    si.fillQueryPrefix();
    return si;
}

Session *SessionFixture::begin()
{
    return begin(info());
}

Session *SessionFixture::begin(SessionInfo record)
{
    // Any earlier session held by the fixture is replaced and destroyed here.
    session = std::make_unique<Session>();
    session->show();
    session->begin(record);
    return session.get();
}

QByteArray SessionFixture::codeOf(const QByteArray &target)
{
    // Only the text after '?' is parsed; with no '?', indexOf gives -1 and the whole target is
    // parsed. For "…&f=m&b=y&auth=1" the code is "m&b=y", and for "…&f=p&inset=1" it is
    // "p&inset=1". A b with any value but "y" adds nothing, while inset counts whatever its value.
    const QUrlQuery query(QString::fromLatin1(target.mid(target.indexOf('?') + 1)));
    QByteArray code = query.queryItemValue(QStringLiteral("f")).toLatin1();
    if (query.queryItemValue(QStringLiteral("b")) == QLatin1String("y"))
        code += "&b=y";
    if (query.hasQueryItem(QStringLiteral("inset")))
        code += "&inset=1";
    return code;
}

QList<QByteArray> SessionFixture::controlRequests() const
{
    QList<QByteArray> out;
    for (const TestServer::Request &r : server.requests()) {
        if (!r.target.startsWith(kPrefix))
            continue;
        // Past the microscope's name and its '&'.
        const qsizetype f = r.target.indexOf("&f=");
        // For "…&s=Scope&f=w&auth=x" this keeps "f=w&auth=x".
        if (f >= 0)
            out << r.target.mid(f + 1);
    }
    return out;
}

int SessionFixture::countOf(const QByteArray &code) const
{
    int n = 0;
    // Requests without the session prefix, such as slide pictures or fiducials, are never counted.
    for (const TestServer::Request &r : server.requests())
        if (r.target.startsWith(kPrefix) && codeOf(r.target) == code)
            ++n;
    return n;
}

bool SessionFixture::waitForCode(const QByteArray &code, int n, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    // Polls the log every 20 ms of event processing until the count is reached or the deadline
    // passes.
    while (countOf(code) < n) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

QByteArray SessionFixture::jpeg(QSize size, QColor colour)
{
    // Every fixture serves the same few pictures: each is encoded once.
    static QHash<QString, QByteArray> made;
    // The key joins the size with the colour's #AARRGGBB name, for example "640x480 " followed by
    // that name, so colours that differ only in alpha get separate entries.
    const QString key = QStringLiteral("%1x%2 %3")
                            .arg(size.width())
                            .arg(size.height())
                            .arg(colour.name(QColor::HexArgb));
    auto it = made.find(key);
    if (it == made.end())
        it = made.insert(key, jpegOf(uniform(size, colour), 90));
    return it.value();
}
