#pragma once

#include <QString>

class QWidget;

// Where the main window was, how large and whether maximised, kept in "window.cfg" beside the
// configuration ("geometry = " and the toolkit's saved geometry in hexadecimal digits, which hold
// neither blanks nor "=") so that the next start opens it where the user left it.
class CWindowPlacement
{
public:
    static QString filePath();
    // Puts the window where it was; false (and the window untouched) when nothing usable was kept.
    static bool restore(QWidget *window);
    // Places the window at its present size in the middle of the screen it is on.
    static void centre(QWidget *window);
    // Keeps the window's place; false when the file cannot be written.
    static bool save(const QWidget *window);
    // Moves a dialog shown before or over the window to the middle of the window, inside the screen.
    static void placeOver(QWidget *dialog, const QWidget *window);
};
