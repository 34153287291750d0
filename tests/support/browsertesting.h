#pragma once

// Driving a scope browser as a user does, for the tests that start from the
// first window: open it on a server, sign in and wait for the microscope list.

#include "browser/scopebrowser.h"

#include <QList>
#include <QString>

class Session;

// A new, shown scope browser whose "Server:" field names `host`. It deletes
// itself once it has handed a session over; hold it in a QPointer.
ScopeBrowser *openBrowser(const QString &host);

// Types the login name and password, presses "Connect" and waits for the
// microscope list. False when the list did not arrive in time.
bool signIn(ScopeBrowser *browser, const QString &login = QStringLiteral("jdoe"),
            const QString &password = QStringLiteral("secret"));

// Clicks the microscope in row `row` of the list.
void clickScope(ScopeBrowser *browser, int row);

// The control windows that exist now, shown or hidden.
QList<Session *> openSessions();
// The scope browsers that exist now.
QList<ScopeBrowser *> openBrowsers();
// Deletes every scope browser.
void deleteBrowsers();
// Deletes every scope browser and control window with its video window.
void deleteSessionWindows();
