/*
 * Draws the whole-slide picture of a named slide and samples the tissue that both this picture and
 * the microscope frames show. The name is hashed into a seed, and one generator from that seed
 * lays out the tissue sections, then scatters the nuclei and picks the marks in that order, so the
 * same name gives the same picture and marks. TissueMap::at turns a picture position into colour,
 * tissue, nuclei density and core values, using the label, the cover slip and noise-warped
 * ellipses. render samples it at half size, enlarges the result, paints nuclei, then adds the
 * glass edges, label and fiducials. SlideGeometry converts between picture pixels and stage tenths
 * of a micrometre through the fiducials.
 */
#include "slidefactory.h"

#include <QBuffer>
#include <QFont>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QRandomGenerator>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "valuenoise.h"

namespace {

// Fiducials sit this many pixels in from each corner of the picture.
constexpr int kFiducialInset = 60;
// The slide measures 75.67 x 50.325 mm over the whole picture.
constexpr double kSlideWidthMm = 75.67;
constexpr double kSlideHeightMm = 50.325;

// The frosted label at the left end and the cover slip, in picture pixels.
constexpr int kLabelRight = 600;
// The cover slip spans pixels 690 to 2919 across and 130 to 1905 down.
const QRect kCoverSlip(690, 130, 2230, 1776);
// Where tissue may lie: the cover slip less a margin.
const QRectF kTissueArea = QRectF(kCoverSlip).adjusted(40, 40, -40, -40);

// Half size quarters the TissueMap calls: 1530 x 1018 samples instead of 3060 x 2036.
constexpr int kFieldScale = 2; // the colour field is computed at half size

quint32 nameHash(const QString &name)
{
    quint32 h = 2166136261u; // FNV-1a
    const QByteArray bytes = name.toUtf8();
    for (char c : bytes) {
        // Each UTF-8 byte enters as unsigned, so non-ASCII names hash alike wherever char is
        // signed.
        h ^= quint8(c);
        h *= 16777619u;
    }
    return h;
}

float smoothstep(float edge0, float edge1, float x)
{
    // Below edge0 gives 0 and above edge1 gives 1; midway gives 0.5, with a gentle start and
    // finish.
    const float t = std::clamp((x - edge0) / (edge1 - edge0), 0.0f, 1.0f);
    return t * t * (3.0f - 2.0f * t);
}

struct Colour
{
    float r, g, b;
};

Colour mix(const Colour &a, const Colour &b, float t)
{
    return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

Colour scaled(const Colour &c, float f)
{
    return {c.r * f, c.g * f, c.b * f};
}

QRgb toRgb(const Colour &c)
{
    // Clamps, then rounds to nearest: 254.6 becomes 255 and a negative value 0.
    auto channel = [](float v) { return int(std::clamp(v, 0.0f, 255.0f) + 0.5f); };
    return qRgb(channel(c.r), channel(c.g), channel(c.b));
}

const Colour kFrosted{243, 243, 239};
const Colour kBareGlass{238, 240, 242};
const Colour kCoveredGlass{232, 235, 239};
const Colour kEosinLight{247, 208, 226};
const Colour kEosinDeep{221, 128, 176};
const Colour kCellular{176, 112, 186};
const Colour kLining{186, 116, 184};
const Colour kLumen{246, 237, 243};

// The colour field and what the nuclei need to know about each cell of it.
struct TissueField
{
    QImage colours;                // half-size picture
    std::vector<float> density;    // nuclei per cell, relative
    std::vector<float> coreTissue; // 1 deep inside the tissue, away from lumina
};

TissueField computeField(const TissueMap &map)
{
    // Both whole-picture sizes are even, so the half-size field covers the picture exactly.
    const int w = SlideFactory::kWholeWidth / kFieldScale;
    const int h = SlideFactory::kWholeHeight / kFieldScale;
    TissueField field;
    field.colours = QImage(w, h, QImage::Format_RGB32);
    field.density.assign(size_t(w) * size_t(h), 0.0f);
    field.coreTissue.assign(size_t(w) * size_t(h), 0.0f);

    for (int y = 0; y < h; ++y) {
        QRgb *line = reinterpret_cast<QRgb *>(field.colours.scanLine(y));
        // Field cell x covers picture pixels 2x and 2x+1, and is sampled at 2x+1, the middle of
        // that span.
        const float py = float(y * kFieldScale + 1);
        for (int x = 0; x < w; ++x) {
            const TissueMap::Sample sample = map.at(float(x * kFieldScale + 1), py);
            line[x] = sample.colour;
            const size_t i = size_t(y) * size_t(w) + size_t(x);
            field.density[i] = sample.density;
            field.coreTissue[i] = sample.core;
        }
    }
    return field;
}

void drawNuclei(QImage &picture, const TissueField &field, QRandomGenerator &rng)
{
    const int w = field.colours.width();
    const int h = field.colours.height();
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    // Candidates are spread uniformly and each is kept with probability density/2, so nuclei thin
    // out where density is low; a density of 2 or more keeps every candidate.
    const int candidates = 160000;
    for (int i = 0; i < candidates; ++i) {
        const double x = rng.bounded(double(SlideFactory::kWholeWidth));
        const double y = rng.bounded(double(SlideFactory::kWholeHeight));
        // Picture coordinate to field cell, kept within the field's last column and row.
        const int fx = std::min(int(x) / kFieldScale, w - 1);
        const int fy = std::min(int(y) / kFieldScale, h - 1);
        const float density = field.density[size_t(fy) * size_t(w) + size_t(fx)];
        if (density <= 0.0f || rng.generateDouble() > density * 0.5)
            continue;
        // Radii from 2.2 to 4.8 pixels across, with the other axis 55 to 100 per cent of that.
        const double rx = 2.2 + rng.bounded(2.6);
        const double ry = rx * (0.55 + rng.bounded(0.45));
        // The shade lifts all three channels together, from a dark violet at 0 to a lighter one at
        // 44; alpha runs from 170 to 239.
        const int shade = int(rng.bounded(45));
        painter.setBrush(
            QColor(62 + shade, 36 + shade / 2, 122 + shade, 170 + int(rng.bounded(70))));
        // Save and restore confine each nucleus's translation and rotation to that nucleus.
        painter.save();
        painter.translate(x, y);
        painter.rotate(rng.bounded(180.0));
        painter.drawEllipse(QPointF(0, 0), rx, ry);
        painter.restore();
    }
}

void drawSlideFurniture(QPainter &painter, const QString &name, const SlideGeometry &geometry,
                        const QRectF &visible)
{
    painter.setRenderHint(QPainter::Antialiasing);

    // Cover slip edges: a grey line with a bright reflection inside it.
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(QColor(168, 176, 186), 3));
    painter.drawRect(QRectF(kCoverSlip).adjusted(0.5, 0.5, -0.5, -0.5));
    painter.setPen(QPen(QColor(252, 253, 255, 170), 2));
    painter.drawRect(QRectF(kCoverSlip).adjusted(4, 4, -4, -4));

    // The frosted label's edge and the slide's own edge.
    painter.setPen(QPen(QColor(205, 207, 210), 2));
    // The label edge runs the full height at kLabelRight, where TissueMap::at stops drawing
    // frosted glass.
    painter.drawLine(QPointF(kLabelRight, 0), QPointF(kLabelRight, SlideFactory::kWholeHeight));
    painter.setPen(QPen(QColor(186, 190, 197), 6));
    painter.drawRect(QRectF(0, 0, SlideFactory::kWholeWidth, SlideFactory::kWholeHeight));

    // Handwriting on the label needs fonts, which a GUI application provides.
    // Lettering is dear to draw at a microscope's magnification: only where seen.
    if (qobject_cast<QGuiApplication *>(QCoreApplication::instance()) &&
        (visible.isNull() ||
         visible.intersects(QRectF(0, 0, kLabelRight, SlideFactory::kWholeHeight)))) {
        // The origin moves to the label's centre and turns a quarter counter-clockwise, so the
        // lettering runs along the label's long side.
        painter.save();
        painter.translate(kLabelRight / 2.0, SlideFactory::kWholeHeight / 2.0);
        painter.rotate(-90);
        QFont font(QStringLiteral("DejaVu Sans"));
        font.setPixelSize(96);
        font.setBold(true);
        painter.setFont(font);
        painter.setPen(QColor(34, 44, 118));
        // The band is 1760 long in the rotated frame, along the picture's height of 2036; the
        // second line sits 200 below it in that frame.
        const QRectF band(-880, -190, 1760, 160);
        painter.drawText(band, Qt::AlignCenter, name);
        font.setPixelSize(72);
        font.setBold(false);
        painter.setFont(font);
        painter.drawText(band.translated(0, 200), Qt::AlignCenter,
                         QStringLiteral("H&E  -  Velora"));
        painter.restore();
    }

    // Fiducial crosses with a ring round them.
    for (const QPoint &f : geometry.fiducials) {
        // Each cross is 88 pixels across, with a ring of radius 26.
        const QPointF c(f);
        painter.setPen(QPen(QColor(22, 22, 30), 4, Qt::SolidLine, Qt::FlatCap));
        painter.drawLine(c - QPointF(44, 0), c + QPointF(44, 0));
        painter.drawLine(c - QPointF(0, 44), c + QPointF(0, 44));
        painter.setPen(QPen(QColor(22, 22, 30), 3));
        painter.drawEllipse(c, 26.0, 26.0);
    }
}

QList<SlideMark> pickMarks(const TissueField &field, const SlideGeometry &geometry,
                           QRandomGenerator &rng)
{
    const int w = field.colours.width();
    const int h = field.colours.height();
    QList<QPointF> chosen;
    // Up to 20000 random field cells are tried for four marks, so a slide with little deep tissue
    // can end up with fewer, or none.
    for (int attempt = 0; attempt < 20000 && chosen.size() < 4; ++attempt) {
        const int fx = int(rng.bounded(w));
        const int fy = int(rng.bounded(h));
        // Only cells whose core reaches 0.99 qualify: deep inside a section and clear of glands.
        if (field.coreTissue[size_t(fy) * size_t(w) + size_t(fx)] < 0.99f)
            continue;
        const QPointF p((fx + 0.5) * kFieldScale, (fy + 0.5) * kFieldScale);
        const bool crowded = std::any_of(chosen.cbegin(), chosen.cend(), [&p](const QPointF &q) {
            // 250 picture pixels is about 6.2 mm on the slide (250 x 75.67 / 3060).
            return QLineF(p, q).length() < 250.0;
        });
        if (!crowded)
            chosen << p;
    }
    QList<SlideMark> marks;
    for (int i = 0; i < chosen.size(); ++i) {
        // Rounding to multiples of 10 tenths: 123456.7 becomes 123460.
        const QPointF stage = geometry.pixelToStage(chosen.at(i));
        // Whole micrometres.
        marks << SlideMark{QStringLiteral("mark%1").arg(i + 1), std::round(stage.x() / 10.0) * 10.0,
                           std::round(stage.y() / 10.0) * 10.0};
    }
    return marks;
}

double fourDecimals(double v)
{
    // For example, 50.32497 becomes 50.325.
    return std::round(v * 10000.0) / 10000.0;
}

} // namespace

// Replays a generator from the same seed as render, so the sections match those of the whole-slide
// picture.
TissueMap::TissueMap(const QString &slideName) : noise(nameHash(slideName))
{
    QRandomGenerator rng(nameHash(slideName));
    layOut(rng);
}

// Uses the caller's generator, which render then goes on using for the nuclei and the marks.
TissueMap::TissueMap(quint32 seed, QRandomGenerator &rng) : noise(seed)
{
    layOut(rng);
}

void TissueMap::layOut(QRandomGenerator &rng)
{
    // One, two or three sections; the count selects the layout below.
    const int count = 1 + int(rng.bounded(3));
    const float w = float(kCoverSlip.width());
    const float h = float(kCoverSlip.height());
    const float left = float(kCoverSlip.left());
    const float midY = float(kCoverSlip.center().y());
    struct Layout
    {
        float across[3];
        float rx, ry;
    };
    // Centres as fractions of the cover slip's width, radii as fractions of its width and height;
    // unused centres are zero.
    static const Layout layouts[3] = {
        {{0.5f, 0, 0}, 0.34f, 0.36f},
        {{0.27f, 0.73f, 0}, 0.19f, 0.32f},
        {{0.18f, 0.5f, 0.82f}, 0.13f, 0.29f},
    };
    const Layout &layout = layouts[count - 1];
    for (int i = 0; i < count; ++i) {
        // jitter(r) is uniform in [-r, r).
        auto jitter = [&rng](float range) { return float(rng.bounded(2.0 * range) - range); };
        Section s;
        s.cx = left + w * layout.across[i] + jitter(30);
        s.cy = midY + jitter(50);
        // With one section, 2230 x 0.34 gives rx of about 758 pixels, give or take 6 per cent.
        s.rx = w * layout.rx * (1.0f + jitter(0.06f));
        s.ry = h * layout.ry * (1.0f + jitter(0.06f));
        // In radians, up to 0.15 either way (about 8.6 degrees).
        s.angle = jitter(0.15f);
        s.cosine = std::cos(s.angle);
        s.sine = std::sin(s.angle);
        sections << s;
    }
}

QPointF TissueMap::centre() const
{
    // The middle index is 0, 0 or 1 for one, two or three sections.
    const Section &s = sections.at((sections.size() - 1) / 2);
    return QPointF(s.cx, s.cy);
}

TissueMap::Sample TissueMap::at(float px, float py) const
{
    Sample sample;
    // Left of the label edge lies frosted glass: a faint grain and no tissue, so tissue, density
    // and core stay 0.
    if (px < kLabelRight) {
        const float grain = noise.at(px * 0.9f + 500.0f, py * 0.9f) - 0.5f;
        sample.colour = toRgb(scaled(kFrosted, 1.0f + 0.03f * grain));
        return sample;
    }
    // Right of the label but off the cover slip lies bare glass, with no tissue.
    if (!kCoverSlip.contains(int(px), int(py))) {
        sample.colour = toRgb(kBareGlass);
        return sample;
    }
    // How far inside a section this point lies (0 at the edge).
    float shape = -1.0f;
    for (const Section &s : sections) {
        const float dx = px - s.cx;
        const float dy = py - s.cy;
        // lx and ly are the point in the section's rotated frame, in units of its radii, so the
        // ellipse itself lies at lx² + ly² = 1.
        const float lx = (s.cosine * dx + s.sine * dy) / s.rx;
        const float ly = (s.cosine * dy - s.sine * dx) / s.ry;
        // Points beyond sqrt(3) radii are treated as outside this section, which saves the noise
        // calls.
        if (lx * lx + ly * ly > 3.0f)
            continue;
        const float wx = lx + 0.55f * (noise.fbm(lx * 1.6f + 11.0f, ly * 1.6f + 7.0f, 3) - 0.5f);
        const float wy = ly + 0.55f * (noise.fbm(lx * 1.6f + 31.0f, ly * 1.6f + 17.0f, 3) - 0.5f);
        const float d = std::sqrt(wx * wx + wy * wy);
        // 1 - d is 1 at the warped centre and 0 on the warped edge; the noise term roughens that
        // edge.
        const float s1 =
            1.0f - d + 0.6f * (noise.fbm(lx * 3.5f + 51.0f, ly * 3.5f + 3.0f, 4) - 0.5f);
        shape = std::max(shape, s1);
    }
    // The fine noise is added only near or inside tissue, where it can show.
    if (shape > -0.1f)
        shape += 0.08f * (noise.fbm(px / 22.0f + 900.0f, py / 22.0f, 2) - 0.5f);
    // Keep the tissue under the cover slip.
    const float margin = float(std::min({px - kTissueArea.left(), kTissueArea.right() - px,
                                         py - kTissueArea.top(), kTissueArea.bottom() - py}));
    // Both factors reach 1 quickly: shape 0.025 inside the edge, and 30 pixels inside the tissue
    // area's border; so the tissue fades out over a thin rim and stays under the cover slip.
    const float tissue = smoothstep(0.0f, 0.025f, shape) * smoothstep(0.0f, 30.0f, margin);
    // Zero tissue means covered glass, with density and core left at 0.
    if (tissue <= 0.0f) {
        sample.colour = toRgb(kCoveredGlass);
        return sample;
    }

    const float e = smoothstep(0.3f, 0.7f, noise.fbm(px / 90.0f, py / 90.0f, 3));
    Colour col = mix(kEosinLight, kEosinDeep, e);
    // Wavy fibres of the stroma.
    const float fibre =
        0.5f + 0.5f * std::sin((px * 0.7f + py * 0.7f) / 7.0f +
                               14.0f * noise.fbm(px / 160.0f + 5.0f, py / 160.0f + 9.0f, 2));
    col = scaled(col, 1.0f - 0.06f * fibre);
    // Fine grain of the cytoplasm.
    col = scaled(col, 1.0f + 0.05f * (noise.at(px * 0.5f + 700.0f, py * 0.5f) - 0.5f));
    // Zones crowded with cells take on the hematoxylin's purple.
    const float cells =
        smoothstep(0.5f, 0.68f, noise.fbm(px / 140.0f + 100.0f, py / 140.0f + 40.0f, 3));
    col = mix(col, kCellular, 0.45f * cells);
    // Glands: pale lumina with a lining of crowded cells.
    const float g = noise.fbm(px / 75.0f + 300.0f, py / 75.0f + 300.0f, 2);
    // The lumen is a sharp step in g between 0.70 and 0.72; the rim is the band from 0.64 to 0.70
    // just outside it, and it fades out where the lumen begins.
    const float hole = smoothstep(0.70f, 0.72f, g);
    const float rim = smoothstep(0.64f, 0.70f, g) * (1.0f - hole);
    col = mix(col, kLining, 0.45f * rim);
    col = mix(col, kLumen, hole);
    // The cut edge of the section takes up more stain.
    col = scaled(col, 1.0f - 0.10f * (1.0f - smoothstep(0.02f, 0.10f, shape)));

    // Blending from covered glass by the tissue amount makes the section's fringe fade into the
    // glass.
    sample.colour = toRgb(mix(kCoveredGlass, col, tissue));
    sample.tissue = tissue * (1.0f - hole);
    // Full tissue with no cells and no rim gives 0.12; with cells and rim both at 1 it gives 0.12
    // + 0.55 + 1.6 = 2.27.
    sample.density = tissue * (1.0f - hole) * (0.12f + 0.55f * cells + 1.6f * rim);
    sample.core = smoothstep(0.06f, 0.15f, shape) * (1.0f - smoothstep(0.6f, 0.66f, g));
    return sample;
}

QPointF SlideGeometry::stageToPixel(double x, double y) const
{
    // Scale from the top fiducials' distance across and the left fiducials' distance down, in
    // pixels per millimetre.
    const double pxPerMmX = (fiducials[1].x() - fiducials[0].x()) / widthMm;
    const double pxPerMmY = (fiducials[2].y() - fiducials[0].y()) / heightMm;
    // 0.0001 turns tenths of a micrometre into millimetres: with the factory geometry, a stage x
    // of 100000 is 10 mm, about 404 pixels right of the first fiducial.
    return QPointF(fiducials[0].x() + x * 0.0001 * pxPerMmX,
                   fiducials[0].y() + y * 0.0001 * pxPerMmY);
}

QPointF SlideGeometry::pixelToStage(const QPointF &pixel) const
{
    const double mmPerPxX = widthMm / (fiducials[1].x() - fiducials[0].x());
    const double mmPerPxY = heightMm / (fiducials[2].y() - fiducials[0].y());
    // The inverse of stageToPixel; multiplying by 10000 turns millimetres back into tenths of a
    // micrometre.
    return QPointF((pixel.x() - fiducials[0].x()) * mmPerPxX * 10000.0,
                   (pixel.y() - fiducials[0].y()) * mmPerPxY * 10000.0);
}

QByteArray SlideGeometry::fiducialsText() const
{
    QByteArray text;
    char line[64];
    for (const QPoint &f : fiducials) {
        // Eight lines of pixel coordinates in fiducial order, then the two distances with four
        // decimals: ten values in all.
        std::snprintf(line, sizeof line, "%d\n%d\n", f.x(), f.y());
        text += line;
    }
    std::snprintf(line, sizeof line, "%.4f\n%.4f\n", widthMm, heightMm);
    text += line;
    return text;
}

SlideGeometry SlideFactory::geometry()
{
    SlideGeometry g;
    const int left = kFiducialInset;
    const int top = kFiducialInset;
    const int right = kWholeWidth - kFiducialInset;
    const int bottom = kWholeHeight - kFiducialInset;
    g.fiducials[0] = QPoint(left, top);
    g.fiducials[1] = QPoint(right, top);
    g.fiducials[2] = QPoint(left, bottom);
    g.fiducials[3] = QPoint(right, bottom);
    // The same scale as the whole picture's 75.67 x 50.325 mm.
    g.widthMm = fourDecimals((right - left) * kSlideWidthMm / kWholeWidth);
    g.heightMm = fourDecimals((bottom - top) * kSlideHeightMm / kWholeHeight);
    return g;
}

QImage SlideFactory::render(const QString &name, QList<SlideMark> *marks)
{
    const quint32 seed = nameHash(name);
    // The tissue layout, the nuclei and the marks all draw from this generator in this order, so
    // reordering these calls changes the slide.
    QRandomGenerator rng(seed);
    const SlideGeometry g = geometry();

    const TissueMap map(seed, rng);
    const TissueField field = computeField(map);
    // The half-size field is smoothly enlarged to full size and converted to RGB32 for painting.
    QImage picture =
        field.colours
            .scaled(kWholeWidth, kWholeHeight, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
            .convertToFormat(QImage::Format_RGB32);
    drawNuclei(picture, field, rng);
    {
        QPainter painter(&picture);
        // A null visible rectangle letters the label whenever fonts are available.
        drawSlideFurniture(painter, name, g, QRectF());
    }
    // Marks are picked after painting, so asking for none leaves the picture the same.
    if (marks)
        *marks = pickMarks(field, g, rng);
    return picture;
}

void SlideFactory::drawFurniture(QPainter &painter, const QString &name, const QRectF &visible)
{
    // Uses the same fixed geometry as render, so the furniture lines up with the whole-slide
    // picture.
    drawSlideFurniture(painter, name, geometry(), visible);
}

QByteArray SlideFactory::toJpeg(const QImage &image, int quality)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // The JPEG is written into memory through a buffer over bytes.
    image.save(&buffer, "JPEG", quality);
    return bytes;
}
