/*
 * Checks how SessionInfo turns a login and a scope name into the query prefix for control
 * requests, with separators and non-ASCII text percent-encoded as UTF-8. Checks that
 * RequestAddress adds the host and raw name=value pairs after that prefix to make a full http URL.
 * Checks that a copied SessionInfo keeps its own values after the source is changed and deleted,
 * and that a default-constructed one starts empty.
 */
#include "browser/sessioninfo.h"
#include "net/requestaddress.h"
#include "testmain.h"

class TestSessionInfo : public QObject
{
    Q_OBJECT

private slots:
    void queryPrefix_data();
    void queryPrefix();
    void controlRequestsFollowThePrefix();
    void copiesAreIndependent();
};

void TestSessionInfo::queryPrefix_data()
{
    QTest::addColumn<QString>("login");
    QTest::addColumn<QString>("scope");
    QTest::addColumn<QString>("prefix");
    // The space becomes %20, and the prefix ends in '&' so further pairs can be added directly
    // after it.
    QTest::newRow("plain") << "jdoe"
                           << "Scope A"
                           << "/cgi-bin/rcgate?l=jdoe&s=Scope%20A&";
    // '&', '=', '?' and '#' are encoded so that a value cannot split the query or end it: "j&d=e"
    // becomes "j%26d%3De".
    QTest::newRow("separators in values") << "j&d=e"
                                          << "A?B#C"
                                          << "/cgi-bin/rcgate?l=j%26d%3De&s=A%3FB%23C&";
    // Non-ASCII characters are encoded as their UTF-8 bytes: ë becomes %C3%AB and Ä becomes
    // %C3%84.
    QTest::newRow("beyond ASCII") << "zoë"
                                  << "Mikroskop Ä"
                                  << "/cgi-bin/rcgate?l=zo%C3%AB&s=Mikroskop%20%C3%84&";
}

void TestSessionInfo::queryPrefix()
{
    QFETCH(QString, login);
    QFETCH(QString, scope);
    SessionInfo info;
    info.login = login;
    info.scope.name = scope;
    // queryPrefix is read as a field, so it is filled only after the login and scope name are set.
    info.fillQueryPrefix();
    QTEST(info.queryPrefix, "prefix");
}

void TestSessionInfo::controlRequestsFollowThePrefix()
{
    SessionInfo info;
    info.host = "127.0.0.1:8642";
    info.login = "jdoe";
    info.scope.name = "Scope A";
    info.fillQueryPrefix();
    // The prefix already ends in '&', so the first raw pair follows it directly and the second is
    // joined with one '&'.
    const QString position =
        RequestAddress(info.host, info.queryPrefix).raw("f", "w").raw("auth", "1a2b");
    QCOMPARE(position,
             QString("http://127.0.0.1:8642/cgi-bin/rcgate?l=jdoe&s=Scope%20A&f=w&auth=1a2b"));
}

void TestSessionInfo::copiesAreIndependent()
{
    SessionInfo *original = new SessionInfo;
    original->scope.name = "Scope A";
    original->scope.slides = QStringList{"s1", "s2"};
    original->host = "h";
    original->login = "jdoe";
    original->password = "pw";
    original->ticket = 0x1f;
    original->fillQueryPrefix();

    // The copy is taken while the source is still alive, so every later check shows that the copy
    // owns its list, strings, ticket and prefix.
    const SessionInfo copy = *original;
    original->scope.slides.clear();
    original->password = "changed";
    delete original; // the browser goes away after the hand-over

    QCOMPARE(copy.scope.slides, (QStringList{"s1", "s2"}));
    QCOMPARE(copy.password, QString("pw"));
    QCOMPARE(copy.ticket, 0x1fu);
    QCOMPARE(copy.queryPrefix, QString("/cgi-bin/rcgate?l=jdoe&s=Scope%20A&"));

    // A default-constructed SessionInfo has empty strings, a ticket of 0 and a scope that is not
    // reservable.
    const SessionInfo empty;
    QVERIFY(empty.host.isEmpty() && empty.queryPrefix.isEmpty() && empty.scope.name.isEmpty());
    QCOMPARE(empty.ticket, 0u);
    QVERIFY(!empty.scope.reservable);
}

TAVRO_TEST_MAIN(TestSessionInfo)
#include "tst_sessioninfo.moc"
