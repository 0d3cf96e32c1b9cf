// The main window's fixed commands, their visibility by rights and settings, the user menu
// built from the menu tables with its dispatch, and the tool bars of both.
#pragma once

#include <QObject>
#include <QString>
#include <functional>

class QAction;
class QMainWindow;
class QMenu;
class QMenuBar;
class QToolBar;
struct ActingRight;
class TActionList;
class TForm1;
class TImageList;

class TMainCommands : public QObject {
    Q_OBJECT
public:
    // Completes the window's fixed menu and adds the tool bars.
    explicit TMainCommands(TForm1 *form);
    ~TMainCommands() override;

    // The fixed item or group with this object name ("mmSetupSys", "mmSetup"); none when absent.
    QAction *Item(const QString &name) const;
    // True when the item's command is built in this version (else it is never enabled).
    bool Built(const QString &name) const;

    // The rights, settings and menu part of TForm1.ApplyRightsAndMenus: fixed items by right
    // codes, the pause item, the fixed items' NMKEY dressing and the user menu of context 0.
    void ApplyRightsAndMenus();
    // Whether the user may act on the fixed item now: the rights that show it, read anew. A
    // refusal is said and the menu rebuilt for what he holds.
    bool MayAct(const QString &name);
    // The right the item's act and the windows it opens act under.
    ActingRight ItemRight(const QString &name) const;
    // The handler of every generated item: carries out the item's action code.
    void UserMenuExecute(QAction *action);

    // Commands of this unit (the others belong to the tool windows of other subsystems).
    void mmSetupSysClick();
    void mmPtkVieClick();
    void mmBlockClick();
    void mmRelorinClick();
    void mmDebugMacClick();
    void mmDropContextClick();
    void mmTraceOracleClick();
    void mmAboutClick();
    void mmHelpClick();
    void mmStopPhClick();
    void mmLogClick();

    QMenuBar *mm = nullptr;
    TActionList *AListUser = nullptr;
    QToolBar *ToolBar = nullptr;     // buttons of the fixed items
    QToolBar *ToolBarUser = nullptr; // buttons of the user items
    TImageList *IListSys = nullptr;
    TImageList *IListUser = nullptr;

private:
    bool closeUserWindows();
    struct Command;
    void buildFixedMenu();
    QAction *addItem(QMenu *menu, QAction *before, const Command &command);
    void run(const Command &command);
    void setShown(const QString &name, bool shown, bool touchAction = true);
    bool shown(const QString &name) const;
    void applyBackgroundItem();

    TForm1 *form_;
    QList<Command> *commands_;
    bool traceOn_ = false;
};

// The window code of the main window's NMKEY rows.
inline constexpr int MainWindowKeyCode = 100;
// The help file, in the program's directory.
inline const QString HelpFileName = QStringLiteral("Tarvolt.chm");
