/*
 * Drives a scope browser through the widgets a user touches, and finds or deletes the top-level
 * windows that tests leave behind. topLevel collects the application's top-level widgets of one
 * class; the listing and deleting helpers are built on it.
 */
#include "browsertesting.h"

#include "deadline.h"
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
    // Both conditions are needed: a button already reading "Refresh" with an empty list does not
    // count as signed in. The wait gives up after kDeadlineMs.
    return QTest::qWaitFor(
        [browser] {
            return browser->connectToServer->text() == QLatin1String("Refresh") &&
                   browser->scopeListBox->count() > 0;
        },
        kDeadlineMs);
}

void clickScope(ScopeBrowser *browser, int row)
{
    QListWidget *list = browser->scopeListBox;
    const QRect place = list->visualItemRect(list->item(row));
    // The click goes to the viewport at the row's visual centre, in viewport coordinates, where a
    // real click would land.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, place.center());
}

namespace {

template <class Window> QList<Window *> topLevel()
{
    QList<Window *> out;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *window = qobject_cast<Window *>(w))
            out << window;
    return out;
}

} // namespace

QList<Session *> openSessions()
{
    return topLevel<Session>();
}

QList<ScopeBrowser *> openBrowsers()
{
    return topLevel<ScopeBrowser>();
}

void deleteBrowsers()
{
    qDeleteAll(openBrowsers());
}

void deleteSessionWindows()
{
    for (Session *s : openSessions()) {
        // The video window is reached through its session, so it is deleted while the session
        // still exists.
        delete s->sessionVideoWindow();
        delete s;
    }
    // Browsers go last, after every session has been deleted.
    deleteBrowsers();
}
