// The main window's fixed commands, their visibility by rights and settings, the user menu
// built from the menu tables with its dispatch, and the tool bars of both.
#include "maincmds.h"
#include "progend.h"

#include "admin/admin.h"
#include "core/core.h"
#include "db/query.h"
#include "documents/documents.h"
#include "entry.h"
#include "exchange/exchange.h"
#include "forms/forms.h"
#include "frabout.h"
#include "frlogin.h"
#include "frsetup.h"
#include "macro/macro.h"
#include "maincnt.h"
#include "mainlinks.h"
#include "references/references.h"
#include "steps/steps.h"

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QDir>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QPointer>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QStyleOption>
#include <QToolBar>
#include <QUrl>
#include <algorithm>
#include <optional>

// One fixed item: its object name (the NMKEY.TEXT of its row), caption, whether it sets Busy
// while it runs, its command and what follows when its window has closed. An item without a
// command opens a window of a later version: it is shown by its rights but never enabled.
struct TMainCommands::Command {
    QString name;
    QString caption;
    bool busy = false;
    std::function<void()> run;
    std::function<void()> then;
};

namespace {

const QString ErrorCaption = QStringLiteral("Ошибка");

using namespace ItemRight;

// The fixed items shown by rights: the right's code, a second code the item needs as well (0:
// none), and whether the right enables the item's action besides showing it. Each item acts only
// while its user holds them, whenever the menu was built.
const struct {
    const char *name;
    int code;
    int also;
    bool touchAction;
} ItemRights[] = {
    {"mmSetup", Settings, 0, true},
    {"mmSetupSys", SystemSettings, 0, false},
    {"mmCorrAcc", CorrAccounts, 0, true},
    {"mmGate", Gate, 0, true},
    {"mmBP", BusinessRules, 0, true},
    {"mmMKey", SystemMenuKeys, 0, true},
    {"mmMenuSettings", MenuSettings, 0, true},
    {"mmSteps", Steps, 0, true},
    {"mmRecs", ReceivedRecords, 0, true},
    {"mmForm", DocumentForms, 0, true},
    {"mmDayOp", DayOpen, 0, true},
    {"mmDayCl", DayClose, 0, true},
    {"mmFSpr", ReferenceForms, DocumentForms, false},
    {"mmDebugMac", Debugging, 0, true},
    {"mmTraceOracle", Debugging, 0, true},
};

// The fixed items of administrators.
const char *const AdministratorItems[] = {"mmDropContext", "mmNSign", "mmPtkVie"};

// Codes of SMENU that the main menu carries out.
enum MenuAction : int {
    DocumentList = 1,
    StateDocumentList = 2,
    VisaList = 3,
    Positioning = 4,
    Macro = 10,
    ReferenceBook = 20,
};

// Who may open the user administration: an administrator, a user administrator, or anybody
// while the own registry has nobody logged in; powers: AdministratorPowers() as read by the
// caller.
bool mayAdministerUsers(bool powers) {
    return powers || IsUserAdministrator() || (NOFERROWIN && CurrentUserId.isEmpty());
}

// Whether the fixed item is one shown and acted on by a right of its user.
bool hasItemRight(const QString &name) {
    for (const auto &r : ItemRights)
        if (name == QLatin1String(r.name))
            return true;
    for (const char *item : AdministratorItems)
        if (name == QLatin1String(item))
            return true;
    return name == QLatin1String("mmRight");
}

// Why the current user may not act on the fixed item now, read at the call: "Нет права на пункт
// меню «caption»", empty while he may.
QString itemRefusal(const QString &name, const QString &caption) {
    bool may = true;
    for (const auto &r : ItemRights) {
        if (name == QLatin1String(r.name)) {
            const std::function<bool(int)> holdsRight = HeldRightsByCode();
            may = holdsRight(r.code) && (r.also == 0 || holdsRight(r.also));
        }
    }
    for (const char *item : AdministratorItems) {
        if (name == QLatin1String(item))
            may = AdministratorPowers();
    }
    if (name == QLatin1String("mmRight"))
        may = mayAdministerUsers(AdministratorPowers());
    return may ? QString() : NoMenuItemRight(caption);
}

// The right the windows of the fixed item act under; none for an item anybody may use.
ActingRight itemRight(const QString &name, const QString &caption) {
    if (!hasItemRight(name))
        return {};
    return {[name, caption] { return itemRefusal(name, caption); }};
}

QMenu *topMenu(QMenuBar *bar, const QString &caption) {
    for (QAction *a : bar->actions()) {
        if (a->menu() && a->text() == caption)
            return a->menu();
    }
    return nullptr;
}

int intOf(const db::Query &q, const char *column) {
    const QVariant v = q.field(QLatin1String(column));
    bool ok = false;
    const int n = v.toInt(&ok);
    return ok ? n : int(v.toDouble());
}

// The help file in the current directory, its name matched without regard to case.
QString findHelpFile() {
    const QDir dir = QDir::current();
    for (const QString &entry : dir.entryList(QDir::Files)) {
        if (entry.compare(HelpFileName, Qt::CaseInsensitive) == 0)
            return dir.absoluteFilePath(entry);
    }
    return {};
}

void helpError(const QString &text) {
    MessageOrLog(text, ErrorCaption, MbIconError);
}

// The style of the main window's tool bars: the application's, with a bar's own face drawn a
// stretch of 64 pixels at a time, pixel for pixel as the style draws it whole. Qt's raster
// painter hands the pixels of a long line to its thread pool in blocks, so that the bevel lines
// along a whole bar would start and wait for the pool's threads at the window's first paint;
// clipped to a stretch, a line stays on the painting thread.
class ToolBarStyle : public QProxyStyle {
public:
    ToolBarStyle() : QProxyStyle(QStyleFactory::create(QApplication::style()->name())) {}

    void drawControl(ControlElement element, const QStyleOption *option, QPainter *painter,
                     const QWidget *widget) const override {
        if (element != CE_ToolBar) {
            QProxyStyle::drawControl(element, option, painter, widget);
            return;
        }
        constexpr int Stretch = 64;
        const QRect r = option->rect;
        const bool across = option->state & State_Horizontal;
        const int end = across ? r.right() : r.bottom();
        for (int at = across ? r.left() : r.top(); at <= end; at += Stretch) {
            painter->save();
            painter->setClipRect(across ? QRect(at, r.top(), Stretch, r.height())
                                        : QRect(r.left(), at, r.width(), Stretch),
                                 Qt::IntersectClip);
            QProxyStyle::drawControl(element, option, painter, widget);
            painter->restore();
        }
    }
};

QStyle *toolBarStyle() {
    static QPointer<QStyle> style;
    if (!style) {
        style = new ToolBarStyle;
        style->setParent(qApp);
    }
    return style;
}

} // namespace

TMainCommands::TMainCommands(TForm1 *form)
    : QObject(form), form_(form), commands_(new QList<Command>) {
    setObjectName(QStringLiteral("MainCommands"));
    mm = form->menuBar();
    mm->setObjectName(QStringLiteral("mm"));
    AListUser = new TActionList(this);
    AListUser->setObjectName(QStringLiteral("AListUser"));
    IListSys = new TImageList();
    IListUser = new TImageList();
    ToolBar = form->addToolBar(QStringLiteral("ToolBar"));
    ToolBar->setObjectName(QStringLiteral("ToolBar"));
    ToolBarUser = form->addToolBar(QStringLiteral("ToolBarUser"));
    ToolBarUser->setObjectName(QStringLiteral("ToolBarUser"));
    for (QToolBar *bar : {ToolBar, ToolBarUser}) {
        bar->setStyle(toolBarStyle());
        bar->setIconSize(IListSys->size());
        bar->setVisible(false);
    }
    buildFixedMenu();
}

TMainCommands::~TMainCommands() {
    delete commands_;
    delete IListSys;
    delete IListUser;
}

void TMainCommands::buildFixedMenu() {
    auto command = [](const char *name, const char *caption, bool busy,
                      std::function<void()> run = {}, std::function<void()> then = {}) {
        return Command{QLatin1String(name), QString::fromUtf8(caption), busy, std::move(run),
                       std::move(then)};
    };
    auto rebuild = [this] { form_->ApplyRightsAndMenus(); };

    QMenu *operations = topMenu(mm, QStringLiteral("Операции"));
    QMenu *admin = topMenu(mm, QStringLiteral("Администрирование"));
    QMenu *misc = topMenu(mm, QStringLiteral("Разное"));
    for (auto [menu, name] :
         {std::pair{operations, "mmOperations"}, {admin, "mmAdmin"}, {misc, "mmMisc"}}) {
        menu->setObjectName(QLatin1String(name));
        menu->menuAction()->setObjectName(QLatin1String(name));
    }
    form_->actionArm()->setObjectName(QStringLiteral("mmARM"));
    for (QAction *a : operations->actions()) {
        if (a->isSeparator())
            a->setObjectName(QStringLiteral("mmDaySeparator"));
        else if (a->menu())
            a->setObjectName(QStringLiteral("mmDay"));
    }

    // "Настройки" and "Справочники" stand between "Операции" and "Администрирование".
    auto *setup = new QMenu(QStringLiteral("Настройки"), mm);
    setup->setObjectName(QStringLiteral("mmSetup"));
    setup->menuAction()->setObjectName(QStringLiteral("mmSetup"));
    mm->insertAction(admin->menuAction(), setup->menuAction());
    addItem(setup, nullptr,
            command(
                "mmSetupSys", "Настройки системы", true, [] { ShowSettingsEditor(); }, rebuild));
    addItem(setup, nullptr, command("mmCorrAcc", "Корсчета", true, [] { ShowCorrAccounts(); }));
    addItem(setup, nullptr, command("mmGate", "Шлюз", true, [this] { ShowNodeList(form_->Gate); }));
    addItem(setup, nullptr, command("mmBP", "Бизнес-правила", true, [] { ShowBusinessRules(); }));
    addItem(setup, nullptr,
            command(
                "mmMKey", "Параметры системного меню", false, [this] { ShowBuiltInHotKeys(mm); },
                rebuild));
    addItem(setup, nullptr,
            command(
                "mmMenuSettings", "Настройка меню", true, [] { ShowMainMenuEditor(); }, rebuild));
    setup->addSeparator()->setObjectName(QStringLiteral("mmSetupSeparator"));
    addItem(setup, nullptr, command("mmSteps", "Шаги", true, [] {
                ShowStepSettings();
                LoadSteps(0);
            }));
    addItem(setup, nullptr,
            command("mmRecs", "Получаемые записи", true, [] { OpenReceptionRules(); }));
    addItem(setup, nullptr,
            command("mmForm", "Формы документов", true, [] { OpenFormDesigner(); }));

    auto *references = new QMenu(QStringLiteral("Справочники"), mm);
    references->setObjectName(QStringLiteral("mmSpr"));
    references->menuAction()->setObjectName(QStringLiteral("mmSpr"));
    mm->insertAction(admin->menuAction(), references->menuAction());
    addItem(references, nullptr,
            command("mmFSpr", "Формы справочников", true, [] { OpenReferenceFormList(); }));

    QAction *dropContext = form_->findChild<QAction *>(QStringLiteral("mmDropContext"));
    for (const Command &c :
         {command(
              "mmRight", "Права пользователей", false, [] { ShowUserAdministration(); }, rebuild),
          command("mmPtkVie", "Файл протокола", false, [this] { mmPtkVieClick(); }),
          command("mmBlock", "Блокировка рабочего места", false, [this] { mmBlockClick(); }),
          command("mmRelorin", "Перерегистрация", false, [this] { mmRelorinClick(); }),
          command("mmPassw", "Смена пароля", false, [] { ChangeOwnPassword(); }),
          command("mmNSign", "Привязка ключей к подписям", false, [] { ShowKeyPermissions(); }),
          command("mmUsers", "Работающие пользователи", false, [] { ShowWorkUsers(); }),
          command("mmDebugMac", "Режим отладки KAV", false, [this] { mmDebugMacClick(); })})
        addItem(admin, dropContext, c);
    connect(dropContext, &QAction::triggered, this, [this] { mmDropContextClick(); });
    addItem(admin, nullptr, command("mmTraceOracle", "Трассировка Oracle", false, [this] {
                mmTraceOracleClick();
            }));
    Item(QStringLiteral("mmDebugMac"))->setCheckable(true);
    Item(QStringLiteral("mmTraceOracle"))->setCheckable(true);

    QAction *exitSeparator = misc->actions().value(0);
    for (const Command &c :
         {command("mmAbout", "О программе", false, [this] { mmAboutClick(); }),
          command("mmHelp", "Справка", false, [this] { mmHelpClick(); }),
          command("mmStopPh", "Приостановка фона", false, [this] { mmStopPhClick(); }),
          command("mmLog", "Протокол", false, [this] { mmLogClick(); }),
          command("mmDocInSta", "Наличие документов", false, [] { ShowDocPresenceMonitor(); }),
          command("mmPlug", "Криптоплагины", false, [] { ShowCryptoPluginList(); })})
        addItem(misc, exitSeparator, c);
    Item(QStringLiteral("mmStopPh"))->setCheckable(true);
    for (QAction *a : misc->actions()) {
        if (a->text() == QLatin1String("Выход"))
            a->setObjectName(QStringLiteral("mmExit"));
    }
}

QAction *TMainCommands::addItem(QMenu *menu, QAction *before, const Command &command) {
    auto *action = new QAction(command.caption, menu);
    action->setObjectName(command.name);
    action->setEnabled(bool(command.run));
    menu->insertAction(before, action);
    commands_->append(command);
    const int index = int(commands_->size()) - 1;
    connect(action, &QAction::triggered, this, [this, index] { run(commands_->at(index)); });
    return action;
}

bool TMainCommands::MayAct(const QString &name) {
    const QAction *item = Item(name);
    const QString refusal = itemRefusal(name, item ? item->text() : name);
    if (refusal.isEmpty())
        return true;
    MessageOrLog(refusal, ErrorCaption, MbIconError);
    // The menu shows what the user holds now.
    form_->ApplyRightsAndMenus();
    return false;
}

ActingRight TMainCommands::ItemRight(const QString &name) const {
    const QAction *item = Item(name);
    return itemRight(name, item ? item->text() : name);
}

void TMainCommands::run(const Command &command) {
    if (!command.run || !MayAct(command.name))
        return;
    try {
        {
            std::optional<BusyGuard> busy;
            if (command.busy)
                busy.emplace();
            const QAction *item = Item(command.name);
            const ActingRightScope acting(
                itemRight(command.name, item ? item->text() : command.caption));
            command.run();
        }
        if (command.then)
            command.then();
    } catch (const ProcessExit &) {
        throw;
    } catch (const std::exception &e) {
        MessageOrLog(forms::RefusalText(e), ErrorCaption, MbIconError);
    }
}

QAction *TMainCommands::Item(const QString &name) const {
    for (QAction *a : form_->findChildren<QAction *>(name)) {
        if (a->objectName() == name)
            return a;
    }
    return nullptr;
}

bool TMainCommands::Built(const QString &name) const {
    for (const Command &c : *commands_) {
        if (c.name == name)
            return bool(c.run);
    }
    return true;
}

void TMainCommands::setShown(const QString &name, bool shown, bool touchAction) {
    QAction *a = Item(name);
    if (!a)
        return;
    a->setVisible(shown);
    if (touchAction)
        a->setEnabled(shown && Built(name));
}

bool TMainCommands::shown(const QString &name) const {
    const QAction *a = Item(name);
    return a && a->isVisible();
}

void TMainCommands::applyBackgroundItem() {
    QAction *pause = Item(QStringLiteral("mmStopPh"));
    pause->setEnabled(SLEEPTIME != 0 && BackgroundAllowed);
    pause->setChecked(BackgroundPaused);
}

void TMainCommands::ApplyRightsAndMenus() {
    // Administrators and user administrators, as the registry holds them now.
    const bool powers = AdministratorPowers();
    setShown(QStringLiteral("mmRight"), mayAdministerUsers(powers), false);

    const std::function<bool(int)> holdsRight = HeldRightsByCode();
    for (const auto &r : ItemRights)
        setShown(QLatin1String(r.name), holdsRight(r.code) && (r.also == 0 || holdsRight(r.also)),
                 r.touchAction);
    // A user without the right does not inherit the debug mode or the trace his predecessor at
    // the workstation switched on.
    if (!holdsRight(Debugging)) {
        if (KavCache && KavCache->debugMode())
            mmDebugMacClick();
        if (traceOn_)
            mmTraceOracleClick();
    }

    const bool days = shown(QStringLiteral("mmDayOp")) || shown(QStringLiteral("mmDayCl"));
    setShown(QStringLiteral("mmDaySeparator"), days);
    setShown(QStringLiteral("mmDay"), days);
    setShown(QStringLiteral("mmSetupSeparator"), shown(QStringLiteral("mmSteps")) ||
                                                     shown(QStringLiteral("mmRecs")) ||
                                                     shown(QStringLiteral("mmForm")));

    for (const char *name : AdministratorItems)
        setShown(QLatin1String(name), powers);
    // Nor does a user without administrator powers inherit the dropping of macro contexts.
    if (QAction *drop = Item(QStringLiteral("mmDropContext")); !powers && drop->isChecked()) {
        drop->setChecked(false);
        mmDropContextClick();
    }

    // Password and lock: a system login offers neither; the password is the own registry's,
    // the lock needs a registry that can prove the user again.
    const bool systemLogin = NOFERROWIN && SYSINPUT != 0;
    setShown(QStringLiteral("mmPassw"), !systemLogin && NOFERROWIN);
    setShown(QStringLiteral("mmBlock"), !systemLogin && !FRNABS);
    setShown(QStringLiteral("mmRelorin"), !FRNABS);

    applyBackgroundItem();

    if (DM && DM->OSMain.isOpen()) {
        LoadSystemKeys(mm, nullptr, MainWindowKeyCode, ToolBar, IListSys);
        LoadMenu(
            mm, AListUser, true, [this](QAction *a) { UserMenuExecute(a); }, 0, 0, 0, ToolBarUser,
            IListSys, IListUser);
    }

    QAction *references = Item(QStringLiteral("mmSpr"));
    const bool referencesShown =
        shown(QStringLiteral("mmFSpr")) || references->menu()->actions().size() > 1;
    references->setVisible(referencesShown);
    references->setEnabled(referencesShown);
}

void TMainCommands::UserMenuExecute(QAction *action) {
    try {
        db::Session &s = DM->OSMain;
        db::Query q(s, QStringLiteral("select m.*, s.code from\n") + s.schema() +
                           QStringLiteral(".NMENU m, \n") + s.schema() +
                           QStringLiteral(".SMENU s \nwhere m.ID_NMENU = :id_nmenu  AND s.ID_SMENU "
                                          "= m.ID_SMENU"));
        q.bind(QStringLiteral("id_nmenu"), MenuTag(action));
        q.execute();
        if (!q.next())
            return;
        if (const QString refusal = MenuItemRefusal(q.field(QStringLiteral("ID_SRIGHT")),
                                                    action->text().remove(QLatin1Char('&')));
            !refusal.isEmpty()) {
            MessageOrLog(refusal, ErrorCaption, MbIconError);
            return;
        }
        const int menuItem = intOf(q, "ID_NMENU");
        // The windows the item opens act under its right.
        const ActingRightScope acting(MenuItemRight(q.field(QStringLiteral("ID_SRIGHT")),
                                                    action->text().remove(QLatin1Char('&'))));
        switch (intOf(q, "CODE")) {
        case DocumentList:
        case StateDocumentList:
            ShowAllDocList(intOf(q, "ID_NFORMDN"), menuItem);
            break;
        case VisaList:
            ShowVisaWorkList(menuItem);
            break;
        case Positioning:
            OpenPositioning(menuItem);
            break;
        case Macro: {
            const QString file = q.field(QStringLiteral("MACROFILE")).toString();
            const QString proc = q.field(QStringLiteral("MACROPROC")).toString();
            BusyGuard busy;
            RefreshRequested = false;
            ExitRequested = false;
            {
                // The macro's moves of documents (StepNext, ChangeState) are the item's commands:
                // their units ask its right.
                const ActingForRight acting(MenuItemRight(q.field(QStringLiteral("ID_SRIGHT")),
                                                          action->text().remove(QLatin1Char('&'))));
                mainlinks::runMacro(file, proc);
            }
            if (ExitRequested)
                EndProgram(QString());
            else if (RefreshRequested)
                form_->ApplyRightsAndMenus();
            break;
        }
        case ReferenceBook: {
            BusyGuard busy;
            ShowReferenceBook(intOf(q, "ID_FORMSPR"));
            break;
        }
        default:
            break;
        }
    } catch (const ProcessExit &) {
        throw;
    } catch (const std::exception &e) {
        MessageOrLog(forms::RefusalText(e), ErrorCaption, MbIconError);
    }
}

void TMainCommands::mmSetupSysClick() {
    for (const Command &c : *commands_) {
        if (c.name == QLatin1String("mmSetupSys"))
            run(c);
    }
}

void TMainCommands::mmPtkVieClick() {
    ShowProtocolFile();
}

void TMainCommands::mmBlockClick() {
    const QString previous = CurrentUserId;
    LockWorkstation(DM->OSMain);
    if (CurrentUserId != previous)
        form_->ApplyRightsAndMenus();
}

// Closes every window the signed-in user opened, each as closing it by hand would (a card with
// changes asks whether to save them). False, with the windows not yet closed left open, when one
// stays open.
bool TMainCommands::closeUserWindows() {
    QList<QPointer<QWidget>> windows;
    for (QWidget *w : QApplication::topLevelWidgets()) {
        const Qt::WindowType type = w->windowType();
        if (w != form_ && w->isVisible() && type != Qt::Popup && type != Qt::ToolTip &&
            type != Qt::SplashScreen)
            windows << w;
    }
    // Cards and editors (dialogs) before the lists they were opened from: a card kept open
    // keeps its list with it.
    std::stable_partition(windows.begin(), windows.end(),
                          [](const QPointer<QWidget> &w) { return qobject_cast<QDialog *>(w); });
    for (const QPointer<QWidget> &w : windows) {
        if (w && w->isVisible() && !w->close()) {
            MessageOrLog(QStringLiteral("Перерегистрация не выполнена: окно «%1» не закрыто, "
                                        "работа продолжается под пользователем %2")
                             .arg(w->windowTitle(), CurrentUserId),
                         ErrorCaption, MbIconError);
            return false;
        }
    }
    return true;
}

void TMainCommands::mmRelorinClick() {
    BatchSignIn = false;
    const QString previousUser = CurrentUserId;
    const bool previousAdmin = CurrentUserIsAdmin;
    if (!LoginUser(DM->OSMain))
        return;
    // The previous user's windows close under his own name before the new user's rights apply;
    // one he keeps open keeps him signed in.
    const QString newUser = CurrentUserId;
    const bool newAdmin = CurrentUserIsAdmin;
    CurrentUserId = previousUser;
    CurrentUserIsAdmin = previousAdmin;
    if (!closeUserWindows())
        return;
    CurrentUserId = newUser;
    CurrentUserIsAdmin = newAdmin;
    SetUserContext();
    form_->ApplyRightsAndMenus();
    // The new user signs the crypto plug-ins in anew: none signs his documents with the previous
    // user's key (the exchange goes on with the key it started with, which the plug-in keeps).
    SignOutCryptPlugins();
    form_->AskKeyAgain();
    form_->ServeIpHost();
}

void TMainCommands::mmDebugMacClick() {
    QAction *item = Item(QStringLiteral("mmDebugMac"));
    item->setChecked(KavCache ? KavCache->ToggleDebugMode() : false);
}

void TMainCommands::mmDropContextClick() {
    QAction *item = Item(QStringLiteral("mmDropContext"));
    // Switching it off needs no powers; switching it on, those held now.
    if (item->isChecked() && !MayAct(QStringLiteral("mmDropContext")))
        item->setChecked(false);
    DropMacroContext = item->isChecked();
}

// A server-side trace of the database session has no counterpart on these databases: the switch
// turns the program's own SQL trace of the shared session on and off.
void TMainCommands::mmTraceOracleClick() {
    QAction *item = Item(QStringLiteral("mmTraceOracle"));
    db::Session &s = DM->OSMain;
    if (traceOn_) {
        s.setTraceHook({});
        LogMessage(QStringLiteral("Выключение трассировки Oracle"));
    } else {
        // With FULLTRACE every statement is traced already.
        if (!FULLTRACE) {
            const QString dir = TEMPDIR;
            s.setTraceHook([dir](const db::TraceEvent &e) { SqlTraceHook(dir, e); });
        }
        LogMessage(QStringLiteral("Включение трассировки Oracle. "));
    }
    LogMessage(QStringLiteral("Файл трассировки Oracle:") +
               QDir::toNativeSeparators(SqlTraceFileName(TEMPDIR)));
    traceOn_ = !traceOn_;
    item->setChecked(traceOn_);
}

void TMainCommands::mmAboutClick() {
    ShowAbout();
}

void TMainCommands::mmHelpClick() {
    const QString file = findHelpFile();
    if (file.isEmpty()) {
        helpError(QStringLiteral("Справка недоступна: файл ") + HelpFileName +
                  QStringLiteral(" не найден в папке ") +
                  QDir::toNativeSeparators(QDir::currentPath()) + QLatin1Char('.'));
        return;
    }
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(file)))
        helpError(QStringLiteral("Справка недоступна: не найдена программа для просмотра файла ") +
                  QDir::toNativeSeparators(file) + QLatin1Char('.'));
}

void TMainCommands::mmStopPhClick() {
    QAction *item = Item(QStringLiteral("mmStopPh"));
    if (!BackgroundAllowed) {
        item->setChecked(BackgroundPaused);
        return;
    }
    BackgroundPaused = !BackgroundPaused;
    form_->setPanelText(1, BackgroundPaused ? QStringLiteral("Фоновая обработка приостановлена")
                                            : QStringLiteral("Осталось ") +
                                                  QString::number(BackgroundCountdown) +
                                                  QStringLiteral(" секунд"));
    item->setChecked(BackgroundPaused);
}

void TMainCommands::mmLogClick() {
    ShowLogWindow();
}
