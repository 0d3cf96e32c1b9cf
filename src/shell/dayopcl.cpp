// The operational day: opening and closing it in table DATES, the exclusive-use check and the
// day dialog.
#include "dayopcl.h"

#include "core/core.h"
#include "db/dialect.h"
#include "db/query.h"
#include "db/session.h"
#include "db/unitrule.h"
#include "entry.h"
#include "frlogin.h"
#include "mainlinks.h"

#include <QApplication>
#include <QDateEdit>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// The one picker that SetDayPicker stores and pickDay reads. An empty function, the initial state,
// means that TfrmDayOpen asks the user instead. As a local static it is constructed on first use,
// so a caller may install a picker at any time.
DayPicker &dayPicker() {
    static DayPicker picker;
    return picker;
}

OkCancelHook &okCancelHook() {
    static OkCancelHook hook;
    return hook;
}

// A plain message of the program (no icon), a log line in the headless run.
void showMessage(const QString &text) {
    MessageOrLog(text, QStringLiteral("Tarvoltine"), 0);
}

// An installed picker is asked first, even in a headless run, so a scripted run can still choose a
// day. Cancel and a run where nobody can answer give the same empty result, on which OpenDay stops
// without a message.
std::optional<QDate> pickDay(const QDate &proposed) {
    if (dayPicker())
        return dayPicker()(proposed);
    // Qt widgets may be created on the main thread only, so a worker gets no dialog.
    if (HeadlessMode || !OnMainThread())
        return std::nullopt;
    TfrmDayOpen dialog;
    dialog.edDat->setDate(proposed);
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    return dialog.edDat->date();
}

// Shows the failure of a day command and logs it behind the prefix; its unit of work is undone.
void failDayChange(const std::exception &e, const QString &logPrefix) {
    MessageOrLog(ExceptionText(e), QStringLiteral("Tarvoltine"), MbIconError);
    LogMessage(logPrefix + ExceptionText(e));
}

QString datesTable(db::Session &s) {
    return s.schema() + QStringLiteral(".DATES");
}

// OpenDay uses the count to choose between reopening the rows of a date and inserting a new one.
int daysRecorded(db::Session &s, const QDate &day) {
    db::Query q(s, QStringLiteral("select count(*) from ") + datesTable(s) +
                       QStringLiteral(" t where t.DATES = :DAY"));
    q.bind(QStringLiteral("DAY"), day);
    q.execute();
    return q.next() ? q.field(0).toInt() : 0;
}

// ISZ is 1 for a closed day and 0 for an open one. The update goes by date, so all rows of that
// date change together and keep their ID_DATES. It does not commit: OpenDay and CloseDay call it
// inside their own transaction.
void setDayClosed(db::Session &s, const QDate &day, int isz) {
    db::Query q(s, QStringLiteral("update ") + datesTable(s) +
                       QStringLiteral(" set ISZ = :ISZ where DATES = :DAY"));
    q.bind(QStringLiteral("ISZ"), isz);
    q.bind(QStringLiteral("DAY"), day);
    q.execute();
}

// The new row starts open (ISZ 0). Its id matters beyond identity, because ReadOpenDay ranks the
// open rows by ID_DATES.
void insertDay(db::Session &s, const QDate &day) {
    const qint64 id = s.dialect().nextSequenceValue(s, QStringLiteral("SEQUENCE_DATES"));
    db::Query q(s, QStringLiteral("insert into ") + datesTable(s) +
                       QStringLiteral(" (id_dates, dates, isv, isz, isblk) "
                                      "values (:ID, :DAY, 0, 0, 0)"));
    q.bind(QStringLiteral("ID"), id);
    q.bind(QStringLiteral("DAY"), day);
    q.execute();
}

// The exclusive-use check of both commands; false after telling the user.
bool usedExclusively(db::Session &s, const QString &purpose, const QDate &day) {
    // The count includes this program, so 1 means nobody else is working. With two other programs
    // running it is 3, and the command is refused with that number in the message.
    const int count = ActiveSessionCount(s);
    if (count <= 1)
        return true;
    showMessage(QStringLiteral("Не могу перейти в монопольный режим! Есть ") +
                QString::number(count) + QStringLiteral(" пользователей, работающие с системой "));
    LogMessage(QStringLiteral("Не могу перейти в монопольный режим для ") + purpose +
               QStringLiteral(" дня ") + DateText(day) + QStringLiteral("!"));
    return false;
}

} // namespace

QString DateText(const QDate &date) {
    // The short date form of the Russian workstations the program is made for.
    return QLocale(QLocale::Russian, QLocale::Russia).toString(date, QLocale::ShortFormat);
}

int ActiveSessionCount(db::Session &s) {
    // The shared session, the gate's pooled session and the workers of this program are one
    // user: only other running programs keep the installation from exclusive use.
    return s.dialect().otherPrograms(s) + 1;
}

// The id decides, not the calendar: if row 7 holds 12 May and row 8 holds 10 May, both open, the
// answer is 10 May. With no open row max() is null, which equals no id, so the query returns
// nothing.
QDate ReadOpenDay(db::Session &s) {
    const QString dates = datesTable(s);
    db::Query q(s, QStringLiteral("select d.DATES from ") + dates +
                       QStringLiteral(" d where d.ID_DATES = (select max(t.ID_DATES) from ") +
                       dates + QStringLiteral(" t where t.IsZ = 0)"));
    q.execute();
    if (!q.next())
        return {};
    return q.field(0).toDateTime().date();
}

void SetDayPicker(DayPicker picker) {
    dayPicker() = std::move(picker);
}

void SetOkCancelHook(OkCancelHook hook) {
    okCancelHook() = std::move(hook);
}

// The hook is asked before the headless check. Without one, a headless run or a worker thread gets
// false, so CloseDay then leaves the day open.
bool AskOkCancel(const QString &text, const QString &caption) {
    if (okCancelHook())
        return okCancelHook()(text, caption);
    if (HeadlessMode || !OnMainThread())
        return false;
    QMessageBox box(QMessageBox::Question, caption, text, QMessageBox::Ok | QMessageBox::Cancel,
                    QApplication::activeWindow());
    return box.exec() == QMessageBox::Ok;
}

bool OpenDay(db::Session &s, const QObject *actingFor) {
    if (!OperationalDay.isNull()) {
        showMessage(QStringLiteral("И так открыт день ") + DateText(OperationalDay));
        return false;
    }
    const std::optional<QDate> chosen = pickDay(QDate::currentDate());
    if (!chosen)
        return false;
    const QDate day = *chosen;
    // The macro runs before the exclusive-use check and the repeat question, so it has already run
    // when one of those refuses the day. This call stands outside the try block: an exception
    // leaving it goes to the caller and not to failDayChange.
    if (!MACRODAYOPEN.isEmpty()) {
        const db::ActingFor acting(actingFor);
        if (!mainlinks::runMacroDate(MACRODAYOPEN, QStringLiteral("DayOpen"), DateToPacked(day)))
            return false;
    }

    try {
        if (!usedExclusively(s, QStringLiteral("открытия"), day))
            return false;
        // The question is asked before the unit of work begins: nobody waits for the answer.
        const bool recorded = daysRecorded(s, day) != 0;
        if (recorded && !ConfirmYesNo(QStringLiteral("Уже был такой день. Все равно открыть ") +
                                      DateText(day) + QStringLiteral("?")))
            return false;
        // Must be in force before the transaction is constructed, since beginning the unit of work
        // asks the right of actingFor. The one used for the macro ended with its block.
        const db::ActingFor acting(actingFor);
        db::Transaction change(s);
        if (recorded)
            setDayClosed(s, day, 0);
        else
            insertDay(s, day);
        change.commit();
        // Set only after the commit has succeeded. If the commit throws, OperationalDay stays
        // null, in step with the undone change, and the day can be tried again.
        OperationalDay = day;
    } catch (const std::exception &e) {
        failDayChange(e, QStringLiteral("Не могу открыть день !"));
        return false;
    }
    showMessage(QStringLiteral("День открыт!"));
    LogMessage(QStringLiteral("Открыт день ") + DateText(day));
    return true;
}

bool CloseDay(db::Session &s, const QObject *actingFor) {
    if (OperationalDay.isNull()) {
        showMessage(QStringLiteral("День не открыт!"));
        return false;
    }
    // The question, the update and the log line all use this copy, so they name the same day
    // whatever happens to OperationalDay meanwhile.
    const QDate day = OperationalDay;
    if (!AskOkCancel(QStringLiteral("Закрыть день ") + DateText(day) + QStringLiteral("?"),
                     QStringLiteral("Подтверждение")))
        return false;

    try {
        if (!usedExclusively(s, QStringLiteral("закрытия"), day))
            return false;
        // Same order as in OpenDay: the acting object first, then the unit of work that asks for
        // it.
        const db::ActingFor acting(actingFor);
        db::Transaction change(s);
        setDayClosed(s, day, 1);
        change.commit();
    } catch (const std::exception &e) {
        failDayChange(e, QStringLiteral("Не могу закрыть день !"));
        return false;
    }
    showMessage(QStringLiteral("День закрыт!"));
    LogMessage(QStringLiteral("Закрыт день ") + DateText(day));
    // Cleared last, and only on success: after a refusal or a failed update the day still counts
    // as open and CloseDay can be repeated. Once it is null, OpenDay accepts a new day.
    OperationalDay = QDate();
    return true;
}

TfrmDayOpen::TfrmDayOpen(QWidget *parent) : QDialog(parent) {
    setObjectName(QStringLiteral("frmDayOpen"));
    setWindowTitle(QStringLiteral("Открытие дня"));
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QStringLiteral("Открыть день"), this));
    edDat = new QDateEdit(QDate::currentDate(), this);
    edDat->setObjectName(QStringLiteral("edDat"));
    edDat->setCalendarPopup(true);
    layout->addWidget(edDat);
    auto *buttons = new QDialogButtonBox(this);
    // Buttons added by role carry these fixed captions instead of Qt's translated standard ones;
    // the role decides whether accepted or rejected is emitted.
    buttons->addButton(QStringLiteral("ОК"), QDialogButtonBox::AcceptRole)->setDefault(true);
    buttons->addButton(QStringLiteral("Отмена"), QDialogButtonBox::RejectRole);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    // Comes after the layout is set: KeepTitleWhole widens a box layout with a spacer, which the
    // fixed size constraint then takes into account.
    KeepTitleWhole(this);
}
