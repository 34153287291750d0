#pragma once

// Driving a begun control window as its user does, for the tests of moves,
// focus stacks and jobs: typing into its fields, reading its motion controls
// and its System Info lines, checking the tokens of its requests, scripting
// a run of replies for one request code, and telling its video frames apart:
// every video frame the server sends has a colour of its own.

#include "net/auth.h"
#include "sessiontesting.h"

#include <QColor>
#include <QHash>
#include <QList>

class QLineEdit;
class QSpinBox;

// Replaces a field's text as a user does: select everything, then type.
void typeInto(QLineEdit *edit, const QString &text);
void typeInto(QSpinBox *box, int value);

// The six motion controls ("Show Current Position", "Get Focus Stack",
// "Move", "Quick", "Accurate", the focus slider) as "1" (on) or "0" (off).
QByteArray controlStates(const Session *s);

// How often `line` stands in the System Info box.
int infoCount(const Session *s, const QString &line);

// Colours compared with room for JPEG's rounding.
bool nearColour(QColor a, QColor b, int tolerance = 24);

// The token of a control request's parameters: the text after "auth=" up to
// the next '&' or the end.
QByteArray tokenOf(const QByteArray &parameters);

class SessionDriver
{
public:
    // Takes over the answers of the fixture's server; the fixture's table
    // still answers every code without a queued reply.
    explicit SessionDriver(SessionFixture &fixture);

    // Replies for `code` taken in turn, before the table answers it again.
    void queue(const QByteArray &code, const QList<TestServer::Reply> &replies);

    // Begins the session and waits until its opening position reply has been
    // handled and every video frame asked for until then is shown.
    Session *beginSettled();

    // The colour of the n-th video frame the server sends (1 for the first).
    static QColor frameColour(int n);
    // A JPEG of the colour, at the size of a video frame or of an inset.
    static QByteArray frameJpeg(int n);
    static QByteArray insetJpeg(int n);
    int framesRequested() const { return fixture.countOf("p"); }
    // True when the video window shows frame n.
    bool showsFrame(int n) const;
    bool waitForFrame(int n, int timeoutMs = kDeadlineMs) const;

    // Every video frame is sent this late.
    int frameDelayMs = 0;

    // True when the server would take `token` from the fixture's session
    // (password "secret", ticket 0x1f).
    bool tokenAccepted(const QByteArray &token) const;
    // The tokens such a session takes in turn once the shared generator has
    // been seeded with `seed`. Seeds the generator itself.
    QList<QByteArray> tokensFrom(quint32 seed, int n);

    SessionFixture &fixture;

private:
    // Made before the session, since every new Auth reseeds the generator
    // that the session's tokens come from.
    Auth checker;
    QHash<QByteArray, QList<TestServer::Reply>> queues;
};
