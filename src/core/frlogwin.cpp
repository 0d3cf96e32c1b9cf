// The log window TfrmLog: the operation log as the main thread writes it, with a line limit.
#include "frlogwin.h"

#include "frlog.h"
#include "messages.h"
#include "persist.h"
#include "settings.h"

#include <QCloseEvent>
#include <QDate>
#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPlainTextEdit>
#include <QPointer>
#include <QRegularExpressionValidator>
#include <QSpinBox>
#include <QStyle>
#include <QTextBlock>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

const QString LayoutKey = QStringLiteral("frLog");

QPointer<TfrmLog> &instance() {
    static QPointer<TfrmLog> window;
    return window;
}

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
    edStr->setValidator(new QRegularExpressionValidator(
        QRegularExpression(QStringLiteral("[0-9\\x{00A0}\\x{202F}]*")), edStr));
    UpDown1 = new QSpinBox(panel);
    UpDown1->setObjectName(QStringLiteral("UpDown1"));
    UpDown1->setRange(0, 10000);
    UpDown1->setSingleStep(100);
    UpDown1->setValue(1000);
    UpDown1->setButtonSymbols(QAbstractSpinBox::UpDownArrows);
    UpDown1->setFixedWidth(18 + UpDown1->style()->pixelMetric(QStyle::PM_ScrollBarExtent));
    if (auto *digits = UpDown1->findChild<QLineEdit *>())
        digits->setVisible(false); // the position shows in edStr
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
    // The up-down control shows its position as the locale writes numbers.
    connect(UpDown1, &QSpinBox::valueChanged, this,
            [this](int value) { edStr->setText(QLocale().toString(value)); });
    connect(edStr, &QLineEdit::editingFinished, this, &TfrmLog::edStrExit);
    UpDown1->installEventFilter(this);
}

TfrmLog::~TfrmLog() {
    SaveFormPlacement(this, LayoutKey);
    if (instance() == this || instance().isNull())
        openMark() = false;
}

bool TfrmLog::eventFilter(QObject *watched, QEvent *event) {
    if (watched == UpDown1 && event->type() == QEvent::FocusOut)
        edStrExit();
    return QWidget::eventFilter(watched, event);
}

int TfrmLog::LineLimit() const {
    QString text = edStr->text().trimmed();
    text.remove(QChar(0x00A0));
    text.remove(QChar(0x202F)); // the narrow form some locales group digits with
    bool ok = false;
    const int limit = text.toInt(&ok);
    return ok ? limit : 0;
}

int TfrmLog::LineCount() const {
    return me->document()->isEmpty() ? 0 : me->document()->blockCount();
}

void TfrmLog::Append(const QString &text) {
    const int limit = LineLimit();
    if (limit > 0 && LineCount() > limit)
        me->clear();
    QString line = stamp() + QLatin1Char(' ') + text;
    line.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    line.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    me->appendPlainText(line);
}

void TfrmLog::Button1Click() {
    me->clear();
    LogMessage(QStringLiteral("Очистка экрана протокола"));
}

void TfrmLog::edStrExit() {
    const int limit = LineLimit();
    if (limit <= 0 || LineCount() <= limit)
        return;
    QTextCursor cursor(me->document());
    cursor.movePosition(QTextCursor::Start);
    cursor.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor, LineCount() - limit);
    cursor.removeSelectedText();
}

void TfrmLog::closeEvent(QCloseEvent *event) {
    LogMessage(QStringLiteral("Закрытие экрана протокола"));
    openMark() = false;
    QWidget::closeEvent(event);
}

void ShowLogWindow() {
    TfrmLog *window = instance();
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
    LoadFormPlacement(window, LayoutKey);
    QString caption = QStringLiteral("Протокол работы системы");
    if (!DBLOGS)
        caption += QStringLiteral(": файл ") +
                   QDate::currentDate().toString(QStringLiteral("yyyyMMdd")) +
                   QStringLiteral(".Ptk");
    window->setWindowTitle(caption);
    window->show();
    openMark() = true;
    LogFormat("Открытие окна протокола");
}

void AppendToLogWindow(const QString &text) {
    if (!openMark() || !instance() || !OnMainThread())
        return;
    instance()->Append(text);
}

TfrmLog *LogWindow() {
    return openMark() ? instance().data() : nullptr;
}

bool LogWindowOpen() {
    return openMark();
}
