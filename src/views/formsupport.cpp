/*
 * Helpers for the forms: renaming layout containers after their layouts, and showing a modal
 * plain-text message box.
 */
#include "formsupport.h"

#include <QLayout>
#include <QWidget>

void nameLayoutContainers(QWidget *form)
{
    static const QString suffix = QStringLiteral("Container");
    const auto children = form->findChildren<QWidget *>();
    for (QWidget *w : children) {
        // A container whose layout has no object name keeps its own name.
        if (w->objectName().endsWith(suffix) && w->layout() && !w->layout()->objectName().isEmpty())
            w->setObjectName(w->layout()->objectName());
    }
}

void showMessage(QWidget *parent, QMessageBox::Icon icon, const QString &caption,
                 const QString &text)
{
    QMessageBox box(icon, caption, text, QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}
