// Build-time tool: draws every picture the program shows, in its palette, and writes the language
// files as UTF-16 with byte-order mark. Usage: quillet-buildresources OUTDIR [LANGUAGE.txt...]
// Pictures go to OUTDIR/resources/, language files to OUTDIR/<name>.lng.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QTextDocument>
#include <QStringEncoder>
#include <QTextStream>
#include <QtMath>

#include <functional>

namespace {

// The palette every picture is drawn in. Several pictures paint background over white shapes,
// which cuts a window out of a stamp or clears a disc behind the magnifier.
const QColor background("#255680");
const QColor border("#173749");
const QColor buttonTop("#52afd3");
const QColor buttonBottom("#71c5eb");
const QColor accent("#6d9eb4");
const QColor light("#a1dbf5");
const QColor green("#00de15");

// main sets outFolder once, before anything is written. failed gathers every error, so the tool
// goes on producing the other outputs and still exits with 1 at the end.
QString outFolder;
bool failed = false;

void save(const QString &name, const QSize &size, const std::function<void(QPainter &, const QRectF &)> &draw)
{
    // Each picture starts on a transparent, premultiplied ARGB canvas of the given size. The file
    // format follows from the name's extension.
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        // draw gets the whole canvas as a rectangle. The arrow arcs and the tabs size themselves
        // by it, while most pictures draw at fixed coordinates and ignore it. The painter's inner
        // scope ends painting before the image is saved.
        draw(p, QRectF(QPointF(0, 0), QSizeF(size)));
    }
    // A failed write does not stop the run: it is reported, and failed makes main return 1.
    if (!image.save(outFolder + QStringLiteral("/resources/") + name)) {
        QTextStream(stderr) << "cannot write " << name << "\n";
        failed = true;
    }
}

QPen whitePen(qreal width)
{
    // Round caps and joins keep line ends soft at icon sizes.
    return QPen(Qt::white, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

// A stamp outline with perforation teeth: the program's emblem.
QPainterPath stampPath(const QRectF &r, qreal tooth)
{
    QPainterPath path;
    path.addRect(r);
    QPainterPath holes;
    const auto edge = [&](QPointF from, QPointF to) {
        const qreal length = QLineF(from, to).length();
        // Holes per edge are the length divided by 2.2 teeth, at least 2, with circles at both
        // corners. A 24-wide edge with tooth 3 gives int(24 / 6.6) = 3 steps, so 4 circles 8
        // apart, each cutting a half-circle notch.
        const int count = qMax(2, int(length / (tooth * 2.2)));
        for (int i = 0; i <= count; ++i) {
            const QPointF c = from + (to - from) * (qreal(i) / count);
            holes.addEllipse(c, tooth / 2, tooth / 2);
        }
    };
    edge(r.topLeft(), r.topRight());
    edge(r.bottomLeft(), r.bottomRight());
    edge(r.topLeft(), r.bottomLeft());
    edge(r.topRight(), r.bottomRight());
    return path.subtracted(holes);
}

// A feather quill lying across a rectangle.
void drawQuill(QPainter &p, const QPointF &tip, const QPointF &end, qreal width, const QColor &color)
{
    const QLineF spine(tip, end);
    // normal is the unit vector at right angles to the spine. The vane's two curves push out along
    // it on opposite sides.
    const QPointF normal = QPointF(-spine.dy(), spine.dx()) / spine.length();
    QPainterPath vane;
    // The vane starts a quarter of the way from the tip. It bulges out by width on one side and
    // comes back on the other side by less, so the feather is lopsided. The darker spine, at least
    // 1 px wide, is drawn over it last.
    const QPointF a = tip + (end - tip) * 0.25;
    vane.moveTo(a);
    vane.cubicTo(a + normal * width, end + normal * width * 0.8 - (end - tip) * 0.15, end);
    vane.cubicTo(end - normal * width * 0.5 - (end - tip) * 0.2, a - normal * width * 0.35, a);
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawPath(vane);
    p.setPen(QPen(color.darker(150), qMax(1.0, width / 8), Qt::SolidLine, Qt::RoundCap));
    p.drawLine(tip, end);
}

void drawMagnifier(QPainter &p, const QPointF &centre, qreal radius, qreal width)
{
    p.setPen(whitePen(width));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(centre, radius, radius);
    // The handle starts at 0.72 radius along each axis, just outside the ring, and runs 0.75
    // radius further. For centre (32, 32) and radius 7 it goes from (37.04, 37.04) to (42.29,
    // 42.29).
    const QPointF handle = centre + QPointF(radius, radius) * 0.72;
    p.drawLine(handle, handle + QPointF(radius, radius) * 0.75);
}

void drawArrowArc(QPainter &p, const QRectF &r, bool clockwise)
{
    p.setPen(whitePen(r.width() * 0.1));
    p.setBrush(Qt::NoBrush);
    // The arc's circle is inset by 20% on each side. Qt's arc angles are in sixteenths of a
    // degree, counter-clockwise from three o'clock. The counter-clockwise arc goes from 60° to
    // 330°; the clockwise one goes from 120° to -150°.
    const QRectF circle = r.adjusted(r.width() * 0.2, r.height() * 0.2, -r.width() * 0.2, -r.height() * 0.2);
    const int start = clockwise ? 120 * 16 : 60 * 16;
    const int span = clockwise ? -270 * 16 : 270 * 16;
    p.drawArc(circle, start, span);
    // Arrow head at the end of the arc.
    const qreal endAngle = qDegreesToRadians((start + span) / 16.0);
    const QPointF c = circle.center();
    const qreal rad = circle.width() / 2;
    // y is subtracted because screen y grows downward while the arc's angles turn
    // counter-clockwise.
    const QPointF tip(c.x() + rad * qCos(endAngle), c.y() - rad * qSin(endAngle));
    const qreal h = r.width() * 0.2;
    const QPointF tangent = clockwise ? QPointF(-qSin(endAngle), -qCos(endAngle)) : QPointF(qSin(endAngle), qCos(endAngle));
    const QPointF normal(-tangent.y(), tangent.x());
    // The head is a triangle of height h (20% of the width), with a base 1.6 h wide, centred on
    // the arc's end.
    QPolygonF head({tip + tangent * h, tip - normal * h * 0.8, tip + normal * h * 0.8});
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawPolygon(head);
}

void drawPictures()
{
    // The 48 x 48 icons use fixed coordinates for that size.
    const QSize icon(48, 48);

    save("webcam.png", icon, [](QPainter &p, const QRectF &) {
        p.setPen(whitePen(3));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(QPointF(24, 20), 14, 14);
        p.setBrush(Qt::white);
        p.drawEllipse(QPointF(24, 20), 6, 6);
        p.setBrush(Qt::NoBrush);
        p.drawLine(QPointF(24, 34), QPointF(24, 40));
        p.drawLine(QPointF(14, 42), QPointF(34, 42));
    });
    save("open.png", icon, [](QPainter &p, const QRectF &) {
        p.setPen(whitePen(3));
        p.setBrush(Qt::NoBrush);
        // The back of the folder is an open path with the tab at its top left. The front is a
        // translucent white parallelogram drawn over it.
        QPainterPath folder;
        folder.moveTo(6, 38);
        folder.lineTo(6, 12);
        folder.lineTo(18, 12);
        folder.lineTo(22, 16);
        folder.lineTo(38, 16);
        folder.lineTo(38, 22);
        p.drawPath(folder);
        QPolygonF front({QPointF(6, 38), QPointF(13, 22), QPointF(44, 22), QPointF(37, 38)});
        p.setBrush(QColor(255, 255, 255, 90));
        p.drawPolygon(front);
    });
    save("web-search.png", icon, [](QPainter &p, const QRectF &) {
        p.setPen(whitePen(2.5));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(QPointF(20, 20), 14, 14);
        // The globe is an outer circle, a meridian ellipse 14 wide and the equator, with a small
        // magnifier overlapping at the lower right.
        p.drawEllipse(QRectF(13, 6, 14, 28));
        p.drawLine(QPointF(6, 20), QPointF(34, 20));
        drawMagnifier(p, QPointF(32, 32), 7, 3.5);
    });
    save("selection.png", icon, [](QPainter &p, const QRectF &) {
        QPen pen = whitePen(3);
        pen.setStyle(Qt::DashLine);
        pen.setCapStyle(Qt::FlatCap);
        p.setPen(pen);
        p.drawRect(QRectF(8, 8, 32, 32));
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::white);
        // Solid 8 x 8 handles are centred on each corner of the dashed square.
        for (QPointF c : {QPointF(8, 8), QPointF(40, 8), QPointF(8, 40), QPointF(40, 40)})
            p.drawRect(QRectF(c - QPointF(4, 4), QSizeF(8, 8)));
    });
    // Identify all: a page of four stamps under the magnifier.
    save("identify-all.png", icon, [](QPainter &p, const QRectF &) {
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::white);
        for (const QPointF &at : {QPointF(4, 4), QPointF(22, 4), QPointF(4, 24), QPointF(22, 24)})
            p.drawPath(stampPath(QRectF(at, QSizeF(14, 16)), 2.5));
        // A background-coloured disc clears the stamps under the lens, so the magnifier reads on
        // top of them.
        p.setBrush(background);
        p.drawEllipse(QPointF(32, 32), 9, 9);
        drawMagnifier(p, QPointF(32, 32), 8, 3.5);
    });
    save("rotate-left.png", icon, [](QPainter &p, const QRectF &r) { drawArrowArc(p, r, false); });
    save("rotate-right.png", icon, [](QPainter &p, const QRectF &r) { drawArrowArc(p, r, true); });
    save("preferences.png", icon, [](QPainter &p, const QRectF &) {
        QPainterPath gear;
        const QPointF c(24, 24);
        // There are eight teeth, one every 45°, each spanning radius 10 to 20 about the centre.
        // They are merged with a ring of radius 14, so they stick out 6 px, and the hole of radius
        // 6 is cut last.
        for (int i = 0; i < 8; ++i) {
            QTransform t;
            t.translate(c.x(), c.y());
            t.rotate(i * 45);
            QPainterPath tooth;
            tooth.addRoundedRect(QRectF(-4, -20, 8, 10), 1.5, 1.5);
            gear.addPath(t.map(tooth));
        }
        QPainterPath ring;
        ring.addEllipse(c, 14, 14);
        gear = gear.united(ring);
        QPainterPath hole;
        hole.addEllipse(c, 6, 6);
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::white);
        p.drawPath(gear.subtracted(hole));
    });
    save("help.png", icon, [](QPainter &p, const QRectF &) {
        p.setPen(whitePen(3));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(QPointF(24, 24), 18, 18);
        QFont font("DejaVu Sans", 20, QFont::Bold);
        p.setFont(font);
        // The question mark is centred in the whole canvas, which shares its centre with the
        // circle.
        p.drawText(QRectF(0, 0, 48, 48), Qt::AlignCenter, "?");
    });

    // The maker's mark beside the tabs: emblem and name on the window's blue.
    save("harbek.png", QSize(170, 38), [](QPainter &p, const QRectF &) {
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::white);
        // The white stamp's inside is repainted blue, leaving a 4 px toothed frame: rect (4, 5,
        // 24, 28) with inner (8, 9, 16, 20). The quill then crosses it and passes its top.
        p.drawPath(stampPath(QRectF(4, 5, 24, 28), 3));
        p.setBrush(background);
        p.drawRect(QRectF(8, 9, 16, 20));
        drawQuill(p, QPointF(10, 30), QPointF(30, 3), 7, QColor(light));
        QFont font("DejaVu Sans", 17, QFont::Bold);
        p.setFont(font);
        p.setPen(Qt::white);
        p.drawText(QRectF(38, 0, 132, 38), Qt::AlignVCenter | Qt::AlignLeft, "Quillet");
    });

    // The product logo of the About box.
    save("logo.png", QSize(150, 140), [](QPainter &p, const QRectF &) {
        const QRectF card(25, 12, 96, 116);
        p.setPen(Qt::NoPen);
        // The shadow is the same stamp shifted by (3, 4) in black at alpha 60, drawn before the
        // white card.
        p.setBrush(QColor(0, 0, 0, 60));
        p.drawPath(stampPath(card.translated(3, 4), 7));
        p.setBrush(Qt::white);
        p.drawPath(stampPath(card, 7));
        // The inner area is inset 10 px from the card. It is filled from buttonTop at the top to
        // background at the bottom, then framed.
        QRectF inner = card.adjusted(10, 10, -10, -10);
        QLinearGradient sky(inner.topLeft(), inner.bottomLeft());
        sky.setColorAt(0, buttonTop);
        sky.setColorAt(1, background);
        p.setBrush(sky);
        p.drawRect(inner);
        p.setPen(QPen(border, 2));
        p.setBrush(Qt::NoBrush);
        p.drawRect(inner);
        // The 26-wide quill runs from the card's lower left to near the canvas's right edge, out
        // past the card.
        drawQuill(p, QPointF(52, 112), QPointF(140, 8), 26, QColor(Qt::white));
        p.setPen(Qt::white);
        p.setFont(QFont("DejaVu Sans", 11, QFont::Bold));
        p.drawText(inner.adjusted(6, 0, 0, -6), Qt::AlignLeft | Qt::AlignBottom, "Q");
    });

    // The tiny check marks are placed in pixel coordinates of their 8 x 8 and 11 x 11 canvases.
    save("check.png", QSize(8, 8), [](QPainter &p, const QRectF &) {
        p.setPen(QPen(Qt::white, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPolyline(QPolygonF({QPointF(1, 4), QPointF(3.2, 6.4), QPointF(7, 1.5)}));
    });
    save("check-symbol.png", QSize(11, 11), [](QPainter &p, const QRectF &) {
        p.setPen(QPen(green, 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPolyline(QPolygonF({QPointF(1.5, 5.5), QPointF(4.3, 8.5), QPointF(9.5, 2)}));
    });

    // tab returns the drawing for a selected or unselected tab.
    const auto tab = [](bool selected) {
        return [selected](QPainter &p, const QRectF &r) {
            QPainterPath shape;
            // The rounded shape reaches 6 px below the canvas and is clipped to it, so only the
            // top corners are rounded and no bottom edge is drawn. The 0.5 offsets put the 1 px
            // border on pixel centres.
            shape.addRoundedRect(r.adjusted(0.5, 0.5, -0.5, 6), 6, 6);
            QLinearGradient fill(r.topLeft(), r.bottomLeft());
            if (selected) {
                fill.setColorAt(0, Qt::white);
                fill.setColorAt(1, QColor("#eef6fa"));
            } else {
                fill.setColorAt(0, buttonTop);
                fill.setColorAt(1, buttonBottom);
            }
            p.setClipRect(r);
            p.setPen(QPen(border, 1));
            p.setBrush(fill);
            p.drawPath(shape);
        };
    };
    save("tab_ns.png", QSize(116, 32), tab(false));
    save("tab_s.png", QSize(116, 32), tab(true));

    // Each combo picture is the same downward triangle, 12 wide and 7 high. combo.png uses
    // background and combol.png uses buttonTop.
    const auto comboArrow = [](const QColor &color) {
        return [color](QPainter &p, const QRectF &) {
            p.setPen(Qt::NoPen);
            p.setBrush(color);
            p.drawPolygon(QPolygonF({QPointF(1, 2), QPointF(13, 2), QPointF(7, 9)}));
        };
    };
    save("combo.png", QSize(14, 10), comboArrow(background));
    save("combol.png", QSize(14, 10), comboArrow(buttonTop));

    // Stage pictures of the progress panel.
    const auto stage = [](const std::function<void(QPainter &)> &symbol) {
        return [symbol](QPainter &p, const QRectF &) {
            p.setPen(Qt::NoPen);
            p.setBrush(Qt::white);
            p.drawPath(stampPath(QRectF(8, 6, 40, 48), 5));
            QLinearGradient fill(QPointF(0, 12), QPointF(0, 48));
            fill.setColorAt(0, buttonTop);
            fill.setColorAt(1, buttonBottom);
            p.setBrush(fill);
            p.drawRect(QRectF(14, 12, 28, 36));
            symbol(p);
        };
    };
    save("qv-upload.png", QSize(64, 64), stage([](QPainter &p) {
        p.setPen(Qt::NoPen);
        // The disc is green darkened to 115%, behind a white upward arrow.
        p.setBrush(QColor(green).darker(115));
        p.drawEllipse(QPointF(46, 46), 14, 14);
        p.setPen(whitePen(3.5));
        p.drawLine(QPointF(46, 54), QPointF(46, 39));
        p.drawPolyline(QPolygonF({QPointF(40, 44), QPointF(46, 38), QPointF(52, 44)}));
    }));
    save("qv-recognize.png", QSize(64, 64), stage([](QPainter &p) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0, 0, 0, 70));
        p.drawEllipse(QPointF(42, 40), 12, 12);
        drawMagnifier(p, QPointF(42, 40), 11, 4);
    }));
    save("qv-web.png", QSize(64, 64), stage([](QPainter &p) {
        p.setPen(Qt::NoPen);
        p.setBrush(background);
        p.drawEllipse(QPointF(44, 44), 15, 15);
        p.setPen(whitePen(2));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(QPointF(44, 44), 13, 13);
        p.drawEllipse(QRectF(38, 31, 12, 26));
        p.drawLine(QPointF(31, 44), QPointF(57, 44));
    }));

    // The border picture is a 40 x 5 strip shading vertically from border to a lighter blue.
    save("border.png", QSize(40, 5), [](QPainter &p, const QRectF &r) {
        QLinearGradient fill(r.topLeft(), r.bottomLeft());
        fill.setColorAt(0, border);
        fill.setColorAt(1, QColor("#346c98"));
        p.fillRect(r, fill);
    });
    save("slider_button.png", QSize(13, 24), [](QPainter &p, const QRectF &r) {
        QLinearGradient fill(r.topLeft(), r.bottomLeft());
        fill.setColorAt(0, buttonBottom);
        fill.setColorAt(1, buttonTop);
        p.setPen(QPen(border, 1));
        p.setBrush(fill);
        p.drawRoundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
        p.setPen(QPen(Qt::white, 1));
        // The slider button has three white grip lines, at y 9, 12 and 15.
        for (int y : {9, 12, 15})
            p.drawLine(QPointF(4, y), QPointF(9, y));
    });
}

// Language sources are UTF-8 text in the source tree; the program reads UTF-16 with a byte-order mark.
void writeLanguage(const QString &source)
{
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly)) {
        QTextStream(stderr) << "cannot read " << source << "\n";
        failed = true;
        return;
    }
    // The whole source is read as UTF-8.
    const QString text = QString::fromUtf8(in.readAll());
    // completeBaseName drops only the last suffix, so "de.v2.txt" is written as OUTDIR/de.v2.lng.
    QFile out(outFolder + QLatin1Char('/') + QFileInfo(source).completeBaseName() + QStringLiteral(".lng"));
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        failed = true;
        return;
    }
    // UTF-16LE with WriteBom makes the file start with the bytes FF FE, followed by each character
    // as little-endian 16-bit units.
    QStringEncoder encoder(QStringConverter::Utf16LE, QStringConverter::Flag::WriteBom);
    out.write(encoder.encode(text));
}

} // namespace

// The manual shipped with the program: the README's tour and the Markdown pages given, one HTML
// page (manual/index.html) that the built-in browser opens without a network.
void writeManual(const QStringList &pages)
{
    // Pages are joined in the order given, under the manual's own top-level title. An unreadable
    // page stops the manual, and nothing is written for it.
    QString markdown = QStringLiteral("# Quillet\n\n");
    for (const QString &page : pages) {
        QFile file(page);
        if (!file.open(QIODevice::ReadOnly)) {
            QTextStream(stderr) << "cannot read " << page << "\n";
            failed = true;
            return;
        }
        QString text = QString::fromUtf8(file.readAll());
        if (QFileInfo(page).fileName() == QLatin1String("README.md")) {
            // Only the tour: the rest speaks to whoever builds the program.
            const qsizetype from = text.indexOf(QStringLiteral("## A short tour"));
            const qsizetype to = text.indexOf(QStringLiteral("\n## "), from + 1);
            text = from < 0 ? QString() : text.mid(from, to < 0 ? -1 : to - from);
        } else {
            // One level down, under the manual's own title.
            text.replace(QRegularExpression(QStringLiteral("^#"), QRegularExpression::MultilineOption), QStringLiteral("##"));
        }
        markdown += text + QStringLiteral("\n\n");
    }
    QTextDocument document;
    // QTextDocument parses the joined Markdown. Its HTML is written as UTF-8.
    document.setMarkdown(markdown);
    document.setMetaInformation(QTextDocument::DocumentTitle, QStringLiteral("Quillet manual"));
    QDir().mkpath(outFolder + QStringLiteral("/manual"));
    QFile out(outFolder + QStringLiteral("/manual/index.html"));
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(document.toHtml().toUtf8()) < 0) {
        QTextStream(stderr) << "cannot write " << out.fileName() << "\n";
        failed = true;
    }
}

int main(int argc, char *argv[])
{
    // The platform is set before QGuiApplication is made, so the tool paints and renders text
    // without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments();
    // Missing OUTDIR gives exit code 2, which tells it apart from 1 for failed writes.
    if (args.size() < 2) {
        QTextStream(stderr) << "usage: quillet-buildresources OUTDIR [LANGUAGE.txt...] [MANUAL.md...]\n";
        return 2;
    }
    outFolder = args.at(1);
    // The resources folder is made before drawing, because save does not create it.
    QDir().mkpath(outFolder + QStringLiteral("/resources"));
    drawPictures();
    QStringList manualPages;
    // Arguments ending in ".md" are kept, in order, for the manual. Any other argument is taken as
    // a language source. The manual is written after all the languages.
    for (int i = 2; i < args.size(); ++i) {
        if (args.at(i).endsWith(QLatin1String(".md")))
            manualPages << args.at(i);
        else
            writeLanguage(args.at(i));
    }
    if (!manualPages.isEmpty())
        writeManual(manualPages);
    return failed ? 1 : 0;
}
