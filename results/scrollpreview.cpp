/*
 * Lays CPressButtons one under another in a container widget that a scroll area shows, and keeps
 * beside each button the match it stands for in m_matches. A button's id is therefore also its
 * index there, until clear() resets both to zero. A match with evidence gets an image tooltip and
 * a right-click menu, which remembers the id in m_menuId and either opens an evidence view or
 * emits signalAddToCollection.
 */
#include "scrollpreview.h"

#include "evidenceview.h"
#include "pressbutton.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QLabel>
#include <QMenu>
#include <QPixmap>
#include <QScrollArea>

namespace {

const char scrollBarStyle[] =
    "QScrollBar:vertical {width: 15px; border: 0px; border-left: 0px solid #173749; background: "
    "qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 #173749, stop:0.5 #1c425e stop:1 #173749); "
    "margin: 0px 0px 0px 0px;} QScrollBar::handle:vertical { background: qlineargradient(x1:0, y1:0, "
    "x2:1, y2:1, stop:0 #255680, stop:1 #275e89); border: none; min-height: 20px; border-radius: 4px; "
    "margin: 3px 3px 3px 3px;} QScrollBar::handle:vertical:hover { background: qlineargradient(x1:0, "
    "y1:0, x2:1, y2:1, stop:0 #6d9eb4, stop:1 #6e9fb6); } QScrollBar::add-line:vertical, "
    "QScrollBar::sub-line:vertical { border: none; background: transparent; height: 0px; width: 0px; "
    "subcontrol-position: top; subcontrol-origin: margin; } QScrollBar::add-page:vertical, "
    "QScrollBar::sub-page:vertical { background: none; }";

} // namespace

CScrollPreview::CScrollPreview(QWidget *parent)
    : QWidget(parent), m_scrollArea(new QScrollArea(this)), m_container(new QWidget),
      m_borderLabel(new QLabel(parent)), m_menu(new QMenu(this))
{
    // The texts stay blank here: showMenu finds both actions by position and sets their texts
    // through the current translator each time it pops up.
    QAction *compareAction = m_menu->addAction(QString());
    connect(compareAction, &QAction::triggered, this, [this] { compare(m_menuId); });
    QAction *keepAction = m_menu->addAction(QString());
    connect(keepAction, &QAction::triggered, this, [this] {
        // m_menuId keeps its value after clear(), so it is checked against the matches before use.
        if (m_menuId >= 0 && m_menuId < m_matches.size())
            emit signalAddToCollection(m_matches.at(m_menuId).url);
    });
    m_scrollArea->setStyleSheet(QString::fromLatin1(scrollBarStyle));
    m_container->setStyleSheet(QStringLiteral("border-width: 0px; margin: 0px;"));
    m_scrollArea->setWidget(m_container);
    m_scrollArea->show();
    m_borderLabel->setPixmap(QPixmap(QCoreApplication::applicationDirPath() + QStringLiteral("/resources/border.png")));
    m_borderLabel->resize(40, 5);
    m_container->resize(containerWidth, margin);
}

CScrollPreview::~CScrollPreview()
{
    clear();
}

QSize CScrollPreview::fittedSize(QSize picture)
{
    const int box = CPressButton::side;
    // A picture wider than the box keeps the box width and gets the height its proportions give,
    // so 310 by 200 gives 155 by 100. A narrower one keeps the square, and the final scaling
    // enlarges it: 60 by 100 becomes 93 by 155.
    int w = box, h = box;
    if (picture.width() > box)
        h = int(qint64(picture.height()) * box / picture.width());
    // Only a wide and tall picture overshoots here: 310 by 620 gives a height of 310, and dividing
    // both sides by 2 gives 77 by 155.
    if (h > box) {
        const double factor = double(h) / box;
        w = int(w / factor);
        h = int(h / factor);
    }
    return picture.scaled(w, h, Qt::KeepAspectRatio);
}

void CScrollPreview::addThumbnail(const QPixmap &picture, const QString &url, const QString &caption,
                                  const QColor &captionColour, const CMatchEvidence &evidence)
{
    // The full picture is kept only for a match with evidence, since only the tooltip and the
    // side-by-side view use it.
    Match match{evidence.isEmpty() ? QImage() : picture.toImage(), url, caption, evidence};
    auto *button = new CPressButton(m_container, m_nextId, url, caption, captionColour);
    button->setStyleSheet(QStringLiteral("border-width: 0px; margin: 0px;"));
    button->show();
    if (!picture.isNull())
        button->setPicture(picture.scaled(fittedSize(picture.size()), Qt::KeepAspectRatio, Qt::SmoothTransformation));
    button->resize(CPressButton::side, CPressButton::side);
    // Each button sits one pitch below the last: the third goes to y = 5 + 2 × 160 = 325, and the
    // container grows to 3 × 160 + 5 = 485.
    button->move(margin, margin + pitch * int(m_buttons.size()));
    connect(button, &CPressButton::signalPressButtonId, this, &CScrollPreview::signalPressId);
    connect(button, &CPressButton::signalPressButtonUrl, this, &CScrollPreview::signalPressUrl);
    if (!evidence.isEmpty()) {
        button->setToolTip(toolTip(match));
        button->setHasMenu(true);
        connect(button, &CPressButton::signalMenuRequested, this, &CScrollPreview::showMenu);
    }
    m_matches.append(match);
    m_buttons.append(button);
    ++m_nextId;
    m_container->resize(containerWidth, pitch * int(m_buttons.size()) + margin);
}

void CScrollPreview::clear()
{
    for (CPressButton *button : std::as_const(m_buttons)) {
        disconnect(button, nullptr, this, nullptr);
        delete button;
    }
    m_buttons.clear();
    m_matches.clear();
    m_nextId = 0;
    m_container->resize(containerWidth, margin);
}

void CScrollPreview::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    m_scrollArea->resize(size());
    // The border picture belongs to the parent, not to this widget; it sits at the scroll area's
    // bottom edge, 35 pixels in from its right.
    m_borderLabel->move(m_scrollArea->width() - 35, m_scrollArea->height());
}

QString CScrollPreview::toolTip(const Match &match) const
{
    // The candidate with the outline, small enough for a tooltip, inline as a PNG.
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    // The outline is drawn on the full-size picture, which is then shrunk into a 240 by 240 box.
    match.evidence.outlined(match.picture).scaled(240, 240, Qt::KeepAspectRatio, Qt::SmoothTransformation).save(&buffer, "PNG");
    return QStringLiteral("<b>") + match.caption.toHtmlEscaped() + QStringLiteral("</b><br>")
           + match.evidence.agreementText(m_tr).toHtmlEscaped() + QStringLiteral("<br><img src=\"data:image/png;base64,")
           + QString::fromLatin1(png.toBase64()) + QStringLiteral("\">");
}

void CScrollPreview::showMenu(int id, const QPoint &globalPosition)
{
    m_menuId = id;
    m_menu->actions().at(0)->setText(m_tr(QStringLiteral("Compare")));
    m_menu->actions().at(1)->setText(m_tr(QStringLiteral("Add to my collection")));
    m_menu->popup(globalPosition);
}

CEvidenceView *CScrollPreview::compare(int index)
{
    if (index < 0 || index >= m_matches.size() || m_matches.at(index).evidence.isEmpty())
        return nullptr;
    const Match &match = m_matches.at(index);
    // A window of its own, closed with the main window.
    auto *view = new CEvidenceView(match.evidence, match.picture, match.url, match.caption, m_tr, window());
    connect(view, &CEvidenceView::signalOpenPage, this, &CScrollPreview::signalPressUrl);
    view->show();
    // m_evidenceView is a QPointer, so it turns null once the view is destroyed; only the latest
    // view is remembered.
    m_evidenceView = view;
    return view;
}
