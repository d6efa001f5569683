#pragma once

#include <QString>

#include <memory>

class QTranslator;

// The toolkit's own texts (the buttons of message boxes, the file dialog, the context menus of
// text fields) in the interface language: the toolkit's "qtbase" translation of the language, from
// the folder the toolkit was installed with. English, or a language the toolkit has no file for,
// leaves them in English.
class CToolkitTranslation
{
public:
    CToolkitTranslation();
    ~CToolkitTranslation();

    // Installs the translation of a language named as its file is ("german"); false when the
    // toolkit has none for it. The one installed before is removed first.
    bool install(const QString &language);
    // The locale name of a language named as its file is ("de" for "german"), or an empty text
    // when the name is not a language the toolkit knows.
    static QString localeName(const QString &language);

private:
    std::unique_ptr<QTranslator> m_translator;
    bool m_installed = false;
};
