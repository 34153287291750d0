/*
 * Qt Test suite that drives a VideoWindow through its widgets and checks what it shows and emits:
 * the starting state of its controls, its layout containers, how a stage position and click
 * offsets become the X/Y text, how the image settings change a shown frame, format choice, locked
 * resolution and the save dialog. The helpers in the anonymous namespace pick combo items with the
 * keyboard, list combo texts, build uniform 640x480 frames and sample the centre of the shown
 * frame. Each test builds its own window, so no state carries over between tests. Tests that read
 * pixels or open popups first show the window and wait until it is exposed.
 */
#include "testmain.h"
#include "views/videowindow.h"
#include "viewtesting.h"

#include <QAbstractItemView>
#include <QFileDialog>
#include <QSignalSpy>
#include <QTimer>

namespace {

// Chooses an item of a combo box as a user does with the keyboard: opens the
// list, moves to the item and presses Return (which also re-chooses the
// current item).
void choose(QComboBox *box, int index)
{
    // F4 opens the popup list; the arrow keys then move from the row that is current at that
    // moment. For the current index neither loop runs, so only Return is sent.
    QTest::keyClick(box, Qt::Key_F4);
    QAbstractItemView *list = box->view();
    QTRY_VERIFY(list->isVisible());
    const int from = list->currentIndex().row();
    for (int i = from; i < index; ++i)
        QTest::keyClick(list, Qt::Key_Down);
    for (int i = from; i > index; --i)
        QTest::keyClick(list, Qt::Key_Up);
    QTest::keyClick(list, Qt::Key_Return);
    // Waiting for the popup to close makes sure the selection has been handled before the caller
    // checks any results.
    QTRY_VERIFY(!list->isVisible());
}

QStringList items(const QComboBox *box)
{
    QStringList out;
    for (int i = 0; i < box->count(); ++i)
        out << box->itemText(i);
    return out;
}

QImage uniformFrame(QRgb colour)
{
    // Matches the default 640x480 view, so the frame fills it without any scaling.
    return uniform({640, 480}, colour);
}

QRgb shownPixel(const VideoWindow &w)
{
    // Samples the centre of the processed frame; in a uniform frame this one pixel stands for all
    // of them.
    return w.imageView->shownFrame().pixel(320, 240);
}

} // namespace

class TestVideoWindow : public QObject
{
    Q_OBJECT

private slots:
    void startState();
    void layoutContainers();
    void coordsToScreen_data();
    void coordsToScreen();
    void placementsMoveTheCoordinates();
    void placementBeforeAnyPosition();
    void settingsReachTheView();
    void choosingAFormat();
    void rechoosingTheCurrentFormat();
    void disableResSwitching();
    void saveButtonOpensTheFileDialog();
};

void TestVideoWindow::startState()
{
    VideoWindow w;
    QCOMPARE(w.objectName(), QStringLiteral("VideoWindow"));
    QCOMPARE(w.windowTitle(), QStringLiteral("Tavro: Video"));
    // The window's size is also checked in choosingAFormat, which requires it to stay the same
    // after the view grows.
    QCOMPARE(w.size(), QSize(672, 633));
    QVERIFY(w.isWindow());

    QCOMPARE(w.PushButton14->text(), QStringLiteral("Save Image"));
    QCOMPARE(w.TextLabel1_2->text(), QStringLiteral("X:"));
    QCOMPARE(w.TextLabel1_2_3->text(), QStringLiteral("mm"));
    QCOMPARE(w.TextLabel1_2_2->text(), QStringLiteral("Y:"));
    QCOMPARE(w.TextLabel1_2_3_2->text(), QStringLiteral("mm"));
    QVERIFY(w.xCoord->text().isEmpty());
    QVERIFY(w.yCoord->text().isEmpty());
    QVERIFY(!w.xCoord->isReadOnly());
    for (QWidget *x :
         {static_cast<QWidget *>(w.TextLabel1_2), static_cast<QWidget *>(w.xCoord),
          static_cast<QWidget *>(w.TextLabel1_2_3), static_cast<QWidget *>(w.TextLabel1_2_2),
          static_cast<QWidget *>(w.yCoord), static_cast<QWidget *>(w.TextLabel1_2_3_2)})
        QCOMPARE(x->font().families().value(0), QStringLiteral("Helvetica [Urw]"));

    QCOMPARE(w.GroupBox1->title(), QStringLiteral("Image Adjustment"));
    QCOMPARE(w.GroupBox1->geometry(), QRect(10, 10, 640, 77));
    QCOMPARE(w.CheckBox4->text(), QStringLiteral("Invert Video"));
    QVERIFY(!w.CheckBox4->isChecked());
    QCOMPARE(w.CheckBox3_2->text(), QStringLiteral("Gain"));
    QVERIFY(!w.CheckBox3_2->isChecked());
    QCOMPARE(w.brightnessSlider_2->orientation(), Qt::Horizontal);
    QCOMPARE(w.brightnessSlider_2->minimum(), 20);
    QCOMPARE(w.brightnessSlider_2->maximum(), 200);
    QCOMPARE(w.brightnessSlider_2->value(), 100);
    QCOMPARE(w.contrastCheck->text(), QStringLiteral("Contrast Expansion"));
    QVERIFY(w.contrastCheck->isChecked());
    QCOMPARE(w.TextLabel1->text(), QStringLiteral("Color Channel"));
    QCOMPARE(items(w.ComboBox2), QStringList({"Normal", "Red", "Green", "Blue"}));
    QCOMPARE(w.ComboBox2->currentIndex(), 0);
    QVERIFY(!w.ComboBox2->isEditable());
    QCOMPARE(w.TextLabel4->text(), QStringLiteral("Colored Filter"));
    QCOMPARE(items(w.filterChoices),
             QStringList({"None", "Red Filter", "Green Filter", "Blue Filter"}));
    QCOMPARE(w.filterChoices->currentIndex(), 0);
    QCOMPARE(w.showFAR->text(), QStringLiteral("Focus Overlay"));
    QVERIFY(w.showFAR->isChecked());
    QCOMPARE(w.showFAR->sizePolicy().horizontalPolicy(), QSizePolicy::Preferred);
    QCOMPARE(w.showFAR->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
    for (QWidget *x :
         {static_cast<QWidget *>(w.CheckBox4), static_cast<QWidget *>(w.CheckBox3_2),
          static_cast<QWidget *>(w.contrastCheck), static_cast<QWidget *>(w.ComboBox2),
          static_cast<QWidget *>(w.TextLabel1), static_cast<QWidget *>(w.filterChoices),
          static_cast<QWidget *>(w.TextLabel4), static_cast<QWidget *>(w.showFAR)})
        QCOMPARE(x->font().pointSize(), 10);
    QCOMPARE(w.Line3->frameShape(), QFrame::VLine);
    QCOMPARE(w.Line4->frameShadow(), QFrame::Sunken);

    QCOMPARE(items(w.videoResComboBox),
             QStringList({"640x480", "800x600", "1024x768", "1280x960"}));
    QCOMPARE(w.videoResComboBox->currentIndex(), 0);
    QVERIFY(w.videoResComboBox->isEnabled());
    QCOMPARE(w.imageView->geometry(), QRect(10, 140, 640, 480));
    QVERIFY(!w.imageView->hasMouseTracking());
    QCOMPARE(w.imageView->cursor().shape(), Qt::ArrowCursor);
    QCOMPARE(w.imageView->objectName(), QStringLiteral("imageView"));
    // With both offsets at zero, the first setPhysical shows the position alone.
    QCOMPARE(w.offsetX, 0.0f);
    QCOMPARE(w.offsetY, 0.0f);
}

void TestVideoWindow::layoutContainers()
{
    VideoWindow w;
    struct
    {
        const char *name;
        QLayout *layout;
        QWidget *parent;
    } expected[] = {{"Layout6", w.Layout6, &w},
                    {"Layout23", w.Layout23, w.GroupBox1},
                    {"Layout18", w.Layout18, w.GroupBox1},
                    {"Layout19", w.Layout19, w.GroupBox1}};
    for (const auto &e : expected) {
        // Each layout sits on a container widget that has the same object name, which is how the
        // container is found here.
        auto *container = w.findChild<QWidget *>(QLatin1String(e.name));
        QVERIFY2(container, e.name);
        QCOMPARE(container->layout(), e.layout);
        QCOMPARE(e.layout->objectName(), QLatin1String(e.name));
        QCOMPARE(container->parentWidget(), e.parent);
        QCOMPARE(e.layout->spacing(), 6);
        QCOMPARE(e.layout->contentsMargins(), QMargins(0, 0, 0, 0));
    }
    // The six items are label, field and unit for X, then the same three for Y, so the fields sit
    // at indexes 1 and 4.
    QCOMPARE(w.Layout6->count(), 6);
    QCOMPARE(w.Layout6->itemAt(1)->widget(), w.xCoord);
    QCOMPARE(w.Layout6->itemAt(4)->widget(), w.yCoord);
    QCOMPARE(w.TextLabel1_2->parentWidget()->objectName(), QStringLiteral("Layout6"));
    // The groups lie left to right: channel, gain, filter.
    auto x = [&](const char *name) { return w.findChild<QWidget *>(name)->x(); };
    QVERIFY(x("Layout18") < x("Line3"));
    QVERIFY(x("Line3") < x("Layout23"));
    QVERIFY(x("Layout23") < x("Line4"));
    QVERIFY(x("Line4") < x("Layout19"));
}

void TestVideoWindow::coordsToScreen_data()
{
    QTest::addColumn<float>("physicalX");
    QTest::addColumn<float>("physicalY");
    QTest::addColumn<float>("offsetX");
    QTest::addColumn<float>("offsetY");
    QTest::addColumn<QString>("x");
    QTest::addColumn<QString>("y");

    // Physical values are divided by 10000 and offsets by 1000 before being added, shown with four
    // decimals: 10000/10000 = 1.0000.
    QTest::newRow("position alone") << 10000.0f << 20000.0f << 0.0f << 0.0f << "1.0000"
                                    << "2.0000";
    // X: 1.0 + (-118/1000) = 0.8820; Y: 2.0 + 85/1000 = 2.0850.
    QTest::newRow("offset added") << 10000.0f << 20000.0f << -118.0f << 85.0f << "0.8820"
                                  << "2.0850";
    QTest::newRow("offset alone") << 0.0f << 0.0f << -118.0f << 0.0f << "-0.1180"
                                  << "0.0000";
    // -0.01/1000 rounds to zero at four decimals, but the sign is kept in the text.
    QTest::newRow("a tiny negative prints -0") << 0.0f << 0.0f << -0.01f << 0.01f << "-0.0000"
                                               << "0.0000";
    // 756700/10000 + 0.5/1000 = 75.6705 and 503250/10000 - 0.5/1000 = 50.3245, which checks that
    // float precision holds at large values.
    QTest::newRow("large position") << 756700.0f << 503250.0f << 0.5f << -0.5f << "75.6705"
                                    << "50.3245";
}

void TestVideoWindow::coordsToScreen()
{
    QFETCH(float, physicalX);
    QFETCH(float, physicalY);
    QFETCH(float, offsetX);
    QFETCH(float, offsetY);
    QFETCH(QString, x);
    QFETCH(QString, y);

    VideoWindow w;
    CoordinateTriple p;
    p.x = physicalX;
    p.y = physicalY;
    // z gets an odd value so the test can check that it passes through setPhysical unchanged, even
    // though it is never shown.
    p.z = 123;
    w.setPhysical(p);
    w.updateOffset(offsetX, offsetY);
    QCOMPARE(w.xCoord->text(), x);
    QCOMPARE(w.yCoord->text(), y);
    QCOMPARE(w.physical.z, 123.0f);
}

void TestVideoWindow::placementsMoveTheCoordinates()
{
    VideoWindow w;
    w.setMPP(0.5f, 0.5f);
    CoordinateTriple p;
    p.x = 10000;
    p.y = 20000;
    p.z = 55;
    w.setPhysical(p);
    QCOMPARE(w.xCoord->text(), QStringLiteral("1.0000"));
    QCOMPARE(w.yCoord->text(), QStringLiteral("2.0000"));

    // 236 pixels left of and 170 below the centre at 0.5 um per pixel.
    pressAt(w.imageView, QPoint(0, 479));
    // A point below the centre gives a positive offsetY and a point left of it a negative offsetX,
    // matching the signs in the "offset added" row of coordsToScreen.
    QCOMPARE(w.offsetX, -118.0f);
    QCOMPARE(w.offsetY, 85.0f);
    QCOMPARE(w.xCoord->text(), QStringLiteral("0.8820"));
    QCOMPARE(w.yCoord->text(), QStringLiteral("2.0850"));

    // Typed text is never read and goes at the next update.
    w.xCoord->setText(QStringLiteral("garbage"));
    // The fields are rebuilt from physical and the stored offsets alone, so the earlier offset of
    // -118 still applies: 0.8820.
    w.setPhysical(p);
    QCOMPARE(w.xCoord->text(), QStringLiteral("0.8820"));

    // With the overlay off, dragging still updates the fields.
    QTest::mouseClick(w.showFAR, Qt::LeftButton);
    QVERIFY(!w.showFAR->isChecked());
    // Pressing at (300, 200) and releasing at the centre leaves zero offset, so the fields go back
    // to the position alone.
    QTest::mousePress(w.imageView, Qt::LeftButton, {}, QPoint(300, 200));
    QTest::mouseMove(w.imageView, QPoint(320, 240));
    QTest::mouseRelease(w.imageView, Qt::LeftButton, {}, QPoint(320, 240));
    QCOMPARE(w.xCoord->text(), QStringLiteral("1.0000"));
    QCOMPARE(w.yCoord->text(), QStringLiteral("2.0000"));
}

void TestVideoWindow::placementBeforeAnyPosition()
{
    VideoWindow w;
    // The view is 640 wide, so x 84 lies 236 pixels left of the centre at 320.
    pressAt(w.imageView, QPoint(84, 240));
    QCOMPARE(w.xCoord->text(), QStringLiteral("0.0000")); // no scale yet
    w.setMPP(0.5f, 0.5f);
    pressAt(w.imageView, QPoint(84, 240));
    // At 0.5 per pixel, 236 pixels gives an offsetX of -118, and -118/1000 shows as -0.1180.
    QCOMPARE(w.xCoord->text(), QStringLiteral("-0.1180"));
    QCOMPARE(w.yCoord->text(), QStringLiteral("0.0000"));
}

// Every control acts on the view as a user sets it.
void TestVideoWindow::settingsReachTheView()
{
    VideoWindow w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QImage frame = uniformFrame(qRgb(100, 150, 200));
    w.updateImage(frame);
    // In a uniform frame each channel's one crowded bin is both its low and
    // its high level, so the stretch turns everything black; switch it off.
    QCOMPARE(shownPixel(w), qRgb(0, 0, 0));
    QTest::mouseClick(w.contrastCheck, Qt::LeftButton);
    QVERIFY(!w.contrastCheck->isChecked());
    QCOMPARE(shownPixel(w), qRgb(100, 150, 200));

    QTest::mouseClick(w.CheckBox3_2, Qt::LeftButton); // gain on at 100
    // Expected values at gain 100 are each one less than the input.
    QCOMPARE(shownPixel(w), qRgb(99, 149, 199));
    w.brightnessSlider_2->setFocus();
    QTest::keyClick(w.brightnessSlider_2, Qt::Key_End); // 200
    QCOMPARE(w.brightnessSlider_2->value(), 200);
    // At 200 the red value nearly doubles to 199, while green and blue would pass 255 and are
    // clipped to it.
    QCOMPARE(shownPixel(w), qRgb(199, 255, 255));
    QTest::mouseClick(w.CheckBox3_2, Qt::LeftButton); // gain off

    choose(w.filterChoices, 3); // blue filter
    // The blue filter's expected values scale red and green by 0.8 (100 to 80, 150 to 120) and
    // leave blue alone.
    QCOMPARE(shownPixel(w), qRgb(80, 120, 200));
    choose(w.filterChoices, 0);
    choose(w.ComboBox2, 2); // green as grey
    // The green channel shown as grey copies 150 into all three channels.
    QCOMPARE(shownPixel(w), qRgb(150, 150, 150));
    choose(w.ComboBox2, 0);
    QTest::mouseClick(w.CheckBox4, Qt::LeftButton); // invert
    // Inverting gives 255 minus each value: 155, 105, 55.
    QCOMPARE(shownPixel(w), qRgb(155, 105, 55));
    QTest::mouseClick(w.CheckBox4, Qt::LeftButton);
    QCOMPARE(shownPixel(w), qRgb(100, 150, 200));

    // The stretch again: the one crowded bin of each channel becomes 0.
    QTest::mouseClick(w.contrastCheck, Qt::LeftButton);
    QCOMPARE(shownPixel(w), qRgb(0, 0, 0));

    // Focus overlay off and on.
    auto redAt = [&](QPoint p) {
        // grab() renders the widget with its overlay, unlike shownFrame(), which holds only the
        // processed image.
        const QRgb c = w.imageView->grab().toImage().pixel(p);
        return qRed(c) == 255 && qGreen(c) == 0 && qBlue(c) == 0;
    };
    QVERIFY(redAt(w.imageView->farTopLeft()));
    QTest::mouseClick(w.showFAR, Qt::LeftButton);
    QVERIFY(!redAt(w.imageView->farTopLeft()));
    QTest::mouseClick(w.showFAR, Qt::LeftButton);
    QVERIFY(redAt(w.imageView->farTopLeft()));
}

void TestVideoWindow::choosingAFormat()
{
    VideoWindow w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QSignalSpy spy(&w, &VideoWindow::videoFormatChanged);
    // The view has the new size when the signal goes out.
    QSize sizeAtSignal;
    connect(&w, &VideoWindow::videoFormatChanged, this,
            [&] { sizeAtSignal = w.imageView->size(); });

    choose(w.videoResComboBox, 2);
    QCOMPARE(spy.size(), 1);
    // The signal carries the chosen index plus one: index 2 gives 3, and the later choices of 3
    // and 0 give 4 and 1.
    QCOMPARE(spy.at(0).at(0).toInt(), 3);
    QCOMPARE(sizeAtSignal, QSize(1024, 768));
    // Only the view takes the new frame size; the window keeps its own.
    QCOMPARE(w.imageView->size(), QSize(1024, 768));
    QCOMPARE(w.size(), QSize(672, 633)); // the window keeps its size

    choose(w.videoResComboBox, 3);
    QCOMPARE(spy.at(1).at(0).toInt(), 4);
    QCOMPARE(w.imageView->size(), QSize(1280, 960));
    choose(w.videoResComboBox, 0);
    QCOMPARE(spy.at(2).at(0).toInt(), 1);
    QCOMPARE(w.imageView->size(), QSize(640, 480));
}

void TestVideoWindow::rechoosingTheCurrentFormat()
{
    VideoWindow w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QImage frame = uniformFrame(qRgb(100, 150, 200));
    w.updateImage(frame);
    QTest::mouseClick(w.contrastCheck, Qt::LeftButton);
    QTest::mouseClick(w.CheckBox4, Qt::LeftButton);
    QCOMPARE(shownPixel(w), qRgb(155, 105, 55));

    QSignalSpy spy(&w, &VideoWindow::videoFormatChanged);
    // Choosing the item that is already current still emits the signal and resets the view size.
    choose(w.videoResComboBox, 0);
    QCOMPARE(spy.size(), 1);
    QCOMPARE(spy.at(0).at(0).toInt(), 1);
    QCOMPARE(w.imageView->size(), QSize(640, 480));
    // The stages wait for the next frame: a setting change shows the frame
    // as it came.
    QTest::mouseClick(w.CheckBox3_2, Qt::LeftButton);
    // After the format signal, a change to a setting shows the stored frame without any
    // processing, and the new setting takes effect only with the next updateImage.
    QCOMPARE(shownPixel(w), qRgb(100, 150, 200));
    w.updateImage(frame);
    // This matches gain running before invert: 100 becomes 99 at gain 100, then 255 - 99 = 156.
    QCOMPARE(shownPixel(w), qRgb(156, 106, 56));
}

void TestVideoWindow::disableResSwitching()
{
    VideoWindow w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QSignalSpy spy(&w, &VideoWindow::videoFormatChanged);
    w.disableResSwitching();
    QVERIFY(!w.videoResComboBox->isEnabled());
    QTest::mouseClick(w.videoResComboBox, Qt::LeftButton);
    QTest::keyClick(w.videoResComboBox, Qt::Key_F4);
    // Processing pending events gives any popup that was requested a chance to appear before
    // visibility is checked.
    QCoreApplication::processEvents();
    QVERIFY(!w.videoResComboBox->view()->isVisible());
    QCOMPARE(spy.size(), 0);
    // The other settings keep working.
    QTest::mouseClick(w.CheckBox4, Qt::LeftButton);
    QVERIFY(w.CheckBox4->isChecked());
}

void TestVideoWindow::saveButtonOpensTheFileDialog()
{
    VideoWindow w;
    QString seenName;
    QTimer poll;
    // The save button opens a modal dialog whose event loop blocks mouseClick, so a timer running
    // inside that loop finds the dialog and closes it.
    poll.setInterval(5);
    connect(&poll, &QTimer::timeout, this, [&] {
        auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        // The empty-name check makes sure only the first dialog seen is recorded and rejected,
        // even if the timer fires again before the dialog closes.
        if (dialog && dialog->isVisible() && seenName.isEmpty()) {
            seenName = dialog->objectName();
            dialog->reject();
        }
    });
    poll.start();
    QTest::mouseClick(w.PushButton14, Qt::LeftButton);
    // When reject ends the dialog's loop, mouseClick returns and the name recorded by the timer is
    // compared.
    QCOMPARE(seenName, QStringLiteral("file dialog"));
}

TAVRO_TEST_MAIN(TestVideoWindow)
#include "tst_videowindow.moc"
