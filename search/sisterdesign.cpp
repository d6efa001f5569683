/*
 * Reads the two headers that name a sister design of an upload and how it differs, and words that
 * difference. read() keeps the keyword only when the difference is one it knows, so the keyword
 * and the difference are set together or not at all, and differenceText() is empty for a design
 * with neither.
 */
#include "sisterdesign.h"

#include <QUrl>

CSisterDesign CSisterDesign::read(const QByteArray &sisterHeader, const QByteArray &differenceHeader)
{
    CSisterDesign sister;
    // The keyword is percent-decoded and read as UTF-8; an empty one means no sister was named.
    const QString keyword = QString::fromUtf8(QByteArray::fromPercentEncoding(sisterHeader.trimmed()));
    const QString difference = QString::fromLatin1(differenceHeader.trimmed());
    if (keyword.isEmpty())
        return sister;
    if (difference == QLatin1String("picture") || difference == QLatin1String("colour")) {
        sister.m_difference = difference;
    } else if (difference.startsWith(QLatin1String("value "))) {
        // "value 10c / 20c" gives "10c" and "20c"; section(1) keeps everything after the first
        // slash, so "value 1/2/3" gives "2/3".
        const QString values = difference.mid(6);
        sister.m_uploadValue = values.section(QLatin1Char('/'), 0, 0).trimmed();
        sister.m_sisterValue = values.section(QLatin1Char('/'), 1).trimmed();
        // A value with either side empty yields no sister at all.
        if (sister.m_uploadValue.isEmpty() || sister.m_sisterValue.isEmpty())
            return sister;
        sister.m_difference = QStringLiteral("value");
    } else {
        return sister;
    }
    sister.m_keyword = keyword;
    return sister;
}

QString CSisterDesign::differenceText(const Translator &tr) const
{
    const auto translated = [&tr](const char *text) { return tr ? tr(QString::fromLatin1(text)) : QString::fromLatin1(text); };
    if (m_difference == QLatin1String("value"))
        return translated("a sister design: other value %1 / %2").arg(m_uploadValue, m_sisterValue);
    if (m_difference == QLatin1String("colour"))
        return translated("a sister design: other colour");
    if (m_difference == QLatin1String("picture"))
        return translated("a sister design: other picture");
    return QString();
}
