#pragma once

#include "deadline.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>

// Closes every modal message box that opens while it lives, from a timer
// through QApplication::activeModalWidget(), and records what each showed.
class ModalCatcher : public QObject
{
    Q_OBJECT

public:
    struct Box
    {
        QString caption;
        QString text;
        int icon = 0; // QMessageBox::Icon
        QStringList buttons;
    };

    explicit ModalCatcher(QObject *parent = nullptr);

    QList<Box> boxes;
    // Called while a box is open, before it is closed (for checks that must
    // happen during the box's nested event loop).
    std::function<void(const Box &)> onBox;

    // Runs the event loop until n boxes have been seen, or the time is up.
    bool waitForBoxes(int n, int timeoutMs = kDeadlineMs);

private:
    void poll();
    QTimer timer;
};
