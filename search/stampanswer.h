#pragma once

#include "matching/matchevidence.h"
#include "sisterdesign.h"

#include <QString>
#include <QStringList>

#include <functional>

// What a search found, in words: the stamp the recognition server named (country, catalogue
// number and description as it sent them), which catalogue named it, how sure the comparison is,
// and what became of the stamp sites. Shown above the matches and at the top of the report, so
// that the answer is read before any thumbnail.
class CStampAnswer
{
public:
    using Translator = std::function<QString(const QString &)>;

    // A search that has not answered yet (or was stopped): nothing to say.
    CStampAnswer() = default;
    // The stamp of a keyword item "country[c]number[inf]d1[i]d2[i]d3" (blanks sent as "+").
    static CStampAnswer named(const QString &keyword);
    // No stamp named: the recognition server's message (untranslated) says why.
    static CStampAnswer notNamed(const QString &message);

    bool isEmpty() const { return !m_named && m_message.isEmpty(); }
    bool isNamed() const { return m_named; }

    QString country() const { return m_country; }
    QString number() const { return m_number; }
    // The descriptive parts, "0001" (a part the catalogue does not have) left out.
    QStringList description() const { return m_description; }
    // Why no stamp was named: the server's message, untranslated.
    QString message() const { return m_message; }
    // With no stamp named: the catalogue's stamp that the upload resembles but is not.
    void setSister(const CSisterDesign &sister) { m_sister = sister; }
    const CSisterDesign &sister() const { return m_sister; }
    // "Not Demoland, catalogue number 7 but a sister design: other picture"; empty without a sister.
    static QString sisterText(const CSisterDesign &sister, const Translator &tr);

    // The recognition server's catalogue in words ("the demo catalogue: 200 drawn stamps");
    // empty when the server did not say.
    void setCatalogue(const QString &catalogue) { m_catalogue = catalogue; }
    // The matches shown, and the evidence of the best of them (empty when none was compared).
    void setMatches(int count, const CMatchEvidence &best);
    int matches() const { return m_matches; }
    // Sites that could not be reached during the search, by their labels.
    void setUnreachableSites(const QStringList &sites) { m_unreachable = sites; }
    QStringList unreachableSites() const { return m_unreachable; }

    // One line that names the stamp ("Demoland, catalogue number 7: Generated stamp, Seed 7"),
    // or says that none was named.
    QString title(const Translator &tr) const;
    // The lines under the title: where the name came from, how sure, what the sites did.
    QStringList details(const Translator &tr) const;

private:
    bool m_named = false;
    QString m_country;
    QString m_number;
    QStringList m_description;
    QString m_message;
    QString m_catalogue;
    int m_matches = 0;
    CMatchEvidence m_best;
    QStringList m_unreachable;
    CSisterDesign m_sister;
};
