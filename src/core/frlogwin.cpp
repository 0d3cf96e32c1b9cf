// The log window TfrmLog: the operation log as the main thread writes it, with a line limit.
#include "frlogwin.h"

#include "frlog.h"
#include "messages.h"
#include "persist.h"
#include "russian.h"
#include "settings.h"

#include <QCloseEvent>
#include <QDate>
#include <QDateTime>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QRegularExpressionValidator>
#include <QStyle>
#include <QTextBlock>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <climits>

namespace {

// Loading and saving the placement must use the same key, or the window forgets its position.
const QString LayoutKey = QStringLiteral("frLog");
constexpr int LimitStep = 100;
constexpr int MaxLineLimit = 10000;

// QPointer becomes null by itself when the window is destroyed, so no stale pointer remains.
QPointer<TfrmLog> &instance() {
    static QPointer<TfrmLog> window;
    return window;
}

// Kept apart from instance() because a closed window lives on until Qt deletes it; from closing to
// deletion the pointer is still set but the mark is already false.
bool &openMark() {
    static bool open = false;
    return open;
}

QString stamp() {
    return QDateTime::currentDateTime().toString(QStringLiteral("d.MM.yyyy hh:mm:ss:zzz"));
}

} // namespace

TfrmLog::TfrmLog(QWidget *parent) : QWidget(parent, Qt::Window) {
    setObjectName(QStringLiteral("frmLog"));
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Протокол работы"));
    resize(640, 400);

    auto *bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("CoolBar1"));
    auto *bands = new QHBoxLayout(bar);
    bands->setContentsMargins(2, 2, 2, 2);
    auto *tools = new QToolBar(bar);
    tools->setObjectName(QStringLiteral("ToolBar1"));
    ToolButton1 = new QToolButton(tools);
    ToolButton1->setObjectName(QStringLiteral("ToolButton1"));
    ToolButton1->setText(QStringLiteral("Очистить"));
    ToolButton1->setIcon(style()->standardIcon(QStyle::SP_DialogResetButton));
    ToolButton1->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    tools->addWidget(ToolButton1);
    bands->addWidget(tools);

    auto *panel = new QWidget(bar);
    panel->setObjectName(QStringLiteral("Panel1"));
    auto *panelLayout = new QHBoxLayout(panel);
    panelLayout->setContentsMargins(0, 0, 0, 0);
    Label1 = new QLabel(QStringLiteral("Отображать строк"), panel);
    edStr = new QLineEdit(QStringLiteral("1000"), panel);
    edStr->setObjectName(QStringLiteral("edStr"));
    edStr->setAlignment(Qt::AlignRight);
    edStr->setMaximumWidth(70);
    // Besides digits the line takes the plain, no-break and narrow no-break spaces that may group
    // them. A minus sign cannot be typed.
    edStr->setValidator(new QRegularExpressionValidator(
        QRegularExpression(QStringLiteral("[0-9 \\x{00A0}\\x{202F}]*")), edStr));
    // the up-down pair steps the limit by a hundred; the number shows in edStr
    UpDown1 = new QWidget(panel);
    UpDown1->setObjectName(QStringLiteral("UpDown1"));
    auto *arrows = new QVBoxLayout(UpDown1);
    arrows->setContentsMargins(0, 0, 0, 0);
    arrows->setSpacing(0);
    // Two arrows together come to about the height of the line: a 24-pixel line gives 12 each,
    // with 8 as the lower bound.
    const int arrowHeight = qMax(8, edStr->sizeHint().height() / 2);
    for (Qt::ArrowType type : {Qt::UpArrow, Qt::DownArrow}) {
        auto *arrow = new QToolButton(UpDown1);
        arrow->setArrowType(type);
        arrow->setAutoRepeat(true);
        arrow->setFixedSize(18, arrowHeight);
        // Focus stays in the line while the arrows are clicked, so editingFinished does not fire
        // and stepLimit() trims the text itself.
        arrow->setFocusPolicy(Qt::NoFocus);
        arrows->addWidget(arrow);
        const int step = type == Qt::UpArrow ? LimitStep : -LimitStep;
        connect(arrow, &QToolButton::clicked, this, [this, step] { stepLimit(step); });
    }
    panelLayout->addWidget(Label1);
    panelLayout->addWidget(edStr);
    panelLayout->addWidget(UpDown1);
    bands->addWidget(panel);
    bands->addStretch(1);

    me = new QPlainTextEdit(this);
    me->setObjectName(QStringLiteral("me"));
    me->setReadOnly(true);
    me->setLineWrapMode(QPlainTextEdit::NoWrap);
    me->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    me->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);

    auto *lay = new QVBoxLayout(this);
    lay->setContentsMargins(0, 0, 0, 0);
    lay->setSpacing(0);
    lay->addWidget(bar);
    lay->addWidget(me, 1);

    connect(ToolButton1, &QToolButton::clicked, this, &TfrmLog::Button1Click);
    connect(edStr, &QLineEdit::editingFinished, this, &TfrmLog::edStrExit);
}

// Esc closes the window wherever its focus stands (the text and the line leave it unused).
void TfrmLog::keyPressEvent(QKeyEvent *e) {
    if (e->key() == Qt::Key_Escape && e->modifiers() == Qt::NoModifier) {
        close();
        return;
    }
    QWidget::keyPressEvent(e);
}

TfrmLog::~TfrmLog() {
    SaveFormPlacement(this, LayoutKey);
    // After a close, ShowLogWindow() may have made a new window before this one is deleted. The
    // test keeps the old window's end from marking the new one as closed.
    if (instance() == this || instance().isNull())
        openMark() = false;
}

void TfrmLog::stepLimit(int step) {
    // From 9950 a step up stops at 10000; from 50 a step down gives 0, which means no limit.
    const int limit = qBound(0, LineLimit() + step, MaxLineLimit);
    edStr->setText(RuInteger(limit));
    edStrExit();
}

int TfrmLog::LineLimit() const {
    bool ok = false;
    const qint64 limit = ParseRuInteger(edStr->text(), &ok);
    // Unreadable text counts as 0, no limit. A typed number may exceed 10000, since that bound
    // holds for the arrows only; the clamp to INT_MAX keeps the cast from overflowing.
    return ok ? int(qBound(qint64(0), limit, qint64(INT_MAX))) : 0;
}

int TfrmLog::LineCount() const {
    // An empty document still has one block, so without the test a cleared window would count one
    // line.
    return me->document()->isEmpty() ? 0 : me->document()->blockCount();
}

void TfrmLog::Append(const QString &text) {
    const int limit = LineLimit();
    // The view is emptied as a whole, not scrolled line by line: with limit 1000 the 1001st line
    // is still added, and the next one starts from an empty view. The log itself is untouched.
    if (limit > 0 && LineCount() > limit)
        me->clear();
    // A text of several lines gets one stamp, yet each of its lines is a block of its own and
    // counts towards the limit.
    QString line = stamp() + QLatin1Char(' ') + text;
    line.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    line.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    me->appendPlainText(line);
}

void TfrmLog::Button1Click() {
    // Cleared first, so that the note about the clearing comes back through the log as the first
    // line of the empty view.
    me->clear();
    LogMessage(QStringLiteral("Очистка экрана протокола"));
}

void TfrmLog::edStrExit() {
    const int limit = LineLimit();
    if (limit <= 0 || LineCount() <= limit)
        return;
    QTextCursor cursor(me->document());
    cursor.movePosition(QTextCursor::Start);
    // The oldest lines go: with 1200 lines and limit 1000 the selection spans the first 200
    // blocks.
    cursor.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor, LineCount() - limit);
    cursor.removeSelectedText();
}

void TfrmLog::closeEvent(QCloseEvent *event) {
    // Logged while the mark is still set, so the closing line also reaches this window.
    LogMessage(QStringLiteral("Закрытие экрана протокола"));
    openMark() = false;
    QWidget::closeEvent(event);
}

void ShowLogWindow() {
    TfrmLog *window = instance();
    // Both tests are needed: a window that was closed but not yet deleted must not be raised
    // again, so a new one is made.
    if (window && openMark()) {
        if (window->isMinimized())
            window->showNormal();
        window->show();
        window->raise();
        window->activateWindow();
        return;
    }
    window = new TfrmLog();
    instance() = window;
    // Placed before show(), so that the window appears at its saved position at once.
    LoadFormPlacement(window, LayoutKey);
    QString caption = QStringLiteral("Протокол работы системы");
    if (!DBLOGS)
        caption += QStringLiteral(": файл ") +
                   QDate::currentDate().toString(QStringLiteral("yyyyMMdd")) +
                   QStringLiteral(".Ptk");
    window->setWindowTitle(caption);
    window->show();
    // Set before the message below, because AppendToLogWindow() drops lines while the mark is
    // false.
    openMark() = true;
    LogFormat("Открытие окна протокола");
}

void AppendToLogWindow(const QString &text) {
    if (!openMark() || !instance() || !OnMainThread())
        return;
    // Append() must not write to the log itself: the line would return here through
    // FeedLogWindow() without end.
    instance()->Append(text);
}

// Null from the moment of closing, even while the old object still waits for its deletion.
TfrmLog *LogWindow() {
    return openMark() ? instance().data() : nullptr;
}

bool LogWindowOpen() {
    return openMark();
}
