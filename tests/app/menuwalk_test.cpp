// Every item of the main menu of the demo installation, walked as each demo user sees it: the
// items a user is shown are those his rights give him, each opens its window or dialog and
// closes again without a crash, the lists in them sort, go to their end and take each command
// back when it is cancelled or declined, and what the program tells the user on the way is in
// Russian, with no statement or server message in it.
#include "demoinstall.h"
#include "forms/framegrid.h"
#include "forms/smdbgrid.h"

#include <QAbstractButton>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QTabWidget>

#include <QApplication>
#include <QDialog>
#include <QMenu>
#include <QMenuBar>
#include <QRegularExpression>
#include <QSet>
#include <QTimer>
#include <QToolButton>

namespace {

using demoinstall::closeWorkWindows;

// Items left out of the walk: they end or change the user's session.
const QStringList LeftOut{QStringLiteral("Выход"), QStringLiteral("Перерегистрация"),
                          QStringLiteral("Блокировка рабочего места")};

// The leaves of the menu shown to the user, as "Menu/Sub menu/Item".
void leaves(QMenu *menu, const QString &path, QList<std::pair<QString, QAction *>> &out) {
    emit menu->aboutToShow();
    for (QAction *a : menu->actions()) {
        if (a->isSeparator() || !a->isVisible())
            continue;
        const QString name = path + QLatin1Char('/') + a->text().remove(QLatin1Char('&')).trimmed();
        if (a->menu())
            leaves(a->menu(), name, out);
        else
            out.append({name, a});
    }
}

QList<std::pair<QString, QAction *>> menuItems(QMenuBar *bar) {
    QList<std::pair<QString, QAction *>> out;
    for (QAction *top : bar->actions())
        if (top->isVisible() && top->menu())
            leaves(top->menu(), top->text().remove(QLatin1Char('&')), out);
    return out;
}

// Text the user should never read: an English sentence or what a server or a statement says.
bool looksForeign(const QString &text) {
    static const QRegularExpression foreign(
        QStringLiteral("\\b(select|insert|update|delete from|where|syntax|relation|column|table|"
                       "error|failed|cannot|unable|invalid|not found|no such|constraint|SQLITE|"
                       "ERROR|null value|violates)\\b"),
        QRegularExpression::CaseInsensitiveOption);
    return foreign.match(text).hasMatch();
}

// The Latin words of the texts a window shows: its title, labels, group and tab titles, its own
// buttons (Qt's standard ones are Russian once its translation is loaded) and the headers of
// the columns shown; names and terms the user knows are left out.
QStringList latinWords(QWidget *window) {
    QStringList texts{window->windowTitle()};
    for (auto *w : window->findChildren<QLabel *>())
        if (w->isVisible())
            texts << w->text();
    for (auto *w : window->findChildren<QGroupBox *>())
        if (w->isVisible())
            texts << w->title();
    for (auto *w : window->findChildren<QTabWidget *>())
        for (int i = 0; i < w->count(); ++i)
            texts << w->tabText(i);
    for (auto *w : window->findChildren<QAbstractButton *>())
        if (w->isVisible() && !qobject_cast<QToolButton *>(w) &&
            !qobject_cast<QDialogButtonBox *>(w->parentWidget()))
            texts << w->text();
    for (TFGrid *g : window->findChildren<TFGrid *>())
        for (int c : g->visibleColumns())
            texts << g->displayLabel(c);
    static const QRegularExpression latin(QStringLiteral("[A-Za-z]{2,}"));
    static const QStringList known{"Tarvoltine", "Veltrona", "OK", "SQL", "XML", "Ptk", "SID"};
    QStringList words;
    for (const QString &t : texts)
        for (auto it = latin.globalMatch(t); it.hasNext();)
            if (const QString w = it.next().captured(); !known.contains(w))
                words << w;
    return words;
}

class MenuWalk : public demoinstall::DemoInstallation<6> {
protected:
    void SetUp() override {
        DemoInstallation::SetUp();
        // The user answers every question No and closes every dialog unchanged.
        SetMessageBoxHook([this](const QString &text, const QString &, int) {
            boxes << text;
            return int(AnswerNo);
        });
        forms::SetBoxHook([this](const QString &text, const QString &, int) {
            boxes << text;
            return int(forms::AnswerNo);
        });
    }

    // In each list of the window: the last row, a sort by each column, then its commands
    // (open, add, find, filter, count, delete, mark) each cancelled or declined, which leaves
    // the list's rows as they were.
    void workIn(const QString &name, QWidget *window, QStringList &dialogs) {
        EXPECT_EQ(latinWords(window).join(u' ').toStdString(), "") << name.toStdString();
        for (TFGrid *grid : window->findChildren<TFGrid *>()) {
            if (!grid->isVisible())
                continue;
            const QPointer<TFGrid> alive = grid;
            grid->goToLastRow();
            QHeaderView *header = grid->dbGrid()->horizontalHeader();
            for (int i = 0; alive && i < header->count(); ++i) {
                emit header->sectionClicked(i);
                QCoreApplication::processEvents();
            }
            for (QAction *a :
                 {grid->Edit(), grid->New(), grid->Search(), grid->Filter(), grid->CalcRecord(),
                  grid->Delette(), grid->Select(), grid->UnSelect(), grid->Settings()}) {
                if (!alive)
                    break;
                if (!a->isEnabled() || !a->isVisible())
                    continue;
                const QString what = name + QStringLiteral(" > ") + a->text().remove(u'&');
                boxes.clear();
                dialogs.clear();
                db::DataSet *ds = grid->dataSet();
                const int rows = ds ? ds->fetchedRows() : 0;
                a->trigger();
                QCoreApplication::processEvents();
                ASSERT_TRUE(alive) << what.toStdString() << " closed the list";
                if (ds == grid->dataSet() && ds) {
                    EXPECT_EQ(ds->fetchedRows(), rows) << what.toStdString();
                }
                for (const QString &b : boxes)
                    EXPECT_FALSE(looksForeign(b)) << what.toStdString() << ": " << b.toStdString();
            }
        }
    }

    // Each item the user is shown, triggered with every dialog it opens cancelled and every
    // window it opens closed; the items' names. An item that does something yet shows nothing
    // (no window, no box) is a failure.
    QStringList walk(TForm1 &form) {
        QStringList seen;
        QTimer closer;
        QStringList dialogs;
        closer.setInterval(20);
        QSet<QWidget *> worked;
        QList<QWidget *> working;
        QString current;
        auto shut = [&dialogs](QWidget *w) {
            dialogs << QString::fromLatin1(w->metaObject()->className());
            if (auto *d = qobject_cast<QDialog *>(w))
                d->reject();
            else
                w->close();
        };
        // A timer's slot is not entered again from a window it opens: a second timer closes
        // what the work in a window opens.
        QObject::connect(&closer, &QTimer::timeout, [&] {
            QWidget *w = QApplication::activeModalWidget();
            if (!w || !working.isEmpty())
                return;
            if (!worked.contains(w)) {
                worked << w;
                working << w;
                const QPointer<QWidget> alive = w;
                workIn(current + QStringLiteral(" > ") + w->metaObject()->className(), w, dialogs);
                working.removeAll(w);
                if (!alive)
                    return;
            }
            shut(w);
        });
        QTimer inner;
        inner.setInterval(20);
        QObject::connect(&inner, &QTimer::timeout, [&] {
            QWidget *w = QApplication::activeModalWidget();
            if (w && !working.isEmpty() && !working.contains(w))
                shut(w);
        });
        inner.start();
        closer.start();
        // An item may rebuild the menu: each is looked up again by its name.
        QStringList names;
        for (const auto &item : menuItems(form.menuBar()))
            names << item.first;
        for (const QString &name : names) {
            seen << name;
            QAction *action = nullptr;
            for (const auto &item : menuItems(form.menuBar()))
                if (item.first == name)
                    action = item.second;
            if (!action) {
                ADD_FAILURE() << name.toStdString() << " is gone from the menu";
                continue;
            }
            if (LeftOut.contains(action->text()) || !action->isEnabled())
                continue;
            current = name;
            worked.clear(); // a new window may take the address of a closed one
            boxes.clear();
            dialogs.clear();
            const QList<QWidget *> before = QApplication::topLevelWidgets();
            const bool wasChecked = action->isChecked();
            const bool isSwitch = action->isCheckable() || action->text() == QLatin1String("ZEZ-I");
            const QPointer<QAction> triggered = action;
            action->trigger();
            QCoreApplication::processEvents();
            QList<QPointer<QWidget>> opened;
            for (QWidget *w : QApplication::topLevelWidgets())
                if (!before.contains(w) && w->isVisible() && w->windowType() != Qt::Popup &&
                    w->windowType() != Qt::ToolTip)
                    opened << w;
            EXPECT_TRUE(isSwitch || !opened.isEmpty() || !dialogs.isEmpty() || !boxes.isEmpty())
                << name.toStdString() << " showed nothing";
            for (const QPointer<QWidget> &w : opened)
                if (w)
                    workIn(name, w, dialogs);
            for (const QPointer<QWidget> &w : opened)
                if (w)
                    w->close();
            QCoreApplication::processEvents();
            closeWorkWindows();
            if (triggered && triggered->isCheckable() && triggered->isChecked() != wasChecked)
                triggered->trigger(); // a switch is put back as it was
            for (const QString &b : boxes)
                EXPECT_FALSE(looksForeign(b)) << name.toStdString() << ": " << b.toStdString();
        }
        closer.stop();
        return seen;
    }
};

TEST_F(MenuWalk, EachUserWalksTheItemsOfHisRights) {
    const QStringList misc{"Разное/О программе",
                           "Разное/Справка",
                           "Разное/Приостановка фона",
                           "Разное/Протокол",
                           "Разное/Наличие документов",
                           "Разное/Криптоплагины",
                           "Разное/Выход"};
    const QStringList books{"Справочники/Календарь банка", "Справочники/Банки",
                            "Справочники/Валюты", "Справочники/Назначения платежа"};
    const QStringList own{"Администрирование/Блокировка рабочего места",
                          "Администрирование/Перерегистрация", "Администрирование/Смена пароля",
                          "Администрирование/Работающие пользователи"};
    const QStringList days{"Операции/Открытие / Закрытие дня/Открытие дня",
                           "Операции/Открытие / Закрытие дня/Закрытие дня"};
    const struct {
        const char *user;
        QStringList items;
    } cases[] = {
        {"admin",
         QStringList{"Операции/ZEZ-I"} + days +
             QStringList{"Операции/Ввод документов", "Операции/Платежные документы",
                         "Операции/Документы на контроле", "Операции/Визирование документов",
                         "Настройки/Настройки системы", "Настройки/Корсчета", "Настройки/Шлюз",
                         "Настройки/Бизнес-правила", "Настройки/Параметры системного меню",
                         "Настройки/Настройка меню", "Настройки/Шаги",
                         "Настройки/Получаемые записи", "Настройки/Формы документов",
                         "Справочники/Формы справочников"} +
             books +
             QStringList{
                 "Администрирование/Права пользователей", "Администрирование/Файл протокола",
                 "Администрирование/Блокировка рабочего места", "Администрирование/Перерегистрация",
                 "Администрирование/Смена пароля", "Администрирование/Привязка ключей к подписям",
                 "Администрирование/Работающие пользователи", "Администрирование/Режим отладки KAV",
                 "Администрирование/Сброс контекста", "Администрирование/Трассировка Oracle"} +
             misc},
        {"security",
         QStringList{"Операции/ZEZ-I", "Администрирование/Права пользователей"} + own + misc},
        {"oper",
         QStringList{"Операции/ZEZ-I", "Операции/Ввод документов", "Операции/Платежные документы"} +
             books + own + misc},
        {"kontr", QStringList{"Операции/ZEZ-I"} + days +
                      QStringList{"Операции/Платежные документы", "Операции/Документы на контроле",
                                  "Операции/Визирование документов"} +
                      books + own + misc},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.user);
        TDM dm;
        auto form = start(QLatin1String(c.user));
        EXPECT_EQ(walk(*form), c.items);
        stop(form);
    }
}

} // namespace
