#pragma once

#include "collection/collection.h"
#include "imaging/pictureloader.h"
#include "matching/matchevidence.h"

#include <QHash>
#include <QImage>
#include <QMainWindow>
#include <QMessageBox>
#include <QPixmap>
#include <QPointer>
#include <QSize>
#include <QStringList>
#include <QVector>

#include <memory>

class AppConfig;
class CServerWatch;
class CCommandChannel;
class CDisplay;
class CCollectionLookup;
class CIdentifyAll;
class CIdentifyAllView;
class CPictureEditor;
class CProgressPanel;
class CScrollPreview;
class CStampAnswer;
class CStampSearch;
class CTEPageItem;
class CToolkitTranslation;
class CTranslationTable;
class CWebBrowser;
class CWindowSettings;
class QLabel;
class QMenu;
class QNetworkAccessManager;
class QNetworkReply;
class QProgressDialog;
class QShortcut;
class QTimer;
class QWidget;

namespace Ui {
class MainWindow;
}

// The program's only top-level window. It owns every other object, binds the buttons and events
// to them and shows the picture, the progress of a search and its results; the work itself lives
// in classes of its own (the picture's editing in CPictureEditor, a command list's reading in
// CCommandInterpreter, the search in CStampSearch).
class MainWindow : public QMainWindow
{
    Q_OBJECT
public:
    explicit MainWindow(const QStringList &args, QWidget *parent = nullptr);
    ~MainWindow() override;

    // Newest version the program knows of itself: 3.0.6 as major, minor and patch in hex digits.
    static constexpr int ownVersion = 0x30006;
    // The smallest the window can be made: its buttons in one row, and room to spare on a laptop's
    // 1366 by 768 screen.
    static constexpr QSize smallestSize{960, 540};

    // The maker's web pages, on the configured host.
    static QUrl makerPage(const QString &path);

    AppConfig *config() const { return m_config; }
    CTranslationTable *translations() const { return translationTable; }
    CWindowSettings *settings() const { return settingsDialog; }
    QProgressDialog *progress() const;
    CDisplay *display() const;
    CPictureEditor *editor() const { return m_editor; }
    CTEPageItem *selectionFrame() const;
    CWebBrowser *browser() const;
    CStampSearch *search() const { return m_search; }
    CScrollPreview *thumbnails() const;
    // The answer in words above the matches; hidden until a search has answered.
    QLabel *answerPanel() const;
    // What the user's collection says of the stamp searched ("in your collection"); hidden when
    // it does not have it.
    QLabel *collectionPanel() const;
    CCollectionLookup *collectionLookup() const { return m_collectionLookup; }
    // The user's collection: "Quillet collection" in the documents folder.
    QString collectionFolder() const { return m_collectionFolder; }
    CIdentifyAll *identifyAll() const { return m_identifyAll; }
    // The list of "Identify all"; null until it was first asked for.
    CIdentifyAllView *identifyAllView() const { return m_identifyAllView; }
    // The boxes (in the picture's pixels) of the stamps "Identify all" asked about, in its order.
    const QList<QRect> &identifiedBoxes() const { return m_identifiedBoxes; }
    const QPixmap &picture() const;
    const QImage &selection() const { return selectionImage; }

    // Takes the argument lists of later starts from the channel at socketPath (the caller holds the
    // instance lock).
    bool listenForCommands(const QString &socketPath);
    QString reportFile() const { return reportPath; }

    // Cuts the framed part out of the picture, keeps it as the selection and returns its JPEG
    // bytes; empty when the frame covers nothing of the picture.
    QByteArray takeSelection();

public slots:
    void slotReadEvent();
    void slotStartGrab();
    bool slotOpenGrab(const QString &path = QString(), const QImage &image = QImage());
    void slotIdentify();
    // Asks the recognition server about every stamp found on the picture (the framed part when
    // none was found) and lists the answers in a tab of their own.
    void slotIdentifyAll();
    void slotPressScrollView(const QString &url);
    void slotSelection();
    void slotRenderPixmap(const QPixmap &pixmap);
    void slotTurnLeft();
    void slotTurnRight();
    void slotCanseledSearch();
    void slotOnSettingMenu();
    void slotOnHelpMenu();
    void slotAbout();
    void slotManual();
    void replyFinished(QNetworkReply *reply);
    void slotAddMiniImg(const QImage &image);
    void slotAddImg(const QImage &image, const QString &pageUrl, const QString &source,
                    const QString &domain, int kind, const CMatchEvidence &evidence = {});
    void slotDragAndDropImage(const QString &path);
    void slotResize();
    void commandInterpreter();
    void slotPasteImg();
    void slotUpdateWidget();
    void slotOnContextMenu();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void keyReleaseEvent(QKeyEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void buildWidgets();
    void runFirstStart();
    void startUpdateCheck();
    QPoint helpMenuPosition() const;
    void setPictureButtonsEnabled(bool enabled);
    void connectSearch();
    void connectIdentifyAll();
    void showIdentifiedStamp(int index);
    void searchIdentifiedStamp(int index);
    void runSearch(const QImage &cutout, const QByteArray &jpeg);
    void updateStepShortcuts();
    // Which catalogue the recognition server serves, or that it prepares one or does not answer.
    void showServerStatus();
    // Offers a catalogue folder of the user's own for the local server that ./run.sh starts.
    void chooseCatalogue();
    // How a search ended, in a box that waits for nobody: the next command list closes it.
    void showSearchMessage(const QString &title, const QString &text,
                           QMessageBox::Icon icon = QMessageBox::Information);
    // The last search's answer in words, above the matches.
    void showAnswer();
    // The collection asked about every stamp searched or identified, and told what to keep.
    void connectCollection();
    // Keeps the cut-out in the collection as the stamp named, as *kept says; false (and said) when
    // it could not.
    bool keepInCollection(const QImage &cutout, const CStampAnswer &stamp, const QString &page, CCollection::Item *kept);
    // "in your collection" over the answer, and on an "Identify all" row.
    void showCollected(const CCollection::Item &item);
    QString collectedText(const CCollection::Item &item) const;
    void exportCollection(bool asPage);
    // What the user must know of (a command refused, a file not read): said in a box that holds
    // up nothing, and on standard error.
    void showProblem(const QString &text, const QString &title = QString());
    // Why a picture file did not load, in the user's language; the picture on show stays.
    void showPictureProblem(const QString &path, CPictureLoader::Failure failure, const QSize &declared);
    // Loads a file quietly (the command list tries each argument); false and why when it did not load.
    bool openPicture(const QString &path, CPictureLoader::Failure *failure, QSize *declared);

    std::unique_ptr<Ui::MainWindow> m_ui;
    CPictureEditor *m_editor = nullptr;
    CCommandChannel *commandChannel = nullptr;
    QStringList commandArgs;
    QTimer *commandTimer = nullptr;
    QNetworkAccessManager *updateManager = nullptr;
    QImage logoImage;
    QImage selectionImage;
    CTranslationTable *translationTable = nullptr;
    std::unique_ptr<CToolkitTranslation> m_toolkitTranslation;
    QList<QShortcut *> m_stepShortcuts;
    QString reportPath;
    CStampSearch *m_search = nullptr;
    CServerWatch *m_serverWatch = nullptr;
    CIdentifyAll *m_identifyAll = nullptr;
    // What "Identify all" asked about: the boxes on the picture (none for a framed part) and the
    // cut-outs as shown and as sent.
    QList<QRect> m_identifiedBoxes;
    QList<QImage> m_identifiedCutouts;
    QList<QByteArray> m_identifiedUploads;
    // Where the list goes when it is done; empty for nowhere.
    QString m_identifyAllReport;
    // Set when a search is asked for while one runs: it starts once the running one has unwound.
    bool m_searchAgain = false;
    QList<QPointer<QMessageBox>> m_searchMessages;
    AppConfig *m_config = nullptr;
    CWindowSettings *settingsDialog = nullptr;
    bool controlPressed = false;
    bool vPressed = false;

    QMenu *helpMenu = nullptr;
    QMenu *pictureMenu = nullptr;
    CIdentifyAllView *m_identifyAllView = nullptr;
    QString m_collectionFolder;
    CCollectionLookup *m_collectionLookup = nullptr;
    // The question about the stamp searched last, and those about "Identify all"'s rows.
    int m_collectionRequest = 0;
    QHash<int, int> m_collectionRows;
    QList<QAction *> m_collectionActions;
    CProgressPanel *progressPanel = nullptr;
};
