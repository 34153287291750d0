#include "browsertesting.h"

#include "session/session.h"
#include "views/videowindow.h"

#include <QApplication>
#include <QListWidget>
#include <QPushButton>
#include <QtTest>

ScopeBrowser *openBrowser(const QString &host)
{
    auto *browser = new ScopeBrowser;
    browser->hostName->setText(host);
    browser->show();
    return browser;
}

bool signIn(ScopeBrowser *browser, const QString &login, const QString &password)
{
    browser->loginBox->setText(login);
    browser->passwordBox->setText(password);
    QTest::mouseClick(browser->connectToServer, Qt::LeftButton);
    return QTest::qWaitFor([browser] {
        return browser->connectToServer->text() == QLatin1String("Refresh") &&
               browser->scopeListBox->count() > 0;
    });
}

void clickScope(ScopeBrowser *browser, int row)
{
    QListWidget *list = browser->scopeListBox;
    const QRect place = list->visualItemRect(list->item(row));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, place.center());
}

QList<Session *> openSessions()
{
    QList<Session *> out;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *s = qobject_cast<Session *>(w))
            out << s;
    return out;
}

QList<ScopeBrowser *> openBrowsers()
{
    QList<ScopeBrowser *> out;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *b = qobject_cast<ScopeBrowser *>(w))
            out << b;
    return out;
}

void deleteBrowsers()
{
    qDeleteAll(openBrowsers());
}

void deleteSessionWindows()
{
    for (Session *s : openSessions()) {
        delete s->sessionVideoWindow();
        delete s;
    }
    deleteBrowsers();
}
