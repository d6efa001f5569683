/*
 * Shows the About box: the form's English texts pass through the translation table, a licence
 * label is added under the version line, and paintEvent draws the logo, product name and version
 * onto the dialog. Visit ends it with accept and Close with reject; the main window opens the
 * maker's page only on accept.
 */
#include "aboutdlg.h"

#include "style/stylesheets.h"
#include "translationtable.h"
#include "ui_aboutdlg.h"

#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QToolButton>

CAboutDlg::CAboutDlg(const QImage *logo, const QImage *image, const CTranslationTable *translationTable,
                     QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint), m_ui(std::make_unique<Ui::CAboutDlg>()), m_logo(logo),
      m_image(image)
{
    // Must come first: it builds the buttons and sets the dialog's size, which the licence label's
    // placing reads.
    m_ui->setupUi(this);
    setStyleSheet(CStyleSheets::dialog());
    // The form holds the English texts; the table gives them in the user's language.
    setWindowTitle(translationTable->tr(windowTitle()));
    for (QToolButton *button : {m_ui->visitButton, m_ui->closeButton}) {
        button->setStyleSheet(CStyleSheets::toolButton());
        button->setText(translationTable->tr(button->text()));
    }
    // The project's licence, under the version line and above the buttons.
    auto *licence = new QLabel(translationTable->tr(QStringLiteral("Licence: proprietary, under the end-user licence agreement")), this);
    licence->setObjectName(QStringLiteral("licenceLabel"));
    // Placed from the form's size: a 300-pixel-high dialog puts it at 226 to 256, just below the
    // version line painted at 200 to 224.
    licence->setGeometry(10, height() - 74, width() - 20, 30);
    licence->setAlignment(Qt::AlignCenter);
    licence->setWordWrap(true);
    licence->setStyleSheet(QStringLiteral("color: white; font-size: 9pt;"));
    connect(m_ui->visitButton, &QToolButton::clicked, this, &CAboutDlg::OnVisit);
    connect(m_ui->closeButton, &QToolButton::clicked, this, &CAboutDlg::OnOk);
}

CAboutDlg::~CAboutDlg() = default;

QString CAboutDlg::versionText()
{
    return QStringLiteral("Version %1.%2.%3").arg(3).arg(0).arg(6);
}

void CAboutDlg::OnVisit()
{
    // Accepted means visit: the caller opens the maker's page on that result.
    accept();
}

void CAboutDlg::OnOk()
{
    reject();
}

void CAboutDlg::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // Centred across the width, 30 pixels from the top; a missing or null logo is not drawn.
    if (m_logo && !m_logo->isNull())
        painter.drawImage((width() - m_logo->width()) / 2, 30, *m_logo);
    painter.setFont(QFont(QStringLiteral("Arial"), 11));
    painter.setPen(QPen(QColor(255, 255, 255, 255), 2));
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.drawText(QRect(0, height() - 100, width(), 24), Qt::AlignCenter, versionText());
    painter.setFont(QFont(QStringLiteral("Arial"), 16));
    painter.drawText(QRect(0, height() - 130, width(), 30), Qt::AlignCenter, QStringLiteral("Quillet"));
}
