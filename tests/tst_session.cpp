// The control window: its form, the beginning of a session and the file menu.
#include "modalcatcher.h"
#include "sessiontesting.h"
#include "testmain.h"
#include "views/videowindow.h"

#include <QStatusBar>

class TestSession : public QObject
{
    Q_OBJECT

private slots:
    void openingRequestsGoOutInOrder();
};

void TestSession::openingRequestsGoOutInOrder()
{
    SessionFixture f;
    Session *s = f.begin(f.info(QStringLiteral("Scope A&B"), {QStringLiteral("slide1")}));
    QCOMPARE(s->statusBar()->currentMessage(), QStringLiteral("Ready."));
    QVERIFY(f.server.waitForRequests(7));
    const QList<QByteArray> targets = f.server.targets();
    QVERIFY2(targets.size() >= 7, targets.join(' ').constData());
    QCOMPARE(targets.at(0), QByteArray("/cgi-bin/rcgate?l=jdoe&s=Scope%20A%26B&f=d"));
    QCOMPARE(targets.at(1), QByteArray("/cgi-bin/rcgate?l=jdoe&s=Scope%20A%26B&f=p&ps=1"));
    QCOMPARE(targets.at(2), QByteArray("/cgi-bin/rcgate?l=jdoe&s=Scope%20A%26B&f=t"));
    QCOMPARE(targets.at(3), QByteArray("/small_slides/slide1"));
    QCOMPARE(targets.at(4), QByteArray("/whole_slides/slide1"));
    QCOMPARE(targets.at(5), QByteArray("/fiducials/slide1"));
    QVERIFY(targets.at(6).startsWith("/cgi-bin/rcgate?l=jdoe&s=Scope%20A%26B&f=w&auth="));
    QTRY_VERIFY(!s->sessionVideoWindow()->imageView->grab().isNull());
}

TAVRO_TEST_MAIN(TestSession)
#include "tst_session.moc"
