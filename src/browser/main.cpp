#include <QApplication>

#include <clocale>

#include "browser/scopebrowser.h"

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    // Numbers in requests, replies and fields always use the C format.
    std::setlocale(LC_NUMERIC, "C");

    ScopeBrowser *browser = new ScopeBrowser();
    browser->setAppRef(&app);
    browser->show();
    QObject::connect(&app, &QApplication::lastWindowClosed, &app, &QApplication::quit);
    return app.exec();
}
