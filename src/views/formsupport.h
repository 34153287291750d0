#pragma once

#include <QMessageBox>

class QString;
class QWidget;

// A group laid out by a layout sits in a plain container widget that carries
// the layout's object name. The forms call such containers "<layout>Container"
// (a form cannot give two members one name); this gives each container the
// name of its layout, while the layout stays the form's member.
void nameLayoutContainers(QWidget *form);

// The program's message boxes: modal, one "OK" button, the text shown as
// plain text (some texts carry what a server said). Returns when it closes.
void showMessage(QWidget *parent, QMessageBox::Icon icon, const QString &caption,
                 const QString &text);
