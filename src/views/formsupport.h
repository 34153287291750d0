#pragma once

class QWidget;

// A group laid out by a layout sits in a plain container widget that carries
// the layout's object name. The forms call such containers "<layout>Container"
// (a form cannot give two members one name); this gives each container the
// name of its layout, while the layout stays the form's member.
void nameLayoutContainers(QWidget *form);
