/*
 * Turns an interface-language name into a locale by scanning the toolkit's English language names,
 * then loads the toolkit's "qtbase" catalogue for that locale into one owned translator and
 * installs it for the whole application. Only one such translation is installed at a time.
 */
#include "toolkittranslation.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

CToolkitTranslation::CToolkitTranslation() : m_translator(std::make_unique<QTranslator>()) {}

CToolkitTranslation::~CToolkitTranslation()
{
    // Removal is skipped once the application object is gone, and when nothing was installed.
    if (m_installed && QCoreApplication::instance())
        QCoreApplication::removeTranslator(m_translator.get());
}

QString CToolkitTranslation::localeName(const QString &language)
{
    // The language files are named after the language in English, as the toolkit names it.
    for (int value = QLocale::C + 1; value <= QLocale::LastLanguage; ++value) {
        const auto candidate = QLocale::Language(value);
        // The comparison ignores case, so "german" matches "German".
        if (QLocale::languageToString(candidate).compare(language, Qt::CaseInsensitive) == 0)
            return QLocale(candidate).name();
    }
    return QString();
}

bool CToolkitTranslation::install(const QString &language)
{
    if (m_installed) {
        // The old translation is removed before loading, so a failed load leaves none installed.
        QCoreApplication::removeTranslator(m_translator.get());
        m_installed = false;
    }
    const QString locale = localeName(language);
    // English locales need no catalogue, so "english" (giving "en_US") returns false.
    if (locale.isEmpty() || locale.startsWith(QLatin1String("en")))
        return false;
    if (!m_translator->load(QLocale(locale), QStringLiteral("qtbase"), QStringLiteral("_"),
                            QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        return false;
    m_installed = QCoreApplication::installTranslator(m_translator.get());
    return m_installed;
}
