#pragma once

// A control window begun against the scripted test server, for the tests of
// the control session. Every control request goes to /cgi-bin/rcgate with the
// session's prefix; the fixture answers each request code from a table that a
// test can change, and serves a slide, its fiducials and no marks.

#include "browser/sessioninfo.h"
#include "session/session.h"
#include "testserver.h"

#include <QHash>
#include <QImage>
#include <memory>

class SessionFixture
{
public:
    SessionFixture();
    ~SessionFixture();

    // The record a browser would hand over: login jdoe, password "secret",
    // ticket 0x1f, the microscope "Scope A" with the slides given.
    SessionInfo info(const QString &scopeName = QStringLiteral("Scope A"),
                     const QStringList &slides = {QStringLiteral("slide1")}) const;

    // Builds the control window, shows it and begins the session with `record`
    // (info() when none is given). The opening replies are those of replies.
    Session *begin();
    Session *begin(SessionInfo record);

    // The code a control request is answered by: its f= value, with "&b=y"
    // for a focus-stack z move and "&inset=1" for an inset picture
    // ("m", "w", "a", "r", "d", "t", "p", "m&b=y", "p&inset=1", "cj").
    static QByteArray codeOf(const QByteArray &target);
    // The control requests received so far, as their parameters after the
    // session's prefix ("f=w&auth=...", "f=p&ps=1", ...), in order of arrival.
    QList<QByteArray> controlRequests() const;
    // Runs the event loop until `n` control requests with `code` have arrived.
    bool waitForCode(const QByteArray &code, int n = 1, int timeoutMs = kDeadlineMs);
    int countOf(const QByteArray &code) const;

    // A JPEG of one colour.
    static QByteArray jpeg(QSize size, QColor colour = Qt::darkCyan);

    TestServer server;
    // Replies by request code; a code without an entry gets 404.
    QHash<QByteArray, TestServer::Reply> replies;
    std::unique_ptr<Session> session;
};
