/*
 * Helpers that drive a shown Session through its widgets, plus a SessionDriver that takes over the
 * fixture server's /cgi-bin/rcgate handler. Each request to that path is answered first from a
 * per-code queue of scripted replies. If there is none and the code is "p", the reply is a
 * generated frame whose colour follows the number of "p" requests logged so far; otherwise it
 * comes from the fixture's reply table, or is a 404. Tests tell which frame the video window shows
 * by sampling its centre pixel against frameColour(), and beginSettled() uses that to wait out the
 * opening frames.
 */
#include "sessiondriving.h"

#include "net/authmix.h"
#include "views/videowindow.h"
#include "viewtesting.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QLineEdit>
#include <QSpinBox>
#include <QTest>

void typeInto(QLineEdit *edit, const QString &text)
{
    edit->setFocus();
    edit->selectAll();
    // An empty text types nothing, so Delete clears the selected old text instead.
    if (text.isEmpty())
        QTest::keyClick(edit, Qt::Key_Delete);
    for (const QChar c : text) {
        // ASCII characters go through the key-code overload; any other character is sent as an
        // unknown key carrying the character as its text.
        if (c.unicode() < 0x80)
            QTest::keyClick(edit, char(c.unicode()));
        else // a key of a keyboard with the character on it
            QTest::sendKeyEvent(QTest::Click, edit, Qt::Key_unknown, QString(c), Qt::NoModifier);
    }
}

void typeInto(QSpinBox *box, int value)
{
    box->setFocus();
    box->selectAll();
    QTest::keyClicks(box, QString::number(value));
    // The box takes a typed number at once; Return only confirms it.
    QTest::keyClick(box, Qt::Key_Return);
}

QByteArray controlStates(const Session *s)
{
    QByteArray out;
    // One character per control, in this fixed order, so a test compares against a six-character
    // string such as "101100".
    for (const QWidget *w : {static_cast<const QWidget *>(s->showCurrentPosition),
                             static_cast<const QWidget *>(s->focusStackButton),
                             static_cast<const QWidget *>(s->frameGrabButton),
                             static_cast<const QWidget *>(s->AFButton),
                             static_cast<const QWidget *>(s->slowFocusButton),
                             static_cast<const QWidget *>(s->zSlider)})
        out += w->isEnabled() ? '1' : '0';
    return out;
}

int infoCount(const Session *s, const QString &line)
{
    return int(s->sysInfoBox->toPlainText().count(line));
}

bool nearColour(QColor a, QColor b, int tolerance)
{
    return qAbs(a.red() - b.red()) <= tolerance && qAbs(a.green() - b.green()) <= tolerance &&
           qAbs(a.blue() - b.blue()) <= tolerance;
}

QByteArray tokenOf(const QByteArray &parameters)
{
    const qsizetype at = parameters.indexOf("auth=");
    if (at < 0)
        return QByteArray();
    // Five is the length of "auth=". For "f=w&auth=ab12&x=1", at is 4, start 9 and end 13, giving
    // "ab12"; with no later '&', mid(start, -1) takes the rest of the text.
    const qsizetype start = at + 5;
    const qsizetype end = parameters.indexOf('&', start);
    return parameters.mid(start, end < 0 ? -1 : end - start);
}

SessionDriver::SessionDriver(SessionFixture &f) : fixture(f)
{
    checker.setKey(QStringLiteral("secret"));
    checker.setSeed(0x1f);
    // Handlers are keyed by path, so this replaces the fixture's own handler for /cgi-bin/rcgate.
    fixture.server.setHandler("/cgi-bin/rcgate", [this](const TestServer::Request &request) {
        const QByteArray code = SessionFixture::codeOf(request.target);
        QList<TestServer::Reply> &queued = queues[code];
        // A queued reply wins even for "p", so a scripted frame reply still counts towards
        // framesRequested().
        if (!queued.isEmpty())
            return queued.takeFirst();
        if (code == "p") {
            // The request is already in the server's log: it is frame n.
            TestServer::Reply frame = TestServer::Reply::jpeg(frameJpeg(framesRequested()));
            frame.delayMs = frameDelayMs;
            return frame;
        }
        // A code with neither a queue nor a table entry gets 404, as it does with the fixture's
        // own handler.
        const auto it = fixture.replies.constFind(code);
        if (it == fixture.replies.constEnd())
            return TestServer::Reply::text("not found", 404);
        return it.value();
    });
}

void SessionDriver::queue(const QByteArray &code, const QList<TestServer::Reply> &replies)
{
    queues[code] += replies;
}

QColor SessionDriver::frameColour(int n)
{
    // Twelve hues, each far from the one before and after it.
    return QColor::fromHsv((n * 150) % 360, 255, 220);
}

QByteArray SessionDriver::frameJpeg(int n)
{
    static QHash<int, QByteArray> made;
    // Hues repeat every twelve frames, since 150 * 12 is five full turns: frame 1 gives hue 150,
    // frame 2 gives 300, and frame 13 gives 1950 % 360 = 150 again. Frames 1 and 13 therefore
    // share one cached JPEG.
    const int key = n % 12;
    if (!made.contains(key))
        made.insert(key, SessionFixture::jpeg(QSize(640, 480), frameColour(key)));
    return made.value(key);
}

QByteArray SessionDriver::insetJpeg(int n)
{
    return SessionFixture::jpeg(QSize(168, 140), frameColour(n));
}

bool SessionDriver::showsFrame(int n) const
{
    const Session *s = fixture.session.get();
    if (!s || !s->sessionVideoWindow())
        return false;
    const QImage &frame = s->sessionVideoWindow()->imageView->rawFrame();
    if (frame.isNull())
        return false;
    // Only the centre pixel is sampled, and it is compared within nearColour's default tolerance
    // of 24 per channel.
    return nearColour(frame.pixelColor(frame.width() / 2, frame.height() / 2), frameColour(n));
}

bool SessionDriver::waitForFrame(int n, int timeoutMs) const
{
    QDeadlineTimer deadline(timeoutMs);
    while (!showsFrame(n)) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

Session *SessionDriver::beginSettled()
{
    // The opening position reply asks for a frame, which is dropped while the
    // session's first frame is still on its way: a second frame comes only if
    // the first one is shown by the time the reply is handled.
    auto session = std::make_unique<Session>();
    Session *s = session.get();
    int framesDue = 0;
    const QMetaObject::Connection watch =
        QObject::connect(s, &Session::physicalLocationChanged, s, [this, &framesDue] {
            if (framesDue == 0)
                framesDue = showsFrame(1) ? 2 : 1;
        });
    fixture.session = std::move(session);
    s->show();
    SessionInfo record = fixture.info();
    s->begin(record);

    QDeadlineTimer deadline(kDeadlineMs);
    while (framesDue == 0 && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // Disconnected before returning, since the lambda holds a reference to the local framesDue.
    QObject::disconnect(watch);
    // On any timeout nullptr is returned, but the session stays owned by the fixture.
    if (framesDue == 0 || !fixture.waitForCode("p", framesDue) || !waitForFrame(framesDue))
        return nullptr;
    return s;
}

bool SessionDriver::tokenAccepted(const QByteArray &token) const
{
    bool ok = false;
    const quint32 value = token.toUInt(&ok, 16);
    // The hex text is parsed and unscrambled with the checker's key, the seed is XORed off, and
    // AuthMix::isMixed judges the result; text that is not hex fails at once.
    return ok && !token.isEmpty() && AuthMix::isMixed(checker.unscramble(value) ^ checker.seed());
}

QList<QByteArray> SessionDriver::tokensFrom(quint32 seed, int n)
{
    // The shared generator is seeded before any token is drawn, so the sequence matches what a
    // session draws after the same seed.
    Auth::seedRandom(seed);
    QList<QByteArray> out;
    for (int i = 0; i < n; ++i)
        out << checker.nextToken().toLatin1();
    return out;
}
