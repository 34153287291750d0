#include "formsupport.h"

#include <QLayout>
#include <QWidget>

void nameLayoutContainers(QWidget *form)
{
    static const QString suffix = QStringLiteral("Container");
    const auto children = form->findChildren<QWidget *>();
    for (QWidget *w : children) {
        if (w->objectName().endsWith(suffix) && w->layout() && !w->layout()->objectName().isEmpty())
            w->setObjectName(w->layout()->objectName());
    }
}
