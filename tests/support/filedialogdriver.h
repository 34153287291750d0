#pragma once

#include <QApplication>
#include <QFileDialog>
#include <QObject>
#include <QString>
#include <QTimer>

// Answers the next file dialog that opens: records it and then either
// selects a file and accepts, or rejects it.
class FileDialogDriver : public QObject
{
public:
    explicit FileDialogDriver(const QString &file) : answer(file)
    {
        timer.setInterval(5);
        connect(&timer, &QTimer::timeout, this, [this] { poll(); });
        timer.start();
    }
    QString objectName;
    int fileMode = -1;
    bool seen = false;

private:
    void poll()
    {
        auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible() || seen)
            return;
        seen = true;
        objectName = dialog->objectName();
        fileMode = dialog->fileMode();
        if (answer.isEmpty()) {
            dialog->reject();
        } else {
            dialog->selectFile(answer);
            static_cast<QDialog *>(dialog)->accept(); // as the dialog's own button does
        }
    }
    QString answer;
    QTimer timer;
};
