#pragma once

#include <QImage>
#include <QList>
#include <QWidget>

// The images of one focus stack, one shown at a time and scaled to the
// widget's whole rectangle. Images are appended as they arrive; any index of
// the stack can then be chosen for display. An image larger than the largest
// video frame (1280 x 960) is kept smoothly reduced to fit it, keeping its
// aspect ratio (but no side below the 168 x 140 the view draws); any other is
// kept exactly as it arrived.
class VideoStack : public QWidget
{
    Q_OBJECT

public:
    explicit VideoStack(QWidget *parent = nullptr, const char *name = nullptr);

    // Empties the stack. The picture last drawn stays until the next paint.
    void clear();
    void redraw();

    int count() const { return int(images.size()); }
    int currentIndex() const { return current; }
    // The image kept at the index; a null image for an index outside the stack.
    QImage image(int index) const { return images.value(index); }

public slots:
    void addImage(QImage &image);
    void displayImage(int index);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QList<QImage> images;
    int current = -1;
};
