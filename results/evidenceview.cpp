/*
 * Shows one match in a window of its own. The evidence draws the side-by-side picture once, at
 * construction, beside the figures text and a button whose click emits signalOpenPage with the
 * stored URL. The picture is kept at full size and scaled into its label only on resize. The
 * cancel key closes the window, and WA_DeleteOnClose frees it.
 */
#include "evidenceview.h"

#include "ui_evidenceview.h"

#include <QKeyEvent>
#include <QPixmap>

CEvidenceView::CEvidenceView(const CMatchEvidence &evidence, const QImage &candidate, const QString &url,
                             const QString &caption, const CMatchEvidence::Translator &tr, QWidget *parent)
    : QWidget(parent, Qt::Window), m_ui(std::make_unique<Ui::CEvidenceView>()),
      m_picture(evidence.sideBySide(candidate)), m_url(url)
{
    m_ui->setupUi(this);
    setAttribute(Qt::WA_DeleteOnClose);
    const QString compare = tr(QStringLiteral("Compare"));
    // The title is "Compare" alone for an empty caption, otherwise "Compare: " followed by the
    // caption.
    setWindowTitle(caption.isEmpty() ? compare : compare + QStringLiteral(": ") + caption);
    // The figures have three lines: the caption (blank when empty), the agreement text and the
    // count of pairs.
    m_ui->figuresLabel->setText(caption + QLatin1Char('\n') + evidence.agreementText(tr) + QLatin1Char('\n')
                                + tr(QStringLiteral("%1 keypoint pairs before the geometric check")).arg(evidence.pairs));
    m_ui->openPageButton->setText(tr(QStringLiteral("Open page")));
    connect(m_ui->openPageButton, &QPushButton::clicked, this, [this] { emit signalOpenPage(m_url); });
}

void CEvidenceView::keyPressEvent(QKeyEvent *event)
{
    // A window of its own, closed as a dialog is.
    if (event->matches(QKeySequence::Cancel)) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

CEvidenceView::~CEvidenceView() = default;

QString CEvidenceView::figuresText() const
{
    return m_ui->figuresLabel->text();
}

QAbstractButton *CEvidenceView::openPageButton() const
{
    return m_ui->openPageButton;
}

void CEvidenceView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // Reduced to the room there is, never blown up.
    const QSize room = m_ui->pictureLabel->size();
    // Nothing is shown until the label has some size. Only larger pictures are reduced: 800 x 300
    // in a 600 x 400 label scales by min(0.75, 1.33) to 600 x 225.
    if (m_picture.isNull() || room.isEmpty())
        return;
    const QImage shown = m_picture.width() <= room.width() && m_picture.height() <= room.height()
                             ? m_picture
                             : m_picture.scaled(room, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    m_ui->pictureLabel->setPixmap(QPixmap::fromImage(shown));
}
