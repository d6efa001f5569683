#include "stamppage.h"

#include <algorithm>
#include <numeric>

#include "stampfinder.h"

void CStampPage::setPicture(const QImage &picture)
{
    m_stamps = CStampFinder::findStamps(picture);
    m_current = m_stamps.isEmpty() ? -1 : 0;
}

void CStampPage::clear()
{
    m_stamps.clear();
    m_current = -1;
}

int CStampPage::selectAt(const QPoint &point)
{
    int found = -1;
    for (int n = 0; n < m_stamps.size(); ++n) {
        const QRect &box = m_stamps.at(n);
        if (box.contains(point)
            && (found < 0 || qint64(box.width()) * box.height() < qint64(m_stamps.at(found).width()) * m_stamps.at(found).height()))
            found = n;
    }
    if (found >= 0)
        m_current = found;
    return found;
}

void CStampPage::select(int index)
{
    if (index >= 0 && index < m_stamps.size())
        m_current = index;
}

QList<int> CStampPage::readingOrder() const
{
    // Rows from the top: a stamp whose middle lies above the bottom of the row's first stamp
    // belongs to that row; within a row, from the left.
    QList<int> byTop(m_stamps.size());
    std::iota(byTop.begin(), byTop.end(), 0);
    std::stable_sort(byTop.begin(), byTop.end(), [this](int a, int b) {
        return m_stamps.at(a).center().y() < m_stamps.at(b).center().y();
    });
    QList<int> order;
    for (qsizetype start = 0; start < byTop.size();) {
        const int rowBottom = m_stamps.at(byTop.at(start)).bottom();
        qsizetype end = start + 1;
        while (end < byTop.size() && m_stamps.at(byTop.at(end)).center().y() <= rowBottom)
            ++end;
        QList<int> row = byTop.mid(start, end - start);
        std::stable_sort(row.begin(), row.end(), [this](int a, int b) { return m_stamps.at(a).x() < m_stamps.at(b).x(); });
        order += row;
        start = end;
    }
    return order;
}

QRect CStampPage::step(int direction)
{
    if (m_stamps.isEmpty())
        return QRect();
    // The way a page is read, whichever stamp the finder put first.
    const QList<int> order = readingOrder();
    const int count = int(order.size());
    const int position = std::max(0, int(order.indexOf(m_current)));
    m_current = order.at(((position + direction) % count + count) % count);
    return m_stamps.at(m_current);
}

void CStampPage::turnRight(const QSize &pictureSize)
{
    // A quarter clockwise: a point (x, y) of a picture h high goes to (h - y, x).
    for (QRect &box : m_stamps)
        box = QRect(pictureSize.height() - box.y() - box.height(), box.x(), box.height(), box.width());
}
