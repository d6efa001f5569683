/*
 * Builds the words of a search answer from the keyword item or message it was given, passing every
 * template through an optional translator before its arguments are filled in. named() parses the
 * keyword item, and title() turns the result into one line. details() adds where the name came
 * from, the match count and the unreachable sites. With no stamp named, the message and any sister
 * design take their place.
 */
#include "stampanswer.h"

namespace {

// A null translator leaves the text as written.
QString translated(const CStampAnswer::Translator &tr, const QString &text)
{
    return tr ? tr(text) : text;
}

} // namespace

// Example: "Demo+land[c]7[inf]Generated_stamp[i]0001[i]Seed+7" gives country "Demo land", number
// "7" and description "Generated stamp", "Seed 7". Without "[c]" the whole text becomes the
// country, and number and description stay empty.
CStampAnswer CStampAnswer::named(const QString &keyword)
{
    CStampAnswer answer;
    QString stamp = keyword;
    stamp.replace(QLatin1Char('+'), QLatin1Char(' '));
    stamp.replace(QLatin1Char('_'), QLatin1Char(' '));
    answer.m_named = true;
    answer.m_country = stamp.section(QStringLiteral("[c]"), 0, 0).trimmed();
    const QString rest = stamp.section(QStringLiteral("[c]"), 1);
    answer.m_number = rest.section(QStringLiteral("[inf]"), 0, 0).trimmed();
    for (const QString &part : rest.section(QStringLiteral("[inf]"), 1).split(QStringLiteral("[i]"), Qt::SkipEmptyParts)) {
        if (part.trimmed() != QLatin1String("0001") && !part.trimmed().isEmpty())
            answer.m_description << part.trimmed();
    }
    return answer;
}

CStampAnswer CStampAnswer::notNamed(const QString &message)
{
    CStampAnswer answer;
    answer.m_message = message;
    return answer;
}

void CStampAnswer::setMatches(int count, const CMatchEvidence &best)
{
    m_matches = count;
    m_best = best;
}

QString CStampAnswer::title(const Translator &tr) const
{
    // A default answer gives an empty title; a notNamed one with a message gives the fixed "No
    // stamp named".
    if (!m_named)
        return isEmpty() ? QString() : translated(tr, QStringLiteral("No stamp named"));
    QString title = m_number.isEmpty() ? m_country
                                       : translated(tr, QStringLiteral("%1, catalogue number %2")).arg(m_country, m_number);
    if (!m_description.isEmpty())
        title += QStringLiteral(": ") + m_description.join(QStringLiteral(", "));
    return title;
}

QString CStampAnswer::sisterText(const CSisterDesign &sister, const Translator &tr)
{
    if (sister.isEmpty())
        return QString();
    // The sister is named by parsing its keyword item like any other and taking that title.
    return translated(tr, QStringLiteral("Not %1 but %2")).arg(named(sister.keyword()).title(tr), sister.differenceText(tr));
}

QStringList CStampAnswer::details(const Translator &tr) const
{
    if (!m_named) {
        if (isEmpty())
            return {};
        // The stored message is translated only here, when it is shown.
        QStringList lines(translated(tr, m_message));
        if (!m_sister.isEmpty())
            lines << sisterText(m_sister, tr);
        return lines;
    }
    QStringList lines;
    lines << (m_catalogue.isEmpty() ? translated(tr, QStringLiteral("Named by the recognition server"))
                                    : translated(tr, QStringLiteral("Named by the recognition server from %1")).arg(m_catalogue));
    const QString sites = m_unreachable.join(QStringLiteral(", "));
    // With matches, the unreachable sites are an extra line; with none, they become the reason no
    // match is shown.
    if (m_matches > 0) {
        if (m_matches == 1)
            lines << (m_best.isEmpty() ? translated(tr, QStringLiteral("One match on the stamp sites"))
                                       : translated(tr, QStringLiteral("One match on the stamp sites; the best: %1"))
                                             .arg(m_best.agreementText(tr)));
        else
            lines << (m_best.isEmpty() ? translated(tr, QStringLiteral("%1 matches on the stamp sites")).arg(m_matches)
                                       : translated(tr, QStringLiteral("%1 matches on the stamp sites; the best: %2"))
                                             .arg(m_matches)
                                             .arg(m_best.agreementText(tr)));
        if (!sites.isEmpty())
            lines << translated(tr, QStringLiteral("These sites could not be reached: %1")).arg(sites);
    } else if (!sites.isEmpty()) {
        lines << translated(tr, QStringLiteral("No match to show: these sites could not be reached: %1")).arg(sites);
    } else {
        lines << translated(tr, QStringLiteral("The stamp sites showed no match"));
    }
    return lines;
}
