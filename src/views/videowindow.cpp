/*
 * Passes each control of the video window on to the image view and shows the stage position under
 * the focus rectangle. The constructor builds the form and wires the checkboxes, slider, combo
 * boxes and button to slots that forward their values. init() then subscribes to the view's offset
 * reports. updateOffset and setPhysical each store their half of the position and rewrite both
 * coordinate fields through coordsToScreen, so the fields show the latest offset and stage
 * position together.
 */
#include "videowindow.h"

#include "net/cnumbers.h"
#include "views/formsupport.h"

VideoWindow::VideoWindow(QWidget *parent, const char *name, Qt::WindowFlags flags)
    : QWidget(parent, flags)
{
    if (name)
        setObjectName(QString::fromUtf8(name));
    setupUi(this);
    nameLayoutContainers(this);
    languageChange();
    resize(QSize(672, 633).expandedTo(minimumSizeHint()));

    // Checkbox slots receive Qt::CheckState values (0 unchecked, 1 partial, 2 checked); only
    // showFARStateChanged turns them into a bool, the others pass the number on unchanged.
    connect(showFAR, SIGNAL(stateChanged(int)), this, SLOT(showFARStateChanged(int)));
    connect(contrastCheck, SIGNAL(stateChanged(int)), this, SLOT(contrastChanged(int)));
    connect(brightnessSlider_2, SIGNAL(valueChanged(int)), this, SLOT(brightnessChanged(int)));
    connect(filterChoices, SIGNAL(activated(int)), this, SLOT(filterChanged(int)));
    connect(CheckBox3_2, SIGNAL(stateChanged(int)), this, SLOT(toggleBrightness(int)));
    connect(ComboBox2, SIGNAL(activated(int)), this, SLOT(channelChanged(int)));
    connect(CheckBox4, SIGNAL(stateChanged(int)), this, SLOT(useInvert(int)));
    connect(videoResComboBox, SIGNAL(activated(int)), this, SLOT(vidSizeChanged(int)));
    connect(PushButton14, SIGNAL(clicked()), this, SLOT(handleSaveButton()));
    // imageView is a member of the form, so this connection can only be made after setupUi has
    // built it.
    init();
}

void VideoWindow::init()
{
    connect(imageView, SIGNAL(offsetChanged(float, float)), this, SLOT(updateOffset(float, float)));
}

void VideoWindow::languageChange()
{
    retranslateUi(this);
}

void VideoWindow::filterChanged(int index)
{
    imageView->changeFilter(index);
}

void VideoWindow::updateImage(QImage &image)
{
    imageView->setImage(image);
}

void VideoWindow::showFARStateChanged(int state)
{
    // Only Qt::Checked (2) shows the rectangle; a partially checked box (1) hides it.
    imageView->setShowFAR(state == 2);
}

void VideoWindow::brightnessChanged(int percent)
{
    imageView->setBrightness(percent);
}

void VideoWindow::contrastChanged(int state)
{
    imageView->setContrast(state);
}

void VideoWindow::toggleBrightness(int state)
{
    imageView->toggleBrightness(state);
}

void VideoWindow::channelChanged(int index)
{
    imageView->setChannel(index);
}

void VideoWindow::useInvert(int state)
{
    imageView->useInvert(state);
}

void VideoWindow::vidSizeChanged(int index)
{
    // Combo rows count from 0 while video formats count from 1: row 2 becomes format 3, which
    // VideoView takes as 1024x768.
    imageView->setVideoFormat(index + 1);
    emit videoFormatChanged(index + 1);
}

void VideoWindow::setMPP(float x, float y)
{
    imageView->setMPP(x, y);
}

void VideoWindow::updateOffset(float x, float y)
{
    offsetX = x;
    offsetY = y;
    // A change in either the offset or the stage position rewrites both fields.
    coordsToScreen();
}

void VideoWindow::setPhysical(CoordinateTriple &position)
{
    physical = position;
    coordsToScreen();
}

void VideoWindow::disableResSwitching()
{
    videoResComboBox->setEnabled(false);
}

// The stage position under the centre of the focus rectangle, in
// millimetres: the offset comes in micrometres, the stage position in tenths
// of a micrometre.
void VideoWindow::coordsToScreen()
{
    // Written as printf's "%.4f" in the C locale: a point whatever the user's locale.
    xCoord->setText(cFixed(offsetX * 0.001 + physical.x * 0.0001, 4));
    // Example: an offset of 250 micrometres and a stage x of 12000 tenths give 0.25 + 1.2, shown
    // as 1.4500.
    yCoord->setText(cFixed(offsetY * 0.001 + physical.y * 0.0001, 4));
}

void VideoWindow::handleSaveButton()
{
    imageView->saveImage();
}
