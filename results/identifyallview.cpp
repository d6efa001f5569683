/*
 * Keeps a three-column table of a page's stamps: a thumbnail, a text cell, and a cell holding a
 * Search and an Add button, one row per cut-out given to setStamps. Each text cell stores the
 * outcome and collection strings under two custom roles and the outcome code under Qt::UserRole.
 * showTexts rebuilds the visible text from the two strings whenever either changes. Buttons emit
 * their row's index, and Stop forwards signalStop. retranslate finds buttons by object name, so
 * setStamps calls it once the rows exist.
 */
#include "identifyallview.h"

#include "ui_identifyallview.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>

namespace {
// Column indices of the table.
constexpr int pictureColumn = 0;
constexpr int textColumn = 1;
constexpr int buttonColumn = 2;
// The outcome's text and the collection's, shown one under the other in the text column.
constexpr int outcomeRole = Qt::UserRole + 1;
constexpr int collectionRole = Qt::UserRole + 2;
} // namespace

CIdentifyAllView::CIdentifyAllView(std::function<QString(const QString &)> translator, QWidget *parent)
    : QWidget(parent), m_ui(std::make_unique<Ui::CIdentifyAllView>()), m_tr(std::move(translator))
{
    m_ui->setupUi(this);
    QHeaderView *header = m_ui->stampTable->horizontalHeader();
    header->setSectionResizeMode(pictureColumn, QHeaderView::Fixed);
    // The picture column is fixed at icon width plus 12 px, and rows are icon height plus 8 px, so
    // thumbnails fit with padding.
    header->resizeSection(pictureColumn, m_ui->stampTable->iconSize().width() + 12);
    header->setSectionResizeMode(textColumn, QHeaderView::Stretch);
    header->setSectionResizeMode(buttonColumn, QHeaderView::ResizeToContents);
    m_ui->stampTable->verticalHeader()->setDefaultSectionSize(m_ui->stampTable->iconSize().height() + 8);
    connect(m_ui->stopButton, &QPushButton::clicked, this, &CIdentifyAllView::signalStop);
    // Stop stays disabled until setRunning(true). retranslate here labels only Stop, as there are
    // no rows yet.
    setRunning(false);
    retranslate();
}

CIdentifyAllView::~CIdentifyAllView() = default;

void CIdentifyAllView::setStamps(const QList<QImage> &cutouts)
{
    QTableWidget *table = m_ui->stampTable;
    table->clearContents();
    // The row count is set before the items, so every setItem call targets an existing row.
    table->setRowCount(int(cutouts.size()));
    const QSize iconSize = table->iconSize();
    for (int row = 0; row < cutouts.size(); ++row) {
        auto *picture = new QTableWidgetItem;
        // QImage::scaled keeps the aspect ratio and enlarges small cut-outs as well as reducing
        // large ones.
        picture->setData(Qt::DecorationRole, QPixmap::fromImage(cutouts.at(row).scaled(
                                                   iconSize, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
        table->setItem(row, pictureColumn, picture);
        table->setItem(row, textColumn, new QTableWidgetItem);
        // The button keeps its own size in the tall row.
        auto *cell = new QWidget(table);
        auto *layout = new QHBoxLayout(cell);
        layout->setContentsMargins(6, 0, 6, 0);
        auto *search = new QPushButton(cell);
        // The object names carry the row so retranslate can find each button. The lambdas capture
        // the row by value.
        search->setObjectName(QStringLiteral("searchButton%1").arg(row));
        search->setMinimumSize(85, 30);
        layout->addWidget(search, 0, Qt::AlignCenter);
        connect(search, &QPushButton::clicked, this, [this, row] { emit signalSearch(row); });
        auto *keep = new QPushButton(cell);
        keep->setObjectName(QStringLiteral("addButton%1").arg(row));
        keep->setMinimumSize(85, 30);
        layout->addWidget(keep, 0, Qt::AlignCenter);
        connect(keep, &QPushButton::clicked, this, [this, row] { emit signalAddToCollection(row); });
        table->setCellWidget(row, buttonColumn, cell);
        // The text item is set just above, because setOutcome does nothing for a row without one.
        setOutcome(row, Pending, QString());
    }
    retranslate();
}

int CIdentifyAllView::stampCount() const
{
    return m_ui->stampTable->rowCount();
}

void CIdentifyAllView::setOutcome(int index, Outcome outcome, const QString &text)
{
    QTableWidgetItem *item = m_ui->stampTable->item(index, textColumn);
    // An index with no text item, such as one out of range, is ignored. The getters return an
    // empty string for it.
    if (!item)
        return;
    item->setData(outcomeRole, text);
    item->setData(Qt::UserRole, int(outcome));
    showTexts(item);
    // A failed exchange stands out: the user may want to ask again about that stamp alone.
    item->setForeground(outcome == Failed ? QColor(0xc0, 0, 0) : outcome == NotRecognised ? QColor(0x70, 0x70, 0x70)
                                                                                           : QColor(Qt::black));
    QFont font = item->font();
    font.setBold(outcome == Answered);
    item->setFont(font);
}

QString CIdentifyAllView::outcomeText(int index) const
{
    const QTableWidgetItem *item = m_ui->stampTable->item(index, textColumn);
    return item ? item->data(outcomeRole).toString() : QString();
}

void CIdentifyAllView::setCollectionText(int index, const QString &text)
{
    if (QTableWidgetItem *item = m_ui->stampTable->item(index, textColumn)) {
        item->setData(collectionRole, text);
        showTexts(item);
    }
}

QString CIdentifyAllView::collectionText(int index) const
{
    const QTableWidgetItem *item = m_ui->stampTable->item(index, textColumn);
    return item ? item->data(collectionRole).toString() : QString();
}

void CIdentifyAllView::showTexts(QTableWidgetItem *item)
{
    const QString outcome = item->data(outcomeRole).toString();
    const QString collection = item->data(collectionRole).toString();
    // Outcome "Penny Black" and collection "in your collection: 2" give two lines. If one is
    // empty, the other is shown alone; if both are, the cell is empty.
    item->setText(collection.isEmpty() ? outcome : outcome.isEmpty() ? collection : outcome + QLatin1Char('\n') + collection);
}

void CIdentifyAllView::setStatus(const QString &text)
{
    m_ui->statusLabel->setText(text);
}

void CIdentifyAllView::setRunning(bool running)
{
    m_ui->stopButton->setEnabled(running);
}

void CIdentifyAllView::retranslate()
{
    m_ui->stopButton->setText(m_tr(QStringLiteral("Stop")));
    for (int row = 0; row < stampCount(); ++row) {
        // Rows without a cell widget are skipped. The others rely on the names setStamps gave
        // their buttons.
        if (QWidget *cell = m_ui->stampTable->cellWidget(row, buttonColumn)) {
            cell->findChild<QPushButton *>(QStringLiteral("searchButton%1").arg(row))->setText(m_tr(QStringLiteral("Search")));
            cell->findChild<QPushButton *>(QStringLiteral("addButton%1").arg(row))->setText(m_tr(QStringLiteral("Add to my collection")));
        }
    }
}
