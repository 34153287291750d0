/*
 * Polls every 5 ms for a visible modal message box. It records the box's caption, text, icon and
 * button labels once, then closes it.
 */
#include "modalcatcher.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QMessageBox>

ModalCatcher::ModalCatcher(QObject *parent) : QObject(parent)
{
    timer.setInterval(5);
    connect(&timer, &QTimer::timeout, this, &ModalCatcher::poll);
    timer.start();
}

void ModalCatcher::poll()
{
    auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
    // The tavroCaught property marks a box as handled, so a box still open on the next tick is not
    // recorded twice.
    if (!box || !box->isVisible() || box->property("tavroCaught").toBool())
        return;
    box->setProperty("tavroCaught", true);
    Box seen;
    seen.caption = box->windowTitle();
    seen.text = box->text();
    seen.icon = box->icon();
    for (QAbstractButton *b : box->buttons())
        seen.buttons << b->text();
    boxes << seen;
    if (onBox)
        onBox(seen);
    // The first button is clicked, whatever its role; a box without buttons is rejected.
    QAbstractButton *ok = box->buttons().value(0);
    if (ok)
        ok->click();
    else
        box->reject();
}

bool ModalCatcher::waitForBoxes(int n, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    // Events are processed in 10 ms slices so the poll timer can fire during the wait.
    while (boxes.size() < n && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return boxes.size() >= n;
}
